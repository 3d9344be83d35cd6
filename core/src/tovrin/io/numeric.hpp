// Numeric datasets read whole and checked before they are narrowed: the structure arrays of a sparse
// matrix (offsets, indices), the codes of a categorical column, and the counts, sparse or dense. Each
// reader takes the dataset's length as dataset_length found it; its memory holds exactly that many
// elements, so a length that is not the dataset's fails the read rather than overrunning a buffer.
// Every function is called with the lock held (an Hdf5Guard); failures are error values carrying the
// library's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Offsets that may run past 32 bits (a feature-barcode matrix of every gene of every cell): read as
// 64-bit signed integers and kept as their bit pattern, so that a negative one becomes 2^63 or more
// and fails check_offsets.
Result<std::vector<std::uint64_t>> read_offsets_i64(hid_t dset, std::size_t n);

// The offsets of a compressed sparse matrix of `nnz` entries must start at 0, never decrease and end
// at the entries; the first that does not is named as "<what>[j] = v: <lines> offsets must ...".
Result<void> check_offsets(const std::vector<std::uint64_t>& offsets, std::uint64_t nnz, const std::string& what,
                           const std::string& lines);

// Reads an integer dataset of `n` elements as 64-bit signed values a block at a time (the blocks the
// counts are read in), handing each block with the position of its first element to `visit`; only one
// block is held at a time, so a dataset far larger than what is kept of it costs one block of memory.
// The read stops at the first error `visit` returns.
using I64BlockVisitor = std::function<Result<void>(std::uint64_t start, const std::int64_t* values, std::size_t count)>;
Result<void> read_i64_blocks(hid_t dset, std::uint64_t n, const I64BlockVisitor& visit, const std::string& what);

// Integers of any width as 64-bit signed values (categorical codes); a dataset the library cannot
// convert to integers is refused as "dataset <what>: unsupported integer dtype".
Result<std::vector<std::int64_t>> read_as_i64(hid_t dset, std::size_t n, const std::string& what);

// Counts as unsigned 32-bit values. The dataset is read in its own class (integers as 64-bit, floats
// as double), a block at a time, and every value is checked before it is narrowed: a negative,
// fractional, non-finite or too large count is refused as "<what>[i] = v: ...", naming the first
// one; a dataset of neither class as "<what>: unsupported dtype (...)". Failures of the read itself
// come back under the context "reading <what>".
Result<std::vector<std::uint32_t>> read_counts_u32(hid_t dset, std::size_t n, const std::string& what);

// The counts at `positions` (ascending) of a dataset of `n` elements, checked as read_counts_u32 checks
// them (a refused one named by its position in the dataset). Blocks that hold none of the positions
// are not read.
Result<std::vector<std::uint32_t>> read_counts_u32_at(hid_t dset, std::uint64_t n,
                                                      const std::vector<std::uint64_t>& positions,
                                                      const std::string& what);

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
