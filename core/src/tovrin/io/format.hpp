// The parts of the on-disk formats the readers rely on, named once: AnnData's (H5AD: where the
// indexes, the matrix and the batch column live, the attributes that describe them, the encodings of X
// it reads, and the engine's limit on what a batch column may hold) and Cell Ranger's feature-barcode
// matrix. Messages name these objects as the file does.
#pragma once

#include <string>
#include <string_view>

#include "tovrin/data.hpp"

namespace tovrin::io::format {

// The cells (their barcodes, the batch column) and the guides (their ids), each a group whose
// `_index` attribute names the dataset of its index.
inline constexpr const char* kObs = "obs";
inline constexpr const char* kVar = "var";
inline constexpr const char* kIndexAttr = "_index";

// The counts: a group holding compressed sparse rows or columns (its `encoding-type` attribute says
// which; rows when it is not recorded) with an optional `shape` attribute, or a dense dataset.
inline constexpr const char* kX = "X";
inline constexpr const char* kEncodingAttr = "encoding-type";
inline constexpr const char* kShapeAttr = "shape";
inline constexpr std::string_view kCsrEncoding = "csr_matrix";
inline constexpr std::string_view kCscEncoding = "csc_matrix";
inline constexpr const char* kIndptr = "indptr";
inline constexpr const char* kIndices = "indices";
inline constexpr const char* kData = "data";
inline constexpr const char* kSupportedX = "supported: csr_matrix, csc_matrix or a dense 2-D array";

// The batch of each cell: obs/batch as a categorical group (integer codes into a dataset of
// categories) or as a column of labels.
inline constexpr const char* kBatch = "batch";
inline constexpr const char* kCodes = "codes";
inline constexpr const char* kCategories = "categories";

// Batches are held as 16-bit codes (kMaxBatches); every refusal of more says so in these words.
inline std::string batches_supported() {
    return "tovrin supports up to " + std::to_string(kMaxBatches) + " distinct batches per dataset";
}

// Cell Ranger's feature-barcode matrix: one top-level group of compressed sparse columns, one column
// per cell barcode, the features (genes, guides, antibodies, ...) as rows, so that `shape` holds
// (features, cells), the offsets run over cells and the indices are feature indices. Each feature has
// an id, a name and a type; a feature reference that names guides' targets adds the target columns.
namespace feature_matrix {
inline constexpr const char* kMatrix = "matrix";
inline constexpr const char* kBarcodes = "barcodes";
inline constexpr const char* kShape = "shape";
inline constexpr const char* kFeatures = "features";
inline constexpr const char* kId = "id";
inline constexpr const char* kName = "name";
inline constexpr const char* kFeatureType = "feature_type";
// The type Cell Ranger gives the guides of a CRISPR screen, kept unless the caller names another.
inline constexpr const char* kGuideType = "CRISPR Guide Capture";
// The columns that name a guide's target, the first present taken: the gene's name before its id.
inline constexpr const char* kTargetColumns[] = {"target_gene_name", "target_gene_id"};
}  // namespace feature_matrix

}  // namespace tovrin::io::format
