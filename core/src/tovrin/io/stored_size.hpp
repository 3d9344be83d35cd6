// What a dataset declares is believed only as far as the file stores it: its elements must be kept in
// bytes inside the file, or in compressed chunks that could expand to them. Values the file never
// stored would otherwise be read as fill values, and a damaged header could make a small file ask for
// terabytes. Every function is called with the lock held (an Hdf5Guard).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovrin/error.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {

// Deflate cannot shrink data by more than about 1032 to 1; with shuffling and checksums on top a
// chunk still needs more than 1/1100 of its bytes. (LZF's bound is kMaxLzfRatio, 88 to 1.)
inline constexpr double kMaxDeflateRatio = 1100.0;

// Number of elements of a one-dimensional dataset; other ranks are refused, and so is a length the
// file does not back with stored bytes (inside the file, or compressed by a bounded filter).
Result<std::size_t> dataset_length(hid_t dset);

// Refuses a dataset of rows x cols elements whose stored bytes are not inside the file or could not
// hold them, as "declares N [x M] elements of B bytes but the file stores S bytes of them". A
// dataset stored through a filter of no known bound (n-bit, scale-offset, szip) passes.
Result<void> check_stored(hid_t dset, std::uint64_t rows, std::uint64_t cols = 1);

}  // namespace tovrin::io
