// The score matrix of the two-stage models: a cells × guides confidence for every (cell, guide) pair
// that the scoring stage could score, kept so that it can be decided at any threshold later.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tovrin/fit_record.hpp"
#include "tovrin/arrow/array.hpp"
#include "tovrin/error.hpp"
#include "tovrin/json.hpp"

namespace tovrin {

// A model's one-byte identifier. Each model declares its own value in its record (models/); the
// values are fixed (they identify a model outside the process), and the catalogue checks that no two
// models share one.
struct ModelId {
    std::uint8_t value = 0;
    friend constexpr bool operator==(ModelId, ModelId) = default;
};

// The model's name, from the model catalogue; the text is static, so it can serve as the output
// builder's model name.
std::string_view model_name(ModelId id);

// Compressed sparse rows; the four entry arrays are Arrow arrays without nulls so that they can be
// handed to Python without copying. Never modified after it is built.
struct ScoreMatrix {
    arrow::ArrayPtr values;      // Float32, nnz: confidence of each stored entry
    arrow::ArrayPtr umi_counts;  // UInt32, nnz: count of each stored entry
    arrow::ArrayPtr indices;     // UInt32, nnz: guide index, ascending within a row
    arrow::ArrayPtr indptr;      // UInt32, n_cells + 1 (or empty for no cells)
    arrow::ArrayPtr cell_barcodes;  // Utf8, shared with the input
    arrow::ArrayPtr guide_ids;      // Utf8, shared with the input
    json::Object model_params;
    ModelId model{};
    FitRecords fits;  // how the per-guide fits ended

    [[nodiscard]] std::uint64_t n_cells() const {
        return indptr->length < 2 ? 0 : static_cast<std::uint64_t>(indptr->length - 1);
    }
    [[nodiscard]] std::uint64_t n_guides() const { return static_cast<std::uint64_t>(guide_ids->length); }
    [[nodiscard]] std::uint64_t nnz() const { return static_cast<std::uint64_t>(values->length); }
};

// The largest number of entries, and of guides, that 32-bit offsets and indices can address.
inline constexpr std::uint64_t kMaxScoreEntries = 0xFFFFFFFFull;

// Refuses a score whose entries or guides would not fit its 32-bit offsets and indices, rather
// than letting them wrap.
Result<void> check_score_size(std::uint64_t n_entries, std::uint64_t n_guides);

// Moves finished vectors into the score's Arrow arrays without copying.
arrow::ArrayPtr float32_array(std::vector<float>&& values);
arrow::ArrayPtr uint32_array(std::vector<std::uint32_t>&& values);

}  // namespace tovrin
