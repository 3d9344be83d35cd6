// Thin RAII over the HDF5 C API. The library is not built thread-safe, so every call into it is made
// under one process-wide recursive lock; handles close themselves on every path.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovrin/arrow/array.hpp"
#include "tovrin/error.hpp"

namespace tovrin::io {

std::recursive_mutex& hdf5_mutex();

// Holds the lock and switches the library's automatic error printing off for the duration. The
// first guard also sets the library up for the engine (library_set_up).
class Hdf5Guard {
public:
    Hdf5Guard();

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

// Done once, before any file is opened: the library's loading of filter plugins is switched off and
// the engine's own LZF filter registered. A file is opened only when this succeeded.
const Result<void>& library_set_up();

// An owned identifier with its matching close function. Move-only.
class Handle {
public:
    using Closer = herr_t (*)(hid_t);
    Handle() = default;
    Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
    Handle(Handle&& o) noexcept : id_(o.id_), closer_(o.closer_) { o.id_ = H5I_INVALID_HID; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = o.id_;
            closer_ = o.closer_;
            o.id_ = H5I_INVALID_HID;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] hid_t get() const { return id_; }
    [[nodiscard]] bool valid() const { return id_ >= 0; }

    void reset() {
        if (id_ >= 0 && closer_ != nullptr) {
            std::lock_guard<std::recursive_mutex> lock(hdf5_mutex());
            closer_(id_);
        }
        id_ = H5I_INVALID_HID;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
    Closer closer_ = nullptr;
};

// The library's description of the call that just failed, from its error stack; the stack is then
// cleared.
std::string last_error_description();

// Typed access to the objects of an open file. Every function is called with the lock held (an
// Hdf5Guard); failures are error values carrying the library's description.

// An error whose only text is the library's description of the failed call.
Error library_error();

// Opens a file read-only. The common mistakes (no such file, a directory, no read permission, a file
// that is not HDF5) are found first and named in one line; the library is asked only about a file
// that carries the HDF5 signature.
Result<Handle> open_file_readonly(const std::string& path);
// Refuses `name` in `loc` when it is an external link, naming it; a missing link passes (the open
// that follows names it).
Result<void> link_inside(hid_t loc, const char* name);
// Groups and datasets are opened only when they lie inside the file: an external link, external raw
// data storage or a virtual dataset is refused, naming the object, and so is a dataset stored
// through a filter the engine does not have. A failed open comes back under the context `missing`.
Result<Handle> open_group(hid_t loc, const char* name, const std::string& missing);
Result<Handle> open_dataset(hid_t loc, const char* name, const std::string& missing);
// Whether `name` is a link in `loc`; a failed test counts as absent.
bool has_link(hid_t loc, const char* name);

// Number of elements of a one-dimensional dataset; other ranks are refused, and so is a length the
// file does not back with stored bytes (inside the file, or compressed by a bounded filter).
Result<std::size_t> dataset_length(hid_t dset);

// A buffer for a whole dataset. The length comes from the file, so a malformed file may declare more
// elements than memory can hold: that is refused as an error, not let through as an exception.
template <class T>
Result<std::vector<T>> allocate(std::size_t n) {
    try {
        return std::vector<T>(n);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail("the dataset's " + std::to_string(n) + " elements cannot be held in memory");
}

// Whole string datasets, variable-length or fixed-length (the library's strings are released on every
// path): as std::strings, or as an Arrow utf8 array with room reserved for `bytes_per_string` each.
// The first text that is not valid UTF-8 is refused as "<what>[i] is not valid UTF-8"; a dataset of
// anything but strings is refused as by require_string_class.
Result<std::vector<std::string>> read_string_vector(hid_t dset, const std::string& what);
Result<arrow::ArrayPtr> read_string_array(hid_t dset, std::size_t bytes_per_string, const std::string& what);
// A scalar string attribute.
Result<std::string> read_scalar_string_attribute(hid_t attr);

// Whole numeric datasets converted by the library. Offsets and indices pass through 32-bit signed
// integers: offsets widened with sign (a negative one becomes huge), indices keeping their bit
// pattern (a negative one becomes 2^31 or more); either then fails validation.
Result<std::vector<std::uint64_t>> read_offsets_i32(hid_t dset);
Result<std::vector<std::uint32_t>> read_indices_i32(hid_t dset);
// Counts as unsigned 32-bit values. The dataset is read in its own class (integers as 64-bit, floats
// as double), a block at a time, and every value is checked before it is narrowed: a negative,
// fractional, non-finite or too large count is refused as "<what>[i] = v: ...", naming the first
// one. Failures of the read itself come back under the context "reading <what>".
Result<std::vector<std::uint32_t>> read_counts_u32(hid_t dset, const std::string& what);
// Compressed sparse rows of counts.
struct SparseRows {
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> data;
};
// A dense rows x cols dataset of counts, read a band of rows at a time into sparse rows (zeros
// dropped). Every value is checked as by read_counts_u32 and a refused one is named "<what>[r, c]".
Result<SparseRows> read_dense_counts(hid_t dset, std::uint64_t rows, std::uint64_t cols, const std::string& what);
// Refuses a floating-point dataset where the format stores integers (offsets, indices, codes);
// other classes are left to the read, which fails on what the library cannot convert.
Result<void> require_integer_class(hid_t dset, const std::string& what);
// Refuses a dataset whose elements are not strings (variable-length or fixed-length) where the format
// stores names, as "<what> holds variable-length sequences of int32, not strings"; the string
// readers above refuse it too.
Result<void> require_string_class(hid_t dset, const std::string& what);
// Integers of any width as 64-bit signed values (categorical codes).
Result<std::vector<std::int64_t>> read_as_i64(hid_t dset, const std::string& what);

}  // namespace tovrin::io
