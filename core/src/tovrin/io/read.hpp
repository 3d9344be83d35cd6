// Reads a guide-count H5AD file (the HDF5 form of AnnData) into a LoadedInput: the obs and var
// indexes, X as compressed sparse rows and the optional obs/batch labels. Nothing else is read.
#pragma once

#include <string_view>

#include "tovrin/data.hpp"
#include "tovrin/error.hpp"

namespace tovrin::io {

// Opens the file read-only and closes it before returning; every failure is an error chain.
Result<LoadedInput> read_h5ad(std::string_view path);

}  // namespace tovrin::io
