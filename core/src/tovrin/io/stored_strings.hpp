// The stored form of variable-length strings, checked before the library reads them.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>

#include "tovrin/error.hpp"

namespace tovrin::io {

// Each element of a variable-length string dataset is stored as a reference: the string's length in
// 4 bytes, then the address and index of the global heap object that holds it. The library sizes a
// conversion buffer from that length, and zeroes it, before it reads the object, so a damaged length
// makes a tiny file cost gigabytes. This reads the stored references as raw bytes (contiguous
// storage, or chunks undone of deflate, shuffling and checksums) and refuses the first length longer
// than the whole file as "<what>[i] declares a string of L bytes, more than the file's F". Storage it
// cannot read raw (compact, or other filters) is left to the library.
Result<void> check_string_lengths(hid_t dset, std::uint64_t n, const std::string& what);

}  // namespace tovrin::io
