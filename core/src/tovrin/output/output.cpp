/*
 * Collects the assignment table one row per cell, then assembles it. A model appends one row for
 * each cell in cell order, either assigned or unassigned, and pushes each passing (cell, guide)
 * pair into `assigned_pairs`. It then calls the rvalue-only `finish` once. `finish` builds every
 * column and the record batch, and turns the pairs into the 0/1 CSR matrix through
 * `build_assigned_csr`.
 */
#include "tovrin/output/output.hpp"

#include <algorithm>
#include <string>

#include "tovrin/schema.hpp"

namespace tovrin {

// Pairs must be strictly ascending by (row, column), and indptr[i] ends up as the position of the
// first pair whose row is at least i. For example, the pairs (0,1),(2,0),(2,3) over 3 rows give
// indptr [0,1,1,3] and indices [1,0,3].
AssignedCsr build_assigned_csr(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs,
                               std::uint64_t n_rows, std::uint64_t n_cols) {
    AssignedCsr m;
    m.n_rows = n_rows;
    m.n_cols = n_cols;
    m.indptr.assign(n_rows + 1, 0);
    m.indices.reserve(pairs.size());
    // Checked while filling, so a broken writer can never make us write out of bounds.
    auto broken = [](const std::string& why) {
        return InternalError("assigned CSR from sorted unique triples cannot fail: " + why);
    };
    std::uint64_t filled = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto [r, g] = pairs[k];
        if (r >= n_rows) throw broken("cell index " + std::to_string(r) + " out of range for " + std::to_string(n_rows) + " rows");
        if (g >= n_cols) throw broken("guide index " + std::to_string(g) + " out of range for " + std::to_string(n_cols) + " columns");
        if (k > 0) {
            const auto [pr, pg] = pairs[k - 1];
            if (r < pr || (r == pr && g <= pg)) throw broken("pairs are not ascending and unique at position " + std::to_string(k));
        }
        // Every row from the last filled one up to r starts at k, so rows with no pairs get an
        // empty span; indptr[0] stays 0.
        if (r > filled) {
            for (std::uint64_t i = filled + 1; i <= r; ++i) m.indptr[i] = k;
            filled = r;
        }
        m.indices.push_back(g);
    }
    // Rows after the last pair, and the closing offset, all point past the last entry.
    for (std::uint64_t i = filled + 1; i <= n_rows; ++i) m.indptr[i] = pairs.size();
    // Each stored value is 1, marking a pair as assigned.
    m.values.assign(pairs.size(), 1);
    return m;
}

AssignmentOutputBuilder::AssignmentOutputBuilder(std::uint64_t n_cells, std::uint64_t n_guides,
                                                 std::string_view model_name)
    : n_cells_(n_cells), n_guides_(n_guides), model_name_(model_name) {
    // Each column is reserved at one entry per cell.
    umi_count_.reserve(n_cells);
    confidence_.reserve(n_cells);
    is_unassigned_.reserve(n_cells);
    is_multi_infected_.reserve(n_cells);
    n_guides_detected_.reserve(n_cells);
    guide_id_.reserve(n_cells);
    target_gene_.reserve(n_cells);
}

void AssignmentOutputBuilder::append_assigned(std::string_view guide_id, std::uint32_t umi_count,
                                              bool is_multi_infected, std::uint8_t n_guides_detected,
                                              float confidence) {
    guide_id_.append(guide_id);
    append_assigned_rest(umi_count, is_multi_infected, n_guides_detected, confidence);
}

void AssignmentOutputBuilder::append_assigned_rest(std::uint32_t umi_count, bool is_multi_infected,
                                                   std::uint8_t n_guides_detected, float confidence) {
    // This builder writes a null target_gene in every row.
    target_gene_.append_null();
    umi_count_.append(umi_count);
    confidence_.append(confidence);
    is_unassigned_.append(false);
    is_multi_infected_.append(is_multi_infected);
    n_guides_detected_.append(n_guides_detected);
}

void AssignmentOutputBuilder::append_assigned(const arrow::ArrayData& guide_ids, std::uint64_t guide,
                                              std::uint32_t umi_count, bool is_multi_infected,
                                              std::uint8_t n_guides_detected, float confidence) {
    // The index is checked against both the builder's guide count, which sizes `key_of_guide_`,
    // and the length of the id array the string is read from.
    if (guide >= n_guides_ || static_cast<std::int64_t>(guide) >= guide_ids.length) throw InternalError("guide index " + std::to_string(guide) + " out of range");
    // The guide-to-key map is built on first use, with -1 meaning the guide has not been written
    // yet. A guide's id string is therefore read and interned only once, and later rows reuse its
    // dictionary key.
    if (key_of_guide_.empty()) key_of_guide_.assign(n_guides_, -1);
    std::int32_t& key = key_of_guide_[guide];
    if (key >= 0) {
        guide_id_.append_key(key);
    } else {
        guide_id_.append(arrow::utf8_value(guide_ids, static_cast<std::int64_t>(guide)));
        key = guide_id_.last_key();
    }
    append_assigned_rest(umi_count, is_multi_infected, n_guides_detected, confidence);
}

void AssignmentOutputBuilder::append_unassigned(std::uint8_t n_guides_detected) {
    // An unassigned row has null guide, count and confidence; only its detected-guide count is
    // kept.
    guide_id_.append_null();
    target_gene_.append_null();
    umi_count_.append_null();
    confidence_.append_null();
    is_unassigned_.append(true);
    is_multi_infected_.append(false);
    n_guides_detected_.append(n_guides_detected);
}

Result<AssignmentResult> AssignmentOutputBuilder::finish(const arrow::ArrayPtr& cell_barcodes,
                                                         bool pairs_presorted) && {
    // assignment_model: one dictionary value, every key 0.
    arrow::DictionaryBuilder model(arrow::TypeId::Int8);
    model.reserve(n_cells_);
    for (std::uint64_t i = 0; i < n_cells_; ++i) model.append(model_name_);
    arrow::ArrayPtr model_column;
    // With zero rows the builder has never seen the name, so the column is built by hand: empty
    // Int8 keys over a one-entry dictionary holding the name.
    if (n_cells_ == 0) {
        // No rows to intern the name through; the dictionary still holds it.
        arrow::Utf8Builder values;
        values.append(model_name_);
        auto dict = values.finish();
        if (!dict) return fail(std::move(dict.error()).context("failed to build assignment_model dictionary"));
        auto a = std::make_shared<arrow::ArrayData>();
        a->type = arrow::DataType::dictionary(arrow::TypeId::Int8, arrow::TypeId::Utf8);
        a->values = arrow::Buffer::from_vector(std::vector<std::int8_t>{});
        a->dictionary = std::move(*dict);
        model_column = std::move(a);
    } else {
        auto built = model.finish();
        if (!built) return fail(std::move(built.error()).context("failed to build assignment_model dictionary"));
        model_column = std::move(*built);
    }

    auto guide_ids = guide_id_.finish();
    if (!guide_ids) {
        // Finishing fails here when the distinct ids outgrow what the widest key type can index,
        // and the error reports that limit.
        return fail(Error("more than " + std::to_string(guide_id_.max_distinct()) +
                          " distinct guide ids assigned in one table; the guide_id column's " +
                          arrow::name_of(guide_id_.widest_index_type()) + " dictionary keys cannot index them")
                        .context("failed to build guide_id column"));
    }
    auto target_genes = target_gene_.finish();
    if (!target_genes) return fail(std::move(target_genes.error()).context("failed to build target_gene column"));

    std::vector<arrow::ArrayPtr> columns = {
        cell_barcodes,        *guide_ids,          *target_genes,
        umi_count_.finish(),  confidence_.finish(), model_column,
        is_unassigned_.finish(), is_multi_infected_.finish(), n_guides_detected_.finish(),
    };
    // The schema follows whichever key type the guide_id column ended with.
    auto batch = arrow::RecordBatch::make(assignment_schema((*guide_ids)->type.index), std::move(columns));
    if (!batch) return fail(std::move(batch.error()).context("failed to build output RecordBatch"));

    // Pairs not already in order are sorted and deduplicated, so `build_assigned_csr` sees
    // ascending unique pairs. Callers passing true must already supply pairs in that order.
    if (!pairs_presorted) {
        std::sort(assigned_pairs.begin(), assigned_pairs.end());
        assigned_pairs.erase(std::unique(assigned_pairs.begin(), assigned_pairs.end()), assigned_pairs.end());
    }
    AssignedCsr assigned = build_assigned_csr(assigned_pairs, n_cells_, n_guides_);
    // The pairs' memory is released before the result is returned.
    assigned_pairs = {};
    return AssignmentResult{std::move(*batch), std::move(assigned)};
}

}  // namespace tovrin
