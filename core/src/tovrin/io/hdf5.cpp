#include "tovrin/io/hdf5.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "tovrin/arrow/builder.hpp"
#include "tovrin/json.hpp"

namespace tovrin::io {

std::recursive_mutex& hdf5_mutex() {
    static std::recursive_mutex m;
    return m;
}

Hdf5Guard::Hdf5Guard() : lock_(hdf5_mutex()) {
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

namespace {

struct Frame {
    std::string func;
    std::string desc;
};

herr_t collect(unsigned /*n*/, const H5E_error2_t* err, void* data) {
    auto* frames = static_cast<std::vector<Frame>*>(data);
    frames->push_back(Frame{err->func_name ? err->func_name : "", err->desc ? err->desc : ""});
    return 0;
}

}  // namespace

std::string last_error_description() {
    std::lock_guard<std::recursive_mutex> lock(hdf5_mutex());
    std::vector<Frame> frames;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &frames);
    H5Eclear2(H5E_DEFAULT);
    if (frames.empty()) return "HDF5 reported no further detail";
    // The API call's own description, then the innermost cause, which usually names the object.
    std::string out = frames.front().func + "(): " + frames.front().desc;
    if (frames.size() > 1) out += " (" + frames.back().func + "(): " + frames.back().desc + ")";
    return out;
}

namespace {

Handle vlen_utf8_type() {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    H5Tset_cset(t, H5T_CSET_UTF8);
    return Handle(t, H5Tclose);
}

// Text up to the first NUL byte; a null string is the empty text.
std::string_view c_text(const char* s) { return s ? std::string_view(s, std::strlen(s)) : std::string_view(); }

// Reads a whole string dataset as variable-length UTF-8 and hands each text to `sink`; the
// library's strings are released on every path.
template <class Sink>
Result<void> read_strings(hid_t dset, Sink&& sink) {
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()));
    Handle type = vlen_utf8_type();
    auto buffer = allocate<char*>(*n);
    if (!buffer) return fail(std::move(buffer.error()));
    std::vector<char*>& raw = *buffer;
    if (H5Dread(dset, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) < 0) {
        Error err = library_error();
        // Whatever the library allocated before failing is released; untouched slots are null.
        for (char* s : raw) H5free_memory(s);
        return fail(std::move(err));
    }
    for (char* s : raw) sink(c_text(s));
    Handle space(H5Dget_space(dset), H5Sclose);
    H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, raw.data());
    return {};
}

// Reads a whole numeric dataset converted by the library to the memory type `mem`.
template <class T>
Result<std::vector<T>> read_numeric(hid_t dset, hid_t mem) {
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()));
    auto out = allocate<T>(*n);
    if (!out) return out;
    if (H5Dread(dset, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, out->data()) < 0) return fail(library_error());
    return out;
}

// Reads as `T` and converts each value with `widen` into the output vector.
template <class T, class Out, class Widen>
bool try_read_as(hid_t dset, hid_t mem, std::vector<Out>& out, Widen widen) {
    auto values = read_numeric<T>(dset, mem);
    if (!values) return false;
    auto widened = allocate<Out>(values->size());
    if (!widened) return false;
    for (std::size_t i = 0; i < values->size(); ++i) (*widened)[i] = widen((*values)[i]);
    out = std::move(*widened);
    return true;
}

}  // namespace

// An error whose only text is the library's description of the failed call.
Error library_error() { return Error(last_error_description()); }

// Number of elements of a one-dimensional dataset.
Result<std::size_t> dataset_length(hid_t dset) {
    Handle space(H5Dget_space(dset), H5Sclose);
    if (!space.valid()) return fail(library_error());
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return fail(library_error());
    if (rank != 1) return fail("expected a one-dimensional dataset, found " + std::to_string(rank) + " dimensions");
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n < 0) return fail(library_error());
    return static_cast<std::size_t>(n);
}

namespace {

// Why a path could not be opened, in a few plain words.
std::string os_cause(int err) {
    switch (err) {
        case ENOENT: return "no such file or directory";
        case ENOTDIR: return "a part of the path is not a directory";
        case ELOOP: return "too many levels of symbolic links";
        case ENAMETOOLONG: return "the path is too long";
        default: return std::strerror(err);
    }
}

// The superblock may follow a user block of 0, 512, 1024, 2048, ... bytes, so the signature is
// looked for at each of those offsets, as the library itself does.
bool has_hdf5_signature(int fd, off_t size) {
    static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    for (off_t at = 0; at + 8 <= size; at = at == 0 ? 512 : at * 2) {
        unsigned char head[8];
        if (pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) return false;
        if (std::memcmp(head, kSignature, sizeof head) == 0) return true;
    }
    return false;
}

}  // namespace

Result<Handle> open_file_readonly(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(errno == EACCES ? "permission denied (a directory on the path cannot be searched)" : os_cause(errno));
    }
    if (S_ISDIR(st.st_mode)) return fail("is a directory, not an H5AD file");
    // A FIFO or device could block a read or never end; an H5AD file is a regular file.
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno == EACCES ? "permission denied (the file is not readable)" : os_cause(errno));
    const bool hdf5 = has_hdf5_signature(fd, st.st_size);
    ::close(fd);
    if (st.st_size == 0) return fail("the file is empty, not an HDF5 file");
    if (!hdf5) return fail("not an HDF5 file (no HDF5 signature)");
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // The signature is there but the library cannot read on: the plain cause first, its detail after.
    if (f < 0) return fail(library_error().context("damaged or truncated HDF5 file"));
    return Handle(f, H5Fclose);
}

Result<Handle> open_group(hid_t loc, const char* name) {
    hid_t g = H5Gopen2(loc, name, H5P_DEFAULT);
    if (g < 0) return fail(library_error());
    return Handle(g, H5Gclose);
}

Result<Handle> open_dataset(hid_t loc, const char* name) {
    hid_t d = H5Dopen2(loc, name, H5P_DEFAULT);
    if (d < 0) return fail(library_error());
    return Handle(d, H5Dclose);
}

bool has_link(hid_t loc, const char* name) {
    const htri_t r = H5Lexists(loc, name, H5P_DEFAULT);
    if (r < 0) H5Eclear2(H5E_DEFAULT);
    return r > 0;
}

Result<std::vector<std::string>> read_string_vector(hid_t dset) {
    std::vector<std::string> out;
    auto ok = read_strings(dset, [&](std::string_view s) { out.emplace_back(s); });
    if (!ok) return fail(std::move(ok.error()));
    return out;
}

Result<arrow::ArrayPtr> read_string_array(hid_t dset, std::size_t bytes_per_string) {
    arrow::Utf8Builder builder;
    auto n = dataset_length(dset);
    // Room is reserved only as a guess: a length the file declares but memory cannot hold is left to
    // the read below, which refuses it as an error rather than an exception.
    if (n && *n <= (std::size_t{1} << 40) / std::max<std::size_t>(bytes_per_string, 1)) {
        try {
            builder.reserve(*n, *n * bytes_per_string);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    auto ok = read_strings(dset, [&](std::string_view s) { builder.append(s); });
    if (!ok) return fail(std::move(ok.error()));
    return builder.finish();
}

Result<std::string> read_scalar_string_attribute(hid_t attr) {
    Handle space(H5Aget_space(attr), H5Sclose);
    if (!space.valid()) return fail(library_error());
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n != 1) return fail("expected a single string, found " + std::to_string(n) + " elements");
    Handle type = vlen_utf8_type();
    char* raw = nullptr;
    if (H5Aread(attr, type.get(), &raw) < 0) {
        Error err = library_error();
        H5free_memory(raw);
        return fail(std::move(err));
    }
    std::string out(c_text(raw));
    H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, &raw);
    return out;
}

// Offsets pass through 32-bit signed integers; a negative value, widened with sign and taken as
// unsigned, becomes huge and fails validation. The 32-bit values are read into the front of the
// 64-bit result and widened in place from the back, so no second buffer is needed.
Result<std::vector<std::uint64_t>> read_offsets_i32(hid_t dset) {
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()));
    auto buffer = allocate<std::uint64_t>(*n);
    if (!buffer) return buffer;
    std::vector<std::uint64_t>& out = *buffer;
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    if (H5Dread(dset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes) < 0) return fail(library_error());
    for (std::size_t i = out.size(); i-- > 0;) {
        std::int32_t v;
        std::memcpy(&v, bytes + i * sizeof v, sizeof v);  // read before out[i] overwrites it
        out[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    return buffer;
}

// Guide indices pass through 32-bit signed integers and keep their bit pattern: a negative index
// becomes 2^31 or more, beyond any guide, and fails validation.
Result<std::vector<std::uint32_t>> read_indices_i32(hid_t dset) {
    return read_numeric<std::uint32_t>(dset, H5T_NATIVE_INT32);
}

namespace {

// The largest count the engine holds.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::string count_error(const std::string& what, std::size_t i, const std::string& value, const char* why) {
    return what + "[" + std::to_string(i) + "] = " + value + ": " + why;
}
constexpr const char* kNotWhole = "guide counts must be whole numbers \u2265 0";
constexpr const char* kTooLarge = "guide counts must fit 32 bits (at most 4294967295)";

// Narrows one stored value to a count, or says why it is not one.
std::optional<std::string> narrow(std::int64_t v, std::uint32_t& out, const std::string& what, std::size_t i) {
    if (v < 0) return count_error(what, i, std::to_string(v), kNotWhole);
    if (static_cast<std::uint64_t>(v) > kMaxCount) return count_error(what, i, std::to_string(v), kTooLarge);
    out = static_cast<std::uint32_t>(v);
    return std::nullopt;
}
std::optional<std::string> narrow(std::uint64_t v, std::uint32_t& out, const std::string& what, std::size_t i) {
    if (v > kMaxCount) return count_error(what, i, std::to_string(v), kTooLarge);
    out = static_cast<std::uint32_t>(v);
    return std::nullopt;
}
std::optional<std::string> narrow(double v, std::uint32_t& out, const std::string& what, std::size_t i) {
    // NaN fails every comparison, so it is caught by the first test.
    if (!(v >= 0.0) || std::isinf(v) || v != std::floor(v)) return count_error(what, i, json::format_number(v), kNotWhole);
    if (v > static_cast<double>(kMaxCount)) return count_error(what, i, json::format_number(v), kTooLarge);
    out = static_cast<std::uint32_t>(v);
    return std::nullopt;
}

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

// Reads the dataset as `T` (memory type `mem`) block by block and narrows each value into `out`.
// Only one block of the wide type is held at a time, beside the result.
template <class T>
Result<void> read_narrowed(hid_t dset, hid_t mem, std::vector<std::uint32_t>& out, const std::string& what) {
    const hsize_t n = out.size();
    if (n == 0) return {};
    const hsize_t per_read = block_elements(dset);
    const hsize_t block = n < per_read ? n : per_read;
    auto buffer = allocate<T>(static_cast<std::size_t>(block));
    if (!buffer) return fail(std::move(buffer.error()).context("reading " + what));
    Handle file_space(H5Dget_space(dset), H5Sclose);
    if (!file_space.valid()) return fail(library_error().context("reading " + what));
    for (hsize_t start = 0; start < n; start += block) {
        const hsize_t count = n - start < block ? n - start : block;
        Handle mem_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
        if (!mem_space.valid() ||
            H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0 ||
            H5Dread(dset, mem, mem_space.get(), file_space.get(), H5P_DEFAULT, buffer->data()) < 0) {
            return fail(library_error().context("reading " + what));
        }
        for (hsize_t k = 0; k < count; ++k) {
            const std::size_t i = static_cast<std::size_t>(start + k);
            if (auto why = narrow((*buffer)[k], out[i], what, i)) return fail(std::move(*why));
        }
    }
    return {};
}

H5T_class_t stored_class(hid_t dset, H5T_sign_t* sign = nullptr) {
    Handle type(H5Dget_type(dset), H5Tclose);
    if (!type.valid()) {
        H5Eclear2(H5E_DEFAULT);
        return H5T_NO_CLASS;
    }
    const H5T_class_t cls = H5Tget_class(type.get());
    if (sign != nullptr && cls == H5T_INTEGER) *sign = H5Tget_sign(type.get());
    H5Eclear2(H5E_DEFAULT);
    return cls;
}

}  // namespace

// Counts are checked one by one in the class they were stored in: the library's own conversion to
// 32 bits would silently truncate fractions and saturate negative or too large values.
Result<std::vector<std::uint32_t>> read_counts_u32(hid_t dset, const std::string& what) {
    // The result is allocated first: a length that cannot be held is reported as such, whatever
    // the stored type.
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()).context("reading " + what));
    auto out = allocate<std::uint32_t>(*n);
    if (!out) return fail(std::move(out.error()).context("reading " + what));
    H5T_sign_t sign = H5T_SGN_ERROR;
    Result<void> read;
    switch (stored_class(dset, &sign)) {
        case H5T_INTEGER:
            read = sign == H5T_SGN_NONE ? read_narrowed<std::uint64_t>(dset, H5T_NATIVE_UINT64, *out, what)
                                        : read_narrowed<std::int64_t>(dset, H5T_NATIVE_INT64, *out, what);
            break;
        case H5T_FLOAT:
            read = read_narrowed<double>(dset, H5T_NATIVE_DOUBLE, *out, what);
            break;
        default:
            return fail(Error(what + ": unsupported dtype (tried u32, i64, i32, u16, u8)").context("reading " + what));
    }
    if (!read) return fail(std::move(read.error()));
    return out;
}

Result<void> require_integer_class(hid_t dset, const std::string& what) {
    if (stored_class(dset) == H5T_FLOAT) return fail(what + " must be an integer dataset, found float");
    return {};
}

Result<std::vector<std::int64_t>> read_as_i64(hid_t dset, const std::string& what) {
    std::vector<std::int64_t> out;
    auto same = [](auto v) { return static_cast<std::int64_t>(v); };
    if (try_read_as<std::int64_t>(dset, H5T_NATIVE_INT64, out, same) ||
        try_read_as<std::int32_t>(dset, H5T_NATIVE_INT32, out, same) ||
        try_read_as<std::int16_t>(dset, H5T_NATIVE_INT16, out, same) ||
        try_read_as<std::int8_t>(dset, H5T_NATIVE_INT8, out, same) ||
        try_read_as<std::uint32_t>(dset, H5T_NATIVE_UINT32, out, same) ||
        try_read_as<std::uint16_t>(dset, H5T_NATIVE_UINT16, out, same) ||
        try_read_as<std::uint8_t>(dset, H5T_NATIVE_UINT8, out, same)) {
        H5Eclear2(H5E_DEFAULT);
        return out;
    }
    H5Eclear2(H5E_DEFAULT);
    return fail("dataset " + what + ": unsupported integer dtype");
}

}  // namespace tovrin::io
