#include "tovrin/io/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "tovrin/io/stored_size.hpp"
#include "tovrin/json.hpp"
#include "tovrin/parallel.hpp"

namespace tovrin::io {
namespace {

// Reads the dataset's `n` elements converted by the library to the memory type `mem` into `out`.
Result<void> read_whole(hid_t dset, hid_t mem, std::size_t n, void* out) {
    const hsize_t count = n;
    Handle mem_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
    if (!mem_space.valid() || H5Dread(dset, mem, mem_space.get(), H5S_ALL, H5P_DEFAULT, out) < 0) {
        return fail(library_error());
    }
    return {};
}

}  // namespace

// The 32-bit values are read into the front of the 64-bit result and widened in place from the back,
// so no second buffer is needed.
Result<std::vector<std::uint64_t>> read_offsets_i32(hid_t dset, std::size_t n) {
    auto buffer = allocate<std::uint64_t>(n);
    if (!buffer) return buffer;
    std::vector<std::uint64_t>& out = *buffer;
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    if (auto ok = read_whole(dset, H5T_NATIVE_INT32, n, bytes); !ok) return fail(std::move(ok.error()));
    for (std::size_t i = out.size(); i-- > 0;) {
        std::int32_t v;
        std::memcpy(&v, bytes + i * sizeof v, sizeof v);  // read before out[i] overwrites it
        out[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    return buffer;
}

Result<std::vector<std::uint32_t>> read_indices_i32(hid_t dset, std::size_t n) {
    auto out = allocate<std::uint32_t>(n);
    if (!out) return out;
    if (auto ok = read_whole(dset, H5T_NATIVE_INT32, n, out->data()); !ok) return fail(std::move(ok.error()));
    return out;
}

Result<std::vector<std::uint64_t>> read_offsets_i64(hid_t dset, std::size_t n) {
    auto out = allocate<std::uint64_t>(n);
    if (!out) return out;
    if (auto ok = read_whole(dset, H5T_NATIVE_INT64, n, out->data()); !ok) return fail(std::move(ok.error()));
    return out;
}

Result<void> check_offsets(const std::vector<std::uint64_t>& offsets, std::uint64_t nnz, const std::string& what,
                           const std::string& lines) {
    for (std::size_t j = 0; j < offsets.size(); ++j) {
        const bool ok = j == 0 ? offsets[0] == 0 : offsets[j] >= offsets[j - 1] && offsets[j] <= nnz;
        if (!ok || (j + 1 == offsets.size() && offsets[j] != nnz)) {
            return fail(what + "[" + std::to_string(j) + "] = " + std::to_string(static_cast<std::int64_t>(offsets[j])) +
                        ": " + lines + " offsets must start at 0, never decrease and end at the " +
                        std::to_string(nnz) + " entries");
        }
    }
    return {};
}

// The library converts an integer of any width and sign to 64 bits (clamping the few unsigned values
// beyond it, which are out of range as codes anyway); what it cannot convert to 64 bits it cannot
// convert to any narrower integer either.
Result<std::vector<std::int64_t>> read_as_i64(hid_t dset, std::size_t n, const std::string& what) {
    auto out = allocate<std::int64_t>(n);
    if (out && read_whole(dset, H5T_NATIVE_INT64, n, out->data())) return out;
    H5Eclear2(H5E_DEFAULT);
    return fail("dataset " + what + ": unsupported integer dtype");
}

namespace {

// The largest count the engine holds.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

constexpr const char* kNotWhole = "guide counts must be whole numbers \u2265 0";
constexpr const char* kTooLarge = "guide counts must fit 32 bits (at most 4294967295)";

// Narrows one stored value to a count, or says why it is not one (nullptr when it is).
const char* narrow(std::int64_t v, std::uint32_t& out) {
    if (v < 0) return kNotWhole;
    if (static_cast<std::uint64_t>(v) > kMaxCount) return kTooLarge;
    out = static_cast<std::uint32_t>(v);
    return nullptr;
}
const char* narrow(std::int32_t v, std::uint32_t& out) { return narrow(static_cast<std::int64_t>(v), out); }
const char* narrow(std::uint32_t v, std::uint32_t& out) {
    out = v;
    return nullptr;
}
const char* narrow(std::uint64_t v, std::uint32_t& out) {
    if (v > kMaxCount) return kTooLarge;
    out = static_cast<std::uint32_t>(v);
    return nullptr;
}
const char* narrow(double v, std::uint32_t& out) {
    // NaN fails every comparison, so it is caught by the first test.
    if (!(v >= 0.0) || std::isinf(v) || v != std::floor(v)) return kNotWhole;
    if (v > static_cast<double>(kMaxCount)) return kTooLarge;
    out = static_cast<std::uint32_t>(v);
    return nullptr;
}
std::string value_text(std::int32_t v) { return std::to_string(v); }
std::string value_text(std::uint32_t v) { return std::to_string(v); }
std::string value_text(std::int64_t v) { return std::to_string(v); }
std::string value_text(std::uint64_t v) { return std::to_string(v); }
std::string value_text(double v) { return json::format_number(v); }

// Elements per read: about a million, a whole number of the dataset's chunks so that no compressed
// chunk is decoded twice, with a cap so that a file declaring huge chunks cannot ask for a huge block.
hsize_t block_elements(hid_t dset) {
    constexpr hsize_t kTarget = hsize_t{1} << 20;
    constexpr hsize_t kCap = hsize_t{1} << 24;
    hsize_t chunk = 0;
    Handle plist(H5Dget_create_plist(dset), H5Pclose);
    if (plist.valid() && H5Pget_layout(plist.get()) == H5D_CHUNKED && H5Pget_chunk(plist.get(), 1, &chunk) == 1 &&
        chunk > 0) {
        if (chunk >= kTarget) return chunk < kCap ? chunk : kCap;
        return (kTarget / chunk) * chunk;
    }
    H5Eclear2(H5E_DEFAULT);
    return kTarget;
}

// Reads the dataset's `n` elements as `T` (memory type `mem`) block by block and narrows each value
// into `out`, or, given `at` (ascending positions), only the values at those positions into `out`'s
// slots in the same order; blocks that hold none of them are skipped. Only one block of the wide type
// is held at a time, beside the result.
template <class T>
Result<void> read_narrowed(hid_t dset, hid_t mem, hsize_t n, const std::vector<std::uint64_t>* at,
                           std::vector<std::uint32_t>& out, const std::string& what) {
    if (n == 0 || (at && at->empty())) return {};
    const hsize_t per_read = block_elements(dset);
    const hsize_t block = n < per_read ? n : per_read;
    auto buffer = allocate<T>(static_cast<std::size_t>(block));
    if (!buffer) return fail(std::move(buffer.error()).context("reading " + what));
    Handle file_space(H5Dget_space(dset), H5Sclose);
    if (!file_space.valid()) return fail(library_error().context("reading " + what));
    std::size_t next = 0;  // the first position of `at` not yet read
    for (hsize_t start = 0; start < n; start += block) {
        const hsize_t count = n - start < block ? n - start : block;
        if (at && (next == at->size() || (*at)[next] >= start + count)) {
            if (next == at->size()) break;
            continue;
        }
        cancellation_point();  // a large read stops between blocks when asked to
        Handle mem_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
        if (!mem_space.valid() ||
            H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0 ||
            H5Dread(dset, mem, mem_space.get(), file_space.get(), H5P_DEFAULT, buffer->data()) < 0) {
            return fail(library_error().context("reading " + what));
        }
        const auto take = [&](hsize_t k, std::size_t slot) -> Result<void> {
            if (const char* why = narrow((*buffer)[k], out[slot])) {
                return fail(what + "[" + std::to_string(start + k) + "] = " + value_text((*buffer)[k]) + ": " + why);
            }
            return {};
        };
        if (!at) {
            for (hsize_t k = 0; k < count; ++k) {
                if (auto ok = take(k, static_cast<std::size_t>(start + k)); !ok) return ok;
            }
            continue;
        }
        for (; next < at->size() && (*at)[next] < start + count; ++next) {
            if (auto ok = take((*at)[next] - start, next); !ok) return ok;
        }
    }
    return {};
}

// Why a dataset of counts is not read at all: it holds neither integers nor floating-point numbers.
std::string unsupported_counts(const std::string& what) {
    return what + ": unsupported dtype (integer or floating-point counts expected)";
}

// The class the dataset's elements are stored in, and the sign of an integer class; H5T_NO_CLASS when
// the library cannot say.
H5T_class_t stored_class(hid_t dset, H5T_sign_t* sign, std::size_t* size) {
    Handle type(H5Dget_type(dset), H5Tclose);
    if (!type.valid()) {
        H5Eclear2(H5E_DEFAULT);
        return H5T_NO_CLASS;
    }
    const H5T_class_t cls = H5Tget_class(type.get());
    if (cls == H5T_INTEGER) {
        *sign = H5Tget_sign(type.get());
        *size = H5Tget_size(type.get());
    }
    H5Eclear2(H5E_DEFAULT);
    return cls;
}

}  // namespace

namespace {

// Reads counts into `out` as read_narrowed does, in the class they are stored in.
Result<void> read_counts_into(hid_t dset, hsize_t n, const std::vector<std::uint64_t>* at,
                              std::vector<std::uint32_t>& out, const std::string& what) {
    H5T_sign_t sign = H5T_SGN_ERROR;
    std::size_t size = 0;
    switch (stored_class(dset, &sign, &size)) {
        case H5T_INTEGER:
            // Integers of at most 32 bits are read as 32-bit ones, which the library copies without
            // converting them (the common layout) or widens cheaply; the values, and what a negative
            // one is told, are those the 64-bit read gives.
            if (size > 0 && size <= 4) {
                return sign == H5T_SGN_NONE ? read_narrowed<std::uint32_t>(dset, H5T_NATIVE_UINT32, n, at, out, what)
                                            : read_narrowed<std::int32_t>(dset, H5T_NATIVE_INT32, n, at, out, what);
            }
            return sign == H5T_SGN_NONE ? read_narrowed<std::uint64_t>(dset, H5T_NATIVE_UINT64, n, at, out, what)
                                        : read_narrowed<std::int64_t>(dset, H5T_NATIVE_INT64, n, at, out, what);
        case H5T_FLOAT:
            return read_narrowed<double>(dset, H5T_NATIVE_DOUBLE, n, at, out, what);
        default:
            return fail(Error(unsupported_counts(what)).context("reading " + what));
    }
}

}  // namespace

// Counts are checked one by one in the class they were stored in: the library's own conversion to
// 32 bits would silently truncate fractions and saturate negative or too large values.
Result<std::vector<std::uint32_t>> read_counts_u32(hid_t dset, std::size_t n, const std::string& what) {
    // The result is allocated first: a length that cannot be held is reported as such, whatever
    // the stored type.
    auto out = allocate<std::uint32_t>(n);
    if (!out) return fail(std::move(out.error()).context("reading " + what));
    if (auto ok = read_counts_into(dset, n, nullptr, *out, what); !ok) return fail(std::move(ok.error()));
    return out;
}

Result<std::vector<std::uint32_t>> read_counts_u32_at(hid_t dset, std::uint64_t n,
                                                      const std::vector<std::uint64_t>& positions,
                                                      const std::string& what) {
    auto out = allocate<std::uint32_t>(positions.size());
    if (!out) return fail(std::move(out.error()).context("reading " + what));
    if (auto ok = read_counts_into(dset, n, &positions, *out, what); !ok) return fail(std::move(ok.error()));
    return out;
}

Result<void> read_i64_blocks(hid_t dset, std::uint64_t n, const I64BlockVisitor& visit, const std::string& what) {
    if (n == 0) return {};
    const hsize_t per_read = block_elements(dset);
    const hsize_t block = n < per_read ? n : per_read;
    auto buffer = allocate<std::int64_t>(static_cast<std::size_t>(block));
    if (!buffer) return fail(std::move(buffer.error()).context("reading " + what));
    Handle file_space(H5Dget_space(dset), H5Sclose);
    if (!file_space.valid()) return fail(library_error().context("reading " + what));
    for (hsize_t start = 0; start < n; start += block) {
        cancellation_point();
        const hsize_t count = n - start < block ? n - start : block;
        Handle mem_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
        if (!mem_space.valid() ||
            H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0 ||
            H5Dread(dset, H5T_NATIVE_INT64, mem_space.get(), file_space.get(), H5P_DEFAULT, buffer->data()) < 0) {
            return fail(library_error().context("reading " + what));
        }
        if (auto ok = visit(start, buffer->data(), static_cast<std::size_t>(count)); !ok) return ok;
    }
    return {};
}

namespace {

// Reads a dense rows x cols dataset a band of rows at a time and keeps its non-zero counts in row
// order; only one band of the wide type is held at a time.
template <class T>
Result<void> read_dense_narrowed(hid_t dset, hid_t mem, hsize_t rows, hsize_t cols, const std::string& what,
                                 SparseRows& out) {
    constexpr hsize_t kTarget = hsize_t{1} << 20;
    const hsize_t band = std::max<hsize_t>(1, std::min<hsize_t>(rows, kTarget / cols));
    auto buffer = allocate<T>(static_cast<std::size_t>(band * cols));
    if (!buffer) return fail(std::move(buffer.error()).context("reading " + what));
    Handle file_space(H5Dget_space(dset), H5Sclose);
    if (!file_space.valid()) return fail(library_error().context("reading " + what));
    for (hsize_t r0 = 0; r0 < rows; r0 += band) {
        cancellation_point();
        const hsize_t start[2] = {r0, 0};
        const hsize_t count[2] = {std::min(band, rows - r0), cols};
        Handle mem_space(H5Screate_simple(2, count, nullptr), H5Sclose);
        if (!mem_space.valid() ||
            H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dread(dset, mem, mem_space.get(), file_space.get(), H5P_DEFAULT, buffer->data()) < 0) {
            return fail(library_error().context("reading " + what));
        }
        for (hsize_t r = 0; r < count[0]; ++r) {
            for (hsize_t c = 0; c < cols; ++c) {
                const T v = (*buffer)[r * cols + c];
                std::uint32_t n = 0;
                if (const char* why = narrow(v, n)) {
                    return fail(what + "[" + std::to_string(r0 + r) + ", " + std::to_string(c) +
                                "] = " + value_text(v) + ": " + why);
                }
                if (n != 0) {
                    out.indices.push_back(static_cast<std::uint32_t>(c));
                    out.data.push_back(n);
                }
            }
            out.indptr.push_back(out.indices.size());
        }
    }
    return {};
}

}  // namespace

Result<SparseRows> read_dense_counts(hid_t dset, std::uint64_t rows, std::uint64_t cols, const std::string& what) {
    if (auto ok = check_stored(dset, rows, cols); !ok) return fail(std::move(ok.error()).context("reading " + what));
    SparseRows out;
    out.indptr.reserve(static_cast<std::size_t>(rows) + 1);
    out.indptr.push_back(0);
    if (rows == 0 || cols == 0) {
        out.indptr.assign(static_cast<std::size_t>(rows) + 1, 0);
        return out;
    }
    H5T_sign_t sign = H5T_SGN_ERROR;
    std::size_t size = 0;
    Result<void> read;
    // The non-zero entries grow as the bands are read; running out of memory on the way is an error
    // like any other, not an exception.
    try {
        switch (stored_class(dset, &sign, &size)) {
            case H5T_INTEGER:
                read = sign == H5T_SGN_NONE
                           ? read_dense_narrowed<std::uint64_t>(dset, H5T_NATIVE_UINT64, rows, cols, what, out)
                           : read_dense_narrowed<std::int64_t>(dset, H5T_NATIVE_INT64, rows, cols, what, out);
                break;
            case H5T_FLOAT:
                read = read_dense_narrowed<double>(dset, H5T_NATIVE_DOUBLE, rows, cols, what, out);
                break;
            default:
                return fail(unsupported_counts(what));
        }
    } catch (const std::bad_alloc&) {
        return fail("the non-zero counts of " + what + " cannot be held in memory");
    }
    if (!read) return fail(std::move(read.error()));
    return out;
}

}  // namespace tovrin::io
