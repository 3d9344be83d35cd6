// Numeric datasets read whole and checked before they are narrowed: the structure arrays of a sparse
// matrix (offsets, indices), the codes of a categorical column, and the counts, sparse or dense. Each
// reader takes the dataset's length as dataset_length found it; its memory holds exactly that many
// elements, so a length that is not the dataset's fails the read rather than overrunning a buffer.
// Every function is called with the lock held (an Hdf5Guard); failures are error values carrying the
// library's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovrin/error.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {

// Offsets and indices pass through 32-bit signed integers: offsets widened with sign (a negative one
// becomes huge), indices keeping their bit pattern (a negative one becomes 2^31 or more); either then
// fails validation.
Result<std::vector<std::uint64_t>> read_offsets_i32(hid_t dset, std::size_t n);
Result<std::vector<std::uint32_t>> read_indices_i32(hid_t dset, std::size_t n);

// Integers of any width as 64-bit signed values (categorical codes); a dataset the library cannot
// convert to integers is refused as "dataset <what>: unsupported integer dtype".
Result<std::vector<std::int64_t>> read_as_i64(hid_t dset, std::size_t n, const std::string& what);

// Counts as unsigned 32-bit values. The dataset is read in its own class (integers as 64-bit, floats
// as double), a block at a time, and every value is checked before it is narrowed: a negative,
// fractional, non-finite or too large count is refused as "<what>[i] = v: ...", naming the first
// one; a dataset of neither class as "<what>: unsupported dtype (...)". Failures of the read itself
// come back under the context "reading <what>".
Result<std::vector<std::uint32_t>> read_counts_u32(hid_t dset, std::size_t n, const std::string& what);

// Compressed sparse rows of counts.
struct SparseRows {
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> data;
};

// A dense dataset of rows x cols counts (its extent as the caller found it), read a band of rows at a
// time into sparse rows (zeros dropped). The file must back every element (check_stored), and every
// value is checked as by read_counts_u32, a refused one named "<what>[r, c]".
Result<SparseRows> read_dense_counts(hid_t dset, std::uint64_t rows, std::uint64_t cols, const std::string& what);

}  // namespace tovrin::io
