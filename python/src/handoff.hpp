// Handing native buffers to Python without copying: uint32 vectors become numpy arrays that own
// them, and Arrow data is exposed through the Arrow PyCapsule interface.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "py.hpp"
#include "registry.hpp"
#include "tovrin/arrow/c_data.hpp"
#include "tovrin/arrow/record_batch.hpp"

namespace tovrin::py {

// Registers the helper types; called once from module initialisation.
bool init_handoff_types();

// A writeable 1-D numpy uint32 array over `values`, which it now owns. Needs numpy imported as `np`.
PyObject* numpy_u32(PyObject* np, std::vector<std::uint32_t>&& values);
// Imports numpy, or raises the internal failure that says it cannot be reached.
PyObject* import_numpy();

// An object with __arrow_c_array__ that exports what `exporter` fills in, each time it is asked.
using Exporter = std::function<void(ArrowSchema*, ArrowArray*)>;
PyObject* arrow_exportable(Exporter exporter);

// pyarrow.record_batch over the batch, sharing its buffers.
PyObject* to_pyarrow_record_batch(const arrow::RecordBatch& batch);

// The (schema capsule, array capsule) pair of the Arrow PyCapsule interface.
PyObject* arrow_capsules(const Exporter& exporter);

// The ten-element result of an assignment: (record batch, assigned indptr, assigned indices, counts,
// count indices, count indptr, barcodes, guide ids, model name, parameters JSON). Consumes the run and
// the input: their buffers move into numpy rather than being copied.
PyObject* assignment_tuple(ModelRun&& run, LoadedInput&& input);

// The assigned pairs as (indptr, indices) uint32 numpy arrays, moved out of the matrix.
PyObject* assigned_arrays(AssignedCsr&& assigned);

// The run's own part of an assignment: (record batch, assigned indptr, assigned indices, model name,
// parameters JSON). Consumes the run's assigned pairs; the input is left to the caller, so that one
// input can serve the runs of several models.
PyObject* run_tuple(ModelRun&& run);

// The input's barcodes and guide ids as a pair of lists of str.
PyObject* name_lists(const LoadedInput& input);

// The input's counts as (data, indices, indptr) uint32 numpy arrays, moved out of the matrix: a score
// keeps them so that its decisions can be assignments with the counts of every pair.
PyObject* counts_arrays(CountMatrix&& counts);

}  // namespace tovrin::py
