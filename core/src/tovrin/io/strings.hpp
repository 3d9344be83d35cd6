// Text stored in the file: whole string datasets, variable-length or fixed-length, ASCII or UTF-8,
// and scalar string attributes. Names are text, so a dataset of anything but strings is refused by
// what it holds, and every text must be valid UTF-8. Every function is called with the lock held (an
// Hdf5Guard); failures are error values carrying the library's description.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tovrin/arrow/array.hpp"
#include "tovrin/error.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {

// Refuses a dataset whose elements are not strings (variable-length or fixed-length) where the format
// stores names, as "<what> holds variable-length sequences of int32, not strings"; the string
// readers below refuse it too.
Result<void> require_string_class(hid_t dset, const std::string& what);

// Whole string datasets of `n` elements (their length as dataset_length found it), variable-length
// or fixed-length (the library's strings are released on every path): as std::strings, or as an
// Arrow utf8 array with room reserved for `bytes_per_string` each. The first text that is not valid
// UTF-8 is refused as "<what>[i] is not valid UTF-8"; a dataset of anything but strings is refused as
// by require_string_class.
Result<std::vector<std::string>> read_string_vector(hid_t dset, std::size_t n, const std::string& what);
Result<arrow::ArrayPtr> read_string_array(hid_t dset, std::size_t n, std::size_t bytes_per_string,
                                          const std::string& what);

// A scalar string attribute.
Result<std::string> read_scalar_string_attribute(hid_t attr);

}  // namespace tovrin::io
