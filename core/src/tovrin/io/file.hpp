// Opening an H5AD file and the objects inside it, and nothing outside it. A path that is not a
// readable HDF5 file is named in one line before the library is asked about it; an object that
// would lead out of the file (an external link, external raw storage, a virtual dataset) or that
// needs a filter the engine does not have is refused by name before anything of it is read. Every
// function is called with the lock held (an Hdf5Guard).
#pragma once

#include <string>

#include "tovrin/error.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {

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

}  // namespace tovrin::io
