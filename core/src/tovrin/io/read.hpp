// Reads a guide-count file into a LoadedInput. Two layouts are read, told apart by what the file
// holds: AnnData's H5AD (the obs and var indexes, X as compressed sparse rows or columns or dense, the
// optional obs/batch labels) and Cell Ranger's feature-barcode matrix (a top-level `matrix` group and
// no X), of which only the guide features are kept. Nothing else is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tovrin/data.hpp"
#include "tovrin/error.hpp"

namespace tovrin::io {

// What to take from a feature-barcode matrix; both only apply to one (an H5AD file given either is
// refused, so that a setting is never silently ignored).
struct ReadOptions {
    // The feature type kept; absent: "CRISPR Guide Capture".
    std::optional<std::string> feature_type;
    // Which feature column names the guides: "id" (absent) or "name".
    std::optional<std::string> var_names;
};

// Opens the file read-only and closes it before returning; every failure is an error chain. Reads
// either layout.
Result<LoadedInput> read_guide_counts(std::string_view path, const ReadOptions& options = {});

// The H5AD layout only.
Result<LoadedInput> read_h5ad(std::string_view path);

}  // namespace tovrin::io
