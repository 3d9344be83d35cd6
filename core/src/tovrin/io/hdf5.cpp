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
#include "tovrin/io/lzf_filter.hpp"
#include "tovrin/io/stored_strings.hpp"
#include "tovrin/json.hpp"
#include "tovrin/parallel.hpp"

namespace tovrin::io {

std::recursive_mutex& hdf5_mutex() {
    static std::recursive_mutex m;
    return m;
}

namespace {

// What the engine sets up in the library before it opens any file.
Result<void> set_up_library() {
    // A dataset whose filter the library lacks would have it search its plugin folders (those of
    // HDF5_PLUGIN_PATH, or its built-in default) and load every shared library there into this
    // process, running their constructors: code from outside the package, put there by whoever can
    // write to such a folder. The filters the engine decodes are built in. (The HDF5 that `make`
    // builds loads no plugins to begin with, not even one the environment names while the library
    // initialises; this is for any other.)
    if (H5PLset_loading_state(0) < 0) return fail(library_error().context("cannot set up the HDF5 library"));
    return register_lzf_filter();
}

}  // namespace

Hdf5Guard::Hdf5Guard() : lock_(hdf5_mutex()) {
    // No clean-up of the library at process exit: a read given up on (Ctrl-C while the library works
    // through a damaged file) can still be inside it then, and the library closing its files and
    // identifiers under that read crashes the process or prints its error stack. Nothing needs
    // flushing (files are opened read-only); the system reclaims the rest. Only the first call,
    // before the library starts, can ask for this.
    static const bool no_exit_handler = [] { return H5dont_atexit() >= 0; }();
    (void)no_exit_handler;
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    (void)library_set_up();
}

const Result<void>& library_set_up() {
    std::lock_guard<std::recursive_mutex> lock(hdf5_mutex());
    static const Result<void> done = set_up_library();
    return done;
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
    // A chunk whose compressed stream or checksum does not hold is reported by the library only as
    // a failed filter, in words of its own: the plain cause goes first.
    const bool undecodable = std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
        return f.desc == "filter returned failure during read";
    });
    if (undecodable) out = "a stored chunk is damaged and does not decode: " + out;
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

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k <= n; ++k) {
            if (p[k] < 0x80 || p[k] > 0xBF) return false;
        }
        p += n + 1;
    }
    return true;
}

// The name of a stored element type: numbers as numpy spells them (int32, uint8, float64), other
// classes by what they are, with the element type of a sequence, array or enum.
std::string type_name(hid_t type) {
    const std::string bits = std::to_string(8 * H5Tget_size(type));
    const auto of = [&](const char* what) {
        Handle super(H5Tget_super(type), H5Tclose);
        return std::string(what) + (super.valid() ? " of " + type_name(super.get()) : std::string());
    };
    switch (H5Tget_class(type)) {
        case H5T_INTEGER: return (H5Tget_sign(type) == H5T_SGN_NONE ? "uint" : "int") + bits;
        case H5T_FLOAT: return "float" + bits;
        case H5T_STRING: return "string";
        case H5T_COMPOUND: return "compound";
        case H5T_ENUM: return of("enum");
        case H5T_VLEN: return of("variable-length sequence");
        case H5T_ARRAY: return of("array");
        case H5T_OPAQUE: return "opaque";
        case H5T_BITFIELD: return "bitfield";
        case H5T_REFERENCE: return "reference";
        case H5T_TIME: return "time";
        default: return "unknown type";
    }
}

// What a dataset (`plural`) or a single value of `type` holds, for the refusal of a non-string.
std::string held(hid_t type, bool plural) {
    const std::string s = plural ? "s" : "";
    const auto of = [&](const char* a, const char* what) {
        Handle super(H5Tget_super(type), H5Tclose);
        return (plural ? "" : std::string(a)) + what + s + (super.valid() ? " of " + type_name(super.get()) : "");
    };
    switch (H5Tget_class(type)) {
        case H5T_VLEN: return of("a ", "variable-length sequence");
        case H5T_ARRAY: return of("an ", "array");
        case H5T_ENUM: return of("an ", "enum value");
        case H5T_COMPOUND: return (plural ? "" : "a ") + std::string("compound record") + s;
        case H5T_REFERENCE: return (plural ? "" : "an ") + std::string("object reference") + s;
        default: {
            const std::string name = type_name(type);
            const bool an = name.starts_with("int") || name.starts_with("opaque") || name.starts_with("unknown");
            return (plural ? "" : an ? "an " : "a ") + name + " value" + s;
        }
    }
}

// Names are text: a dataset of numbers, sequences or records is refused by what it holds, where the
// library would convert a sequence of integers to strings and leave every name empty.
Result<void> require_strings(hid_t stored, const std::string& what) {
    const H5T_class_t cls = H5Tget_class(stored);
    if (cls == H5T_STRING) return {};
    if (cls == H5T_NO_CLASS) return fail(library_error());
    std::string holds = held(stored, true);
    H5Eclear2(H5E_DEFAULT);
    return fail(what + " holds " + holds + ", not strings");
}

}  // namespace

Result<void> require_string_class(hid_t dset, const std::string& what) {
    Handle stored(H5Dget_type(dset), H5Tclose);
    if (!stored.valid()) return fail(library_error());
    return require_strings(stored.get(), what);
}

namespace {

// Reads a fixed-length string dataset in its own width and character set; each text ends at its
// first NUL byte or at the width.
template <class Sink>
Result<void> read_fixed_strings(hid_t dset, hid_t stored, std::size_t n, Sink&& sink) {
    const std::size_t width = H5Tget_size(stored);
    if (width == 0) return fail(library_error());
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), width);
    H5Tset_cset(type.get(), H5Tget_cset(stored));
    H5Tset_strpad(type.get(), H5T_STR_NULLPAD);
    if (n != 0 && width > (std::size_t{1} << 40) / n) {
        return fail("the dataset's " + std::to_string(n) + " strings cannot be held in memory");
    }
    auto buffer = allocate<char>(n * width);
    if (!buffer) return fail(std::move(buffer.error()));
    if (n != 0 && H5Dread(dset, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer->data()) < 0) {
        return fail(library_error());
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char* s = buffer->data() + i * width;
        const void* nul = std::memchr(s, '\0', width);
        const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - s) : width;
        if (!sink(i, std::string_view(s, len))) return {};
    }
    return {};
}

// Reads a whole string dataset, variable-length or fixed-length, and hands each text with its
// position to `sink`, which returns false to stop; the library's strings are released on every path.
template <class Sink>
Result<void> read_strings(hid_t dset, const std::string& what, Sink&& sink) {
    Handle stored(H5Dget_type(dset), H5Tclose);
    if (!stored.valid()) return fail(library_error());
    if (auto ok = require_strings(stored.get(), what); !ok) return ok;
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()));
    if (H5Tis_variable_str(stored.get()) == 0) return read_fixed_strings(dset, stored.get(), *n, sink);
    H5Eclear2(H5E_DEFAULT);
    if (auto ok = check_string_lengths(dset, *n, what); !ok) return ok;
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
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!sink(i, c_text(raw[i]))) break;
    }
    Handle space(H5Dget_space(dset), H5Sclose);
    H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, raw.data());
    return {};
}

// Reads strings as above and refuses the first one that is not UTF-8, naming it as what[i].
template <class Sink>
Result<void> read_utf8_strings(hid_t dset, const std::string& what, Sink&& sink) {
    std::optional<std::size_t> bad;
    auto ok = read_strings(dset, what, [&](std::size_t i, std::string_view s) {
        if (!valid_utf8(s)) {
            bad = i;
            return false;
        }
        sink(s);
        return true;
    });
    if (!ok) return ok;
    if (bad) return fail(what + "[" + std::to_string(*bad) + "] is not valid UTF-8");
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

namespace {

// Deflate cannot shrink data by more than about 1032 to 1; with shuffling and checksums on top a
// chunk still needs more than 1/1100 of its bytes. LZF's bound is kMaxLzfRatio (88 to 1).
constexpr double kMaxDeflateRatio = 1100.0;

// Bytes one element takes in the file: a variable-length string is a 16-byte reference to the
// global heap (its length and the heap object's address), whatever its text.
std::uint64_t stored_element_size(hid_t dset) {
    Handle type(H5Dget_type(dset), H5Tclose);
    if (!type.valid()) return 1;
    if (H5Tis_variable_str(type.get()) > 0) return 16;
    const std::size_t size = H5Tget_size(type.get());
    H5Eclear2(H5E_DEFAULT);
    return size == 0 ? 1 : size;
}

// How far the filters on a chunked dataset can expand what is stored: deflate, LZF, shuffling and
// checksums are bounded (one compression after another multiplies); anything else (n-bit,
// scale-offset, szip) gives no bound.
std::optional<double> filter_expansion(hid_t plist) {
    const int n = H5Pget_nfilters(plist);
    double ratio = 1.0;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0;
        std::size_t n_values = 0;
        const H5Z_filter_t id = H5Pget_filter2(plist, static_cast<unsigned>(i), &flags, &n_values, nullptr, 0,
                                               nullptr, nullptr);
        if (id == H5Z_FILTER_DEFLATE) {
            ratio *= kMaxDeflateRatio;
        } else if (id == kLzfFilter) {
            ratio *= kMaxLzfRatio;
        } else if (id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32) {
            return std::nullopt;
        }
    }
    return ratio;
}

// A declared size is believed only as far as the file backs it: the bytes stored for the dataset
// must be inside the file and must hold (or, compressed, could expand to) every element. Values the
// file never stored would otherwise be read as fill values, and a damaged header could make a small
// file ask for terabytes.
Result<void> check_stored(hid_t dset, std::uint64_t rows, std::uint64_t cols = 1) {
    if (rows == 0 || cols == 0) return {};
    const std::uint64_t element = stored_element_size(dset);
    const double needed = static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(element);
    Handle plist(H5Dget_create_plist(dset), H5Pclose);
    const H5D_layout_t layout = plist.valid() ? H5Pget_layout(plist.get()) : H5D_LAYOUT_ERROR;
    if (layout == H5D_LAYOUT_ERROR) return fail(library_error());
    const std::uint64_t stored = H5Dget_storage_size(dset);
    hsize_t file_size = 0;
    Handle file(H5Iget_file_id(dset), H5Fclose);
    if (!file.valid() || H5Fget_filesize(file.get(), &file_size) < 0) return fail(library_error());
    H5Eclear2(H5E_DEFAULT);
    double expansion = 1.0;
    if (layout == H5D_CHUNKED) {
        const auto bound = filter_expansion(plist.get());
        if (!bound) return {};
        expansion = *bound;
    }
    const std::string declared = "declares " + std::to_string(rows) +
                                 (cols == 1 ? "" : " x " + std::to_string(cols)) + " elements of " +
                                 std::to_string(element) + " bytes";
    if (stored > file_size) {
        return fail(declared + " stored in " + std::to_string(stored) + " bytes, but the file has only " +
                    std::to_string(file_size));
    }
    if (static_cast<double>(stored) * expansion < needed) {
        return fail(declared + " but the file stores " + std::to_string(stored) + " bytes of them" +
                    (expansion > 1.0 ? " (compressed)" : ""));
    }
    return {};
}

}  // namespace

// Number of elements of a one-dimensional dataset, once the file is seen to hold them.
Result<std::size_t> dataset_length(hid_t dset) {
    Handle space(H5Dget_space(dset), H5Sclose);
    if (!space.valid()) return fail(library_error());
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return fail(library_error());
    if (rank != 1) return fail("expected a one-dimensional dataset, found " + std::to_string(rank) + " dimensions");
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n < 0) return fail(library_error());
    if (auto ok = check_stored(dset, static_cast<std::uint64_t>(n)); !ok) return fail(std::move(ok.error()));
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
    if (const auto& ready = library_set_up(); !ready) return fail(ready.error());
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // The signature is there but the library cannot read on: the plain cause first, its detail after.
    if (f < 0) return fail(library_error().context("damaged or truncated HDF5 file"));
    return Handle(f, H5Fclose);
}

namespace {

// The path of `name` under `loc` as the file names it, without the leading slash.
std::string object_path(hid_t loc, const char* name) {
    char buffer[512];
    const ssize_t n = H5Iget_name(loc, buffer, sizeof buffer);
    std::string base;
    if (n > 0) base.assign(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
    H5Eclear2(H5E_DEFAULT);
    while (!base.empty() && base.front() == '/') base.erase(0, 1);
    return base.empty() ? std::string(name) : base + "/" + name;
}

constexpr const char* kInsideOnly = "; tovrin reads only what is inside the H5AD file";

// A filter's name as the file gives it, when it is plain printable text; the file may name it
// anything, or nothing.
std::string filter_name(const char* raw) {
    std::string name;
    for (const char* c = raw; *c != '\0' && name.size() < 40; ++c) {
        if (*c < 0x20 || *c > 0x7e) return {};
        name += *c;
    }
    return name;
}

// Refuses a dataset stored through a filter the library does not have, by the filter's id (and the
// name the file gives it), before any of its chunks is read. With plugins switched off the library
// would only fail on the first chunk, naming neither the dataset nor the filter.
Result<void> filters_available(hid_t plist, hid_t loc, const char* name) {
    const int n = H5Pget_nfilters(plist);
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0;
        std::size_t n_values = 0;
        char raw[64] = {};
        const H5Z_filter_t id =
            H5Pget_filter2(plist, static_cast<unsigned>(i), &flags, &n_values, nullptr, sizeof raw, raw, nullptr);
        if (id < 0) return fail(library_error());
        if (H5Zfilter_avail(id) > 0) continue;
        H5Eclear2(H5E_DEFAULT);
        const std::string label = filter_name(raw);
        return fail(object_path(loc, name) + " is stored through HDF5 filter " + std::to_string(id) +
                    (label.empty() ? "" : " ('" + label + "')") +
                    ", which tovrin does not have (it decodes gzip and LZF compression, and loads no filter plugins)");
    }
    return {};
}

}  // namespace

// An external link is refused by name before it is followed, also at the end of a chain of soft
// links. One reached on the way through a path is stopped by the access list below, whose callback
// refuses every traversal into another file.
Result<void> link_inside(hid_t loc, const char* name) {
    std::string target = name;
    for (int hop = 0; hop < 16; ++hop) {
        H5L_info2_t info{};
        if (H5Lget_info2(loc, target.c_str(), &info, H5P_DEFAULT) < 0) {
            H5Eclear2(H5E_DEFAULT);  // a missing link is named by the open that follows
            return {};
        }
        if (info.type == H5L_TYPE_EXTERNAL) {
            return fail(object_path(loc, name) + " is a link to another file" + kInsideOnly);
        }
        if (info.type != H5L_TYPE_SOFT || info.u.val_size == 0) return {};
        std::string value(info.u.val_size, '\0');
        if (H5Lget_val(loc, target.c_str(), value.data(), value.size(), H5P_DEFAULT) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return {};
        }
        value.resize(std::strlen(value.c_str()));
        target = std::move(value);
    }
    return {};
}

namespace {

herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) { return -1; }

Handle inside_only_access(hid_t plist_class) {
    hid_t plist = H5Pcreate(plist_class);
    if (plist >= 0) H5Pset_elink_cb(plist, refuse_external_link, nullptr);
    return Handle(plist, H5Pclose);
}

}  // namespace

Result<Handle> open_group(hid_t loc, const char* name, const std::string& missing) {
    if (auto ok = link_inside(loc, name); !ok) return fail(std::move(ok.error()));
    Handle access = inside_only_access(H5P_GROUP_ACCESS);
    hid_t g = H5Gopen2(loc, name, access.valid() ? access.get() : H5P_DEFAULT);
    if (g < 0) return fail(library_error().context(missing));
    return Handle(g, H5Gclose);
}

Result<Handle> open_dataset(hid_t loc, const char* name, const std::string& missing) {
    if (auto ok = link_inside(loc, name); !ok) return fail(std::move(ok.error()));
    Handle access = inside_only_access(H5P_DATASET_ACCESS);
    hid_t d = H5Dopen2(loc, name, access.valid() ? access.get() : H5P_DEFAULT);
    if (d < 0) return fail(library_error().context(missing));
    Handle dset(d, H5Dclose);
    // Raw data kept in other files (external storage, or a virtual dataset mapped from elsewhere)
    // would be read from wherever the file points.
    Handle plist(H5Dget_create_plist(d), H5Pclose);
    if (plist.valid()) {
        if (H5Pget_external_count(plist.get()) > 0) {
            return fail(object_path(loc, name) + " keeps its values in an external file" + kInsideOnly);
        }
        if (H5Pget_layout(plist.get()) == H5D_VIRTUAL) {
            return fail(object_path(loc, name) + " is a virtual dataset mapped from other datasets" + kInsideOnly);
        }
        if (auto ok = filters_available(plist.get(), loc, name); !ok) return fail(std::move(ok.error()));
    }
    H5Eclear2(H5E_DEFAULT);
    return dset;
}

bool has_link(hid_t loc, const char* name) {
    const htri_t r = H5Lexists(loc, name, H5P_DEFAULT);
    if (r < 0) H5Eclear2(H5E_DEFAULT);
    return r > 0;
}

Result<std::vector<std::string>> read_string_vector(hid_t dset, const std::string& what) {
    std::vector<std::string> out;
    auto ok = read_utf8_strings(dset, what, [&](std::string_view s) { out.emplace_back(s); });
    if (!ok) return fail(std::move(ok.error()));
    return out;
}

Result<arrow::ArrayPtr> read_string_array(hid_t dset, std::size_t bytes_per_string, const std::string& what) {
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
    auto ok = read_utf8_strings(dset, what, [&](std::string_view s) { builder.append(s); });
    if (!ok) return fail(std::move(ok.error()));
    return builder.finish();
}

Result<std::string> read_scalar_string_attribute(hid_t attr) {
    Handle space(H5Aget_space(attr), H5Sclose);
    if (!space.valid()) return fail(library_error());
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n != 1) return fail("expected a single string, found " + std::to_string(n) + " elements");
    {
        Handle stored(H5Aget_type(attr), H5Tclose);
        if (!stored.valid()) return fail(library_error());
        if (H5Tget_class(stored.get()) != H5T_STRING) {
            std::string found = held(stored.get(), false);
            H5Eclear2(H5E_DEFAULT);
            return fail("expected a string, found " + found);
        }
    }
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

constexpr const char* kNotWhole = "guide counts must be whole numbers \u2265 0";
constexpr const char* kTooLarge = "guide counts must fit 32 bits (at most 4294967295)";

// Narrows one stored value to a count, or says why it is not one (nullptr when it is).
const char* narrow(std::int64_t v, std::uint32_t& out) {
    if (v < 0) return kNotWhole;
    if (static_cast<std::uint64_t>(v) > kMaxCount) return kTooLarge;
    out = static_cast<std::uint32_t>(v);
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
        cancellation_point();  // a large read stops between blocks when asked to
        const hsize_t count = n - start < block ? n - start : block;
        Handle mem_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
        if (!mem_space.valid() ||
            H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0 ||
            H5Dread(dset, mem, mem_space.get(), file_space.get(), H5P_DEFAULT, buffer->data()) < 0) {
            return fail(library_error().context("reading " + what));
        }
        for (hsize_t k = 0; k < count; ++k) {
            const std::size_t i = static_cast<std::size_t>(start + k);
            if (const char* why = narrow((*buffer)[k], out[i])) {
                return fail(what + "[" + std::to_string(i) + "] = " + value_text((*buffer)[k]) + ": " + why);
            }
        }
    }
    return {};
}

// Why a dataset of counts is not read at all: it holds neither integers nor floating-point numbers.
std::string unsupported_counts(const std::string& what) {
    return what + ": unsupported dtype (integer or floating-point counts expected)";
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
            return fail(Error(unsupported_counts(what)).context("reading " + what));
    }
    if (!read) return fail(std::move(read.error()));
    return out;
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
    Handle space(H5Dget_space(dset), H5Sclose);
    if (!space.valid()) return fail(library_error().context("reading " + what));
    hsize_t dims[2] = {0, 0};
    if (H5Sget_simple_extent_ndims(space.get()) != 2 || H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2) {
        return fail(what + " is not a two-dimensional dataset");
    }
    if (dims[0] != rows || dims[1] != cols) {
        return fail(what + " is " + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + " but the file has " +
                    std::to_string(rows) + " cells and " + std::to_string(cols) + " guides");
    }
    if (auto ok = check_stored(dset, rows, cols); !ok) return fail(std::move(ok.error()).context("reading " + what));
    SparseRows out;
    out.indptr.reserve(static_cast<std::size_t>(rows) + 1);
    out.indptr.push_back(0);
    if (rows == 0 || cols == 0) {
        out.indptr.assign(static_cast<std::size_t>(rows) + 1, 0);
        return out;
    }
    H5T_sign_t sign = H5T_SGN_ERROR;
    Result<void> read;
    // The non-zero entries grow as the bands are read; running out of memory on the way is an error
    // like any other, not an exception.
    try {
        switch (stored_class(dset, &sign)) {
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
