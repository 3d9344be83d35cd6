// In-memory input: a cells × guides count matrix handed over as CSR arrays (numpy or any object with
// the buffer protocol) with its names and batches, turned into the same LoadedInput a file gives, and
// checked by the same rules.
#pragma once

#include <optional>

#include "py.hpp"
#include "tovrin/data.hpp"

namespace tovrin::py {

// The arrays: indptr and indices of integers, data of whole numbers ≥ 0 that fit 32 bits (integers or
// whole-number floats), barcodes and guide ids as lists of str, batch codes (integers, or None) with
// their categories (a list of str). Raises ValueError naming the array and position of the first
// problem (TypeError for the wrong kind of argument); empty with the exception set then.
std::optional<LoadedInput> input_from_arrays(PyObject* indptr, PyObject* indices, PyObject* data, PyObject* barcodes,
                                             PyObject* guide_ids, PyObject* batch_codes, PyObject* batch_categories);

}  // namespace tovrin::py
