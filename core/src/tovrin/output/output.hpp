// The one output format every model writes through: rows of the assignment table, cell by cell,
// and the (cell, guide) pairs that were assigned.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrin/fit_record.hpp"
#include "tovrin/arrow/builder.hpp"
#include "tovrin/arrow/record_batch.hpp"
#include "tovrin/error.hpp"

namespace tovrin {

// Cells × guides, one stored 1 per assigned pair; column indices ascend within a row.
struct AssignedCsr {
    std::uint64_t n_rows = 0;
    std::uint64_t n_cols = 0;
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint64_t> indices;
    std::vector<std::uint8_t> values;
};

struct AssignmentResult {
    arrow::RecordBatch record_batch;
    AssignedCsr assigned;
    FitRecords fits;  // how the model's fits ended (empty for the threshold rules)
};

// `pairs` must be ascending by (cell, guide) and unique, every cell below n_rows and every guide
// below n_cols; anything else is a broken writer invariant and throws InternalError.
AssignedCsr build_assigned_csr(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs,
                               std::uint64_t n_rows, std::uint64_t n_cols);

class AssignmentOutputBuilder {
public:
    // `model_name` must outlive the builder (the registry passes its own static names).
    AssignmentOutputBuilder(std::uint64_t n_cells, std::uint64_t n_guides, std::string_view model_name);

    void append_assigned(std::string_view guide_id, std::uint32_t umi_count, bool is_multi_infected,
                         std::uint8_t n_guides_detected, float confidence);
    void append_unassigned(std::uint8_t n_guides_detected);
    // The same row for a writer that knows the guide's column in `guide_ids`: the id is interned
    // once per guide instead of once per row (same table).
    void append_assigned(const arrow::ArrayData& guide_ids, std::uint64_t guide, std::uint32_t umi_count,
                         bool is_multi_infected, std::uint8_t n_guides_detected, float confidence);

    // Writers append (cell index, guide index) here directly.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> assigned_pairs;

    // Consumes the builder. `pairs_presorted`: the writer appended its pairs ascending and unique.
    Result<AssignmentResult> finish(const arrow::ArrayPtr& cell_barcodes, bool pairs_presorted) &&;

private:
    // Every column of an assigned row after guide_id.
    void append_assigned_rest(std::uint32_t umi_count, bool is_multi_infected, std::uint8_t n_guides_detected,
                              float confidence);

    std::uint64_t n_cells_;
    std::uint64_t n_guides_;
    std::string_view model_name_;
    // 16-bit keys while the table names at most 32,768 distinct guides, 32-bit beyond (large
    // libraries): small tables keep the compact column, large ones still get a table.
    arrow::DictionaryBuilder guide_id_{arrow::TypeId::Int16, arrow::TypeId::Int32};
    arrow::DictionaryBuilder target_gene_{arrow::TypeId::Int16};
    arrow::PrimitiveBuilder<std::uint32_t> umi_count_{arrow::TypeId::UInt32};
    arrow::PrimitiveBuilder<float> confidence_{arrow::TypeId::Float32};
    arrow::BooleanBuilder is_unassigned_;
    arrow::BooleanBuilder is_multi_infected_;
    arrow::PrimitiveBuilder<std::uint8_t> n_guides_detected_{arrow::TypeId::UInt8};
    std::vector<std::int32_t> key_of_guide_;  // dictionary key per guide column, -1 until first use
};

// Saturates a count of passing guides at the column's 8-bit limit.
inline std::uint8_t saturate_u8(std::uint64_t k) { return k > 255 ? 255 : static_cast<std::uint8_t>(k); }

}  // namespace tovrin
