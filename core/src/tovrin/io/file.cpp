#include "tovrin/io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovrin::io {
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

constexpr const char* kInsideOnly = "; tovrin reads only what is inside the file it is given";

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

}  // namespace tovrin::io
