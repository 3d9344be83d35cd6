/*
 * Loads the guide counts of a feature-matrix file into a LoadedInput. The matrix group's datasets
 * are probed first, and their declared lengths are checked against matrix/shape before any values
 * are read. The feature types then choose the guide features, whose ids must be unique and whose
 * targets are kept when a target column exists. The cells' stored entries are scanned a block at a
 * time, keeping only the guides' positions. Counts are read at just those positions, each row is
 * put in ascending guide order, and a CSR CountMatrix is built with one batch and each cell's
 * total UMI. Every failure comes back as a Result error that names the dataset's path.
 */
#include "tovrin/io/feature_matrix.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovrin/arrow/builder.hpp"
#include "tovrin/io/file.hpp"
#include "tovrin/io/format.hpp"
#include "tovrin/io/layout.hpp"
#include "tovrin/io/numeric.hpp"
#include "tovrin/io/strings.hpp"

namespace tovrin::io {
namespace {

namespace fm = format::feature_matrix;

// Marks a feature of another type in the map from features to guide columns; kept guides are
// numbered from 0 up.
constexpr std::uint32_t kNotKept = std::numeric_limits<std::uint32_t>::max();

// The datasets of the matrix group, opened and described before any values are read.
struct MatrixLayout {
    // Each is held as a Result, so a dataset that cannot be opened is recorded here and reported
    // only when length_of first reads it, in check_extent's order.
    Result<Dataset> shape, barcodes, indptr, indices, data, types, ids;
    // Left empty when none of fm::kTargetColumns is linked under the features group; only the
    // first linked one, in that list's order, is probed.
    std::optional<Result<Dataset>> targets;  // the first target column present
};

// The full path is built only for messages; the lookup itself uses `name` within `group`.
Result<Dataset> probe_in(hid_t group, const std::string& parent, const char* name) {
    const std::string path = parent + "/" + name;
    return probe_dataset(group, name, path, "missing " + path);
}

// Only a missing matrix or features group fails here; each dataset's own failure is held in the
// layout until its length is needed.
Result<MatrixLayout> probe_matrix(hid_t file, const FeatureSelection& selection) {
    const std::string matrix_path = fm::kMatrix;
    TOVRIN_TRY(matrix, open_group(file, fm::kMatrix, "missing /" + matrix_path + " group"));
    const std::string features_path = matrix_path + "/" + fm::kFeatures;
    TOVRIN_TRY(features, open_group(matrix.get(), fm::kFeatures, "missing " + features_path));
    MatrixLayout out;
    out.shape = probe_in(matrix.get(), matrix_path, fm::kShape);
    out.barcodes = probe_in(matrix.get(), matrix_path, fm::kBarcodes);
    out.indptr = probe_in(matrix.get(), matrix_path, format::kIndptr);
    out.indices = probe_in(matrix.get(), matrix_path, format::kIndices);
    out.data = probe_in(matrix.get(), matrix_path, format::kData);
    out.types = probe_in(features.get(), features_path, fm::kFeatureType);
    // With ids_from_name the guide ids come from the name column instead of the id column.
    out.ids = probe_in(features.get(), features_path, selection.ids_from_name ? fm::kName : fm::kId);
    for (const char* column : fm::kTargetColumns) {
        if (has_link(features.get(), column)) {
            out.targets = probe_in(features.get(), features_path, column);
            break;
        }
    }
    return out;
}

// A dataset's declared length; an object that could not be opened, or whose length the file does not
// back, fails here with why.
Result<std::uint64_t> length_of(const Result<Dataset>& d) {
    // Propagates the probe's error, so a missing dataset is first reported at this point.
    if (!d) return fail(d.error());
    TOVRIN_TRY_CTX(n, d->length, "reading " + d->path);
    return static_cast<std::uint64_t>(n);
}

struct Extent {
    std::uint64_t n_features = 0, n_cells = 0, nnz = 0;
};

// matrix/shape holds (features, cells).
Result<std::array<std::uint64_t, 2>> read_shape(const Result<Dataset>& shape) {
    TOVRIN_TRY(n, length_of(shape));
    // The shape must be stored as integers before it is read as 64-bit values.
    if (auto ok = require_integer(*shape); !ok) return fail(std::move(ok.error()));
    if (n != 2) return fail(shape->path + " must hold two numbers (features, cells), found " + std::to_string(n));
    TOVRIN_TRY_CTX(values, read_as_i64(shape->get(), 2, shape->path), "reading " + shape->path);
    // Checked while still signed: cast to uint64, a -1 would become an enormous extent.
    if (values[0] < 0 || values[1] < 0) {
        return fail(shape->path + " = (" + std::to_string(values[0]) + ", " + std::to_string(values[1]) +
                    "): a negative extent");
    }
    return std::array<std::uint64_t, 2>{static_cast<std::uint64_t>(values[0]), static_cast<std::uint64_t>(values[1])};
}

Result<void> expect_entries(const Result<Dataset>& d, std::uint64_t expected, const std::string& of) {
    TOVRIN_TRY(n, length_of(d));
    if (n != expected) {
        return fail(d->path + " has " + std::to_string(n) + " entries but matrix/shape declares " +
                    std::to_string(expected) + " " + of);
    }
    return {};
}

// Every declared length against the shape and the others, before any values are read.
Result<Extent> check_extent(const MatrixLayout& layout) {
    TOVRIN_TRY(shape, read_shape(layout.shape));
    // nnz stays 0 until indices and data are known to agree.
    Extent e{shape[0], shape[1], 0};
    if (auto ok = expect_entries(layout.barcodes, e.n_cells, "cells"); !ok) return fail(std::move(ok.error()));
    for (const Result<Dataset>* column : {&layout.types, &layout.ids}) {
        if (auto ok = expect_entries(*column, e.n_features, "features"); !ok) return fail(std::move(ok.error()));
    }
    if (layout.targets) {
        if (auto ok = expect_entries(*layout.targets, e.n_features, "features"); !ok) return fail(std::move(ok.error()));
    }
    TOVRIN_TRY(n_indptr, length_of(layout.indptr));
    // One offset per cell plus the end: 3 cells need 4 offsets.
    if (n_indptr != e.n_cells + 1) {
        return fail(layout.indptr->path + " length " + std::to_string(n_indptr) + " != cells+1 (" +
                    std::to_string(e.n_cells) + "+1)");
    }
    TOVRIN_TRY(n_indices, length_of(layout.indices));
    TOVRIN_TRY(n_data, length_of(layout.data));
    if (n_data != n_indices) {
        return fail(layout.data->path + " has " + std::to_string(n_data) + " entries but " + layout.indices->path +
                    " has " + std::to_string(n_indices));
    }
    // Stored entries are distinct (feature, cell) pairs.
    if (static_cast<double>(n_indices) > static_cast<double>(e.n_features) * static_cast<double>(e.n_cells)) {
        return fail(layout.indices->path + " declares " + std::to_string(n_indices) + " stored entries, more than the " +
                    std::to_string(e.n_features) + " features x " + std::to_string(e.n_cells) + " cells can hold");
    }
    e.nnz = n_indices;
    return e;
}

Result<std::vector<std::string>> read_names(const Dataset& d, std::uint64_t n) {
    TOVRIN_TRY_CTX(names, read_string_vector(d.get(), static_cast<std::size_t>(n), d.path), "reading " + d.path);
    return names;
}

// Each feature's guide column (kNotKept for the others); none kept is refused, naming the types the
// file has so that the caller can pick one.
Result<std::vector<std::uint32_t>> select_features(const std::vector<std::string>& types, const std::string& wanted,
                                                   const std::string& path) {
    // column[f] is the feature's guide number in feature order: types (A, B, A) with wanted A give
    // (0, kNotKept, 1).
    std::vector<std::uint32_t> column(types.size(), kNotKept);
    std::uint32_t kept = 0;
    for (std::size_t f = 0; f < types.size(); ++f) {
        if (types[f] == wanted) column[f] = kept++;
    }
    if (kept > 0) return column;
    // Counts each distinct type so that the message can offer the caller the choices, e.g. 'A'
    // (2), 'B' (1).
    std::vector<std::pair<std::string_view, std::size_t>> present;  // in order of first appearance
    for (const std::string& t : types) {
        auto it = std::find_if(present.begin(), present.end(), [&](const auto& p) { return p.first == t; });
        if (it == present.end()) {
            present.emplace_back(t, 1);
        } else {
            ++it->second;
        }
    }
    std::string listed;
    for (const auto& [type, n] : present) {
        listed += (listed.empty() ? "" : ", ") + ("'" + std::string(type) + "' (" + std::to_string(n) + ")");
    }
    // The listing is empty only when the file declares no features at all.
    return fail("no feature of type '" + wanted + "' in " + path + "; the file has " +
                (listed.empty() ? std::string("no features") : listed));
}

// The kept features' names, which must not repeat: a repeat is named by the features' positions.
Result<arrow::ArrayPtr> guide_names(const std::vector<std::string>& names, const std::vector<std::uint32_t>& column,
                                    const std::string& path) {
    arrow::Utf8Builder builder;
    // The keys view strings in `names`, which outlives the map; each name maps to its first
    // feature index so a repeat can name both positions.
    std::unordered_map<std::string_view, std::size_t> first;
    for (std::size_t f = 0; f < names.size(); ++f) {
        if (column[f] == kNotKept) continue;
        const auto [at, inserted] = first.emplace(names[f], f);
        if (!inserted) {
            return fail(path + "[" + std::to_string(f) + "] = '" + names[f] + "' repeats " + path + "[" +
                        std::to_string(at->second) + "]: guide ids must be unique");
        }
        // Appended in feature order, so position i of the array is guide column i as
        // select_features numbered them.
        builder.append(names[f]);
    }
    return builder.finish();
}

// The guides' entries of every cell: the feature indices are read a block at a time, each checked
// against the features, and the positions of the guides' entries kept; their counts are then read at
// those positions. The offsets run over cells, so the kept entries come out in cell order.
Result<SparseRows> read_guide_entries(const MatrixLayout& layout, const Extent& e,
                                      const std::vector<std::uint32_t>& column) {
    if (auto ok = require_integer(*layout.indptr); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(offsets, read_offsets_i64(layout.indptr->get(), static_cast<std::size_t>(e.n_cells + 1)),
                   "reading " + layout.indptr->path);
    // The offsets are checked against nnz before they steer the cell walk in `visit`.
    if (auto ok = check_offsets(offsets, e.nnz, layout.indptr->path, "cell"); !ok) return fail(std::move(ok.error()));
    if (auto ok = require_integer(*layout.indices); !ok) return fail(std::move(ok.error()));

    SparseRows rows;
    std::vector<std::uint64_t> positions;
    // Only moves forward: the blocks arrive in ascending position order, so each entry's cell is
    // at or after the previous one's.
    std::uint64_t cell = 0;
    const std::string& indices_path = layout.indices->path;
    // Called for each block with the block's first global position; start + k is an entry's
    // position in indices and in data.
    const auto visit = [&](std::uint64_t start, const std::int64_t* values, std::size_t count) -> Result<void> {
        for (std::size_t k = 0; k < count; ++k) {
            const std::int64_t f = values[k];
            if (f < 0 || static_cast<std::uint64_t>(f) >= e.n_features) {
                return fail(indices_path + "[" + std::to_string(start + k) + "] = " + std::to_string(f) +
                            ": feature index out of range for " + std::to_string(e.n_features) + " features");
            }
            const std::uint32_t g = column[static_cast<std::size_t>(f)];
            if (g == kNotKept) continue;
            const std::uint64_t at = start + k;
            while (offsets[cell + 1] <= at) ++cell;  // the offsets end at nnz, so this stops
            // Counts the entry into its cell's slot; the running sum after the scan turns these
            // counts into offsets.
            ++rows.indptr[cell + 1];
            rows.indices.push_back(g);
            // Ascending global positions of the guide entries, so only those counts need to be
            // read from data.
            positions.push_back(at);
        }
        return {};
    };
    // The guides' entries grow as the blocks are read; running out of memory is an error, not an exception.
    try {
        // Allocated inside the try as well, since n_cells + 1 offsets can also exhaust memory.
        rows.indptr.assign(static_cast<std::size_t>(e.n_cells) + 1, 0);
        if (auto ok = read_i64_blocks(layout.indices->get(), e.nnz, visit, indices_path); !ok) {
            return fail(std::move(ok.error()));
        }
    } catch (const std::bad_alloc&) {
        return fail("the guide entries of " + indices_path + " cannot be held in memory");
    }
    // Running sum: counts (0, 2, 0, 1) become offsets (0, 2, 2, 3).
    for (std::size_t c = 0; c < e.n_cells; ++c) rows.indptr[c + 1] += rows.indptr[c];
    // Counts are read only at the kept positions, giving rows.data the same order as rows.indices.
    TOVRIN_TRY(data, read_counts_u32_at(layout.data->get(), e.nnz, positions, layout.data->path));
    rows.data = std::move(data);
    return rows;
}

// A cell's features are stored in ascending order by Cell Ranger; a file that stores them otherwise
// is put in order here, so that the guides of each row ascend (a repeat is left for the matrix's own
// check to refuse).
void sort_rows(SparseRows& rows) {
    // Reused across rows, so only unsorted rows cost a copy.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> row;
    for (std::size_t c = 0; c + 1 < rows.indptr.size(); ++c) {
        const auto begin = static_cast<std::ptrdiff_t>(rows.indptr[c]);
        const auto end = static_cast<std::ptrdiff_t>(rows.indptr[c + 1]);
        // A row already in order is left as it is.
        if (std::is_sorted(rows.indices.begin() + begin, rows.indices.begin() + end)) continue;
        row.clear();
        for (auto k = begin; k < end; ++k) row.emplace_back(rows.indices[k], rows.data[k]);
        // Stable, so repeated guide indices keep their stored order, leaving the matrix's check to
        // refuse them.
        std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto k = begin; k < end; ++k) std::tie(rows.indices[k], rows.data[k]) = row[k - begin];
    }
}

// Keeps the values of kept features in feature order, matching the guide columns; the input is
// moved from.
std::vector<std::string> kept(std::vector<std::string>&& values, const std::vector<std::uint32_t>& column) {
    std::vector<std::string> out;
    for (std::size_t f = 0; f < values.size(); ++f) {
        if (column[f] != kNotKept) out.push_back(std::move(values[f]));
    }
    return out;
}

}  // namespace

Result<LoadedInput> read_feature_matrix(hid_t file, const FeatureSelection& selection) {
    // Probing and extent checks come first, so a malformed file is refused before any large read.
    TOVRIN_TRY(layout, probe_matrix(file, selection));
    TOVRIN_TRY(extent, check_extent(layout));

    TOVRIN_TRY(types, read_names(*layout.types, extent.n_features));
    // Types are read first because they decide which ids, targets and entries are kept.
    TOVRIN_TRY(column, select_features(types, selection.feature_type, layout.types->path));
    TOVRIN_TRY(names, read_names(*layout.ids, extent.n_features));
    TOVRIN_TRY(guides, guide_names(names, column, layout.ids->path));
    std::optional<std::vector<std::string>> targets;
    if (layout.targets) {
        TOVRIN_TRY(values, read_names(**layout.targets, extent.n_features));
        targets = kept(std::move(values), column);
    }
    TOVRIN_TRY_CTX(barcodes,
                   read_string_array(layout.barcodes->get(), static_cast<std::size_t>(extent.n_cells), 24,
                                     layout.barcodes->path),
                   "reading " + layout.barcodes->path);

    TOVRIN_TRY(rows, read_guide_entries(layout, extent, column));
    sort_rows(rows);
    // The guide count is the number of kept names, which equals the number of kept features.
    const auto n_guides = static_cast<std::uint64_t>(guides->length);
    TOVRIN_TRY(counts, CountMatrix::try_from_csr(extent.n_cells, n_guides, std::move(rows.indptr),
                                                 std::move(rows.indices), std::move(rows.data)));
    arrow::ArrayPtr total_umi = compute_total_umi(counts);
    // Every cell is put in one batch; guide targets are set afterwards and stay empty without a
    // target column.
    LoadedInput input{std::move(counts),
                      Covariates{BatchLabels::single_batch(extent.n_cells), std::move(barcodes), std::move(total_umi)},
                      std::move(guides),
                      {}};
    input.guide_targets = std::move(targets);
    return input;
}

}  // namespace tovrin::io
