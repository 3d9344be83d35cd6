/*
 * Validates compressed-sparse-row counts into a CountMatrix and builds its column-major copy on
 * first use. It also derives per-cell totals, per-batch cell lists and the guide-id uniqueness
 * check. csc() is built under a once flag shared by every caller, and compute_total_umi reads the
 * row arrays directly.
 */
#include "tovrin/data.hpp"

#include <atomic>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovrin {
namespace {

Error csr_error(const char* kind, const char* text) {
    return Error(std::string("CSR construction failed: ") + kind + ": \"" + text + "\"");
}

}  // namespace

Result<CountMatrix> CountMatrix::try_from_csr(std::uint64_t n_cells, std::uint64_t n_guides,
                                              std::vector<std::uint64_t> indptr,
                                              std::vector<std::uint32_t> indices,
                                              std::vector<std::uint32_t> data) {
    constexpr const char* kStructure = "invalid structure";
    if (indptr.size() != n_cells + 1) {
        return fail(csr_error(kStructure, "Length of row offset array is not equal to nrows + 1."));
    }
    // indptr has at least one entry here, so front() and back() exist even with zero cells.
    if (indptr.front() != 0 || indptr.back() != indices.size()) {
        return fail(csr_error(kStructure, "First or last row offset is inconsistent with format specification."));
    }
    for (std::uint64_t c = 0; c < n_cells; ++c) {
        const std::uint64_t begin = indptr[c], end = indptr[c + 1];
        // An offset past nnz means a later offset must fall back to nnz: the offsets decrease somewhere.
        if (end < begin || end > indices.size()) {
            return fail(csr_error(kStructure, "Row offsets are not monotonically increasing."));
        }
        for (std::uint64_t k = begin; k < end; ++k) {
            const std::uint64_t g = indices[k];
            if (g >= n_guides) return fail(csr_error("index out of bounds", "Column indices are out of bounds."));
            if (k > begin) {
                const std::uint64_t prev = indices[k - 1];
                // Duplicates are tested before order, so indices {1, 1} report a duplicate entry
                // and {2, 1} an unsorted row.
                if (g == prev) return fail(csr_error("duplicate entry", "Matrix data contains duplicate entries."));
                if (g < prev) {
                    return fail(csr_error(kStructure,
                                          "Column indices are not monotonically increasing (sorted) within each row."));
                }
            }
        }
    }
    if (data.size() != indices.size()) {
        return fail(csr_error(kStructure, "Number of values and column indices must be the same"));
    }
    CountMatrix m;
    m.n_cells_ = n_cells;
    m.n_guides_ = n_guides;
    m.indptr_ = std::move(indptr);
    m.indices_ = std::move(indices);
    m.data_ = std::move(data);
    return m;
}

const CscCopy& CountMatrix::csc() const {
    Lazy& lazy = *lazy_;
    std::call_once(lazy.once, [&] {
        // Cells are indexed 0 to 4294967295 in 32 bits, so at most 2^32 cells are allowed.
        if (n_cells_ > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
            throw InternalError("the column copy indexes cells in 32 bits; the matrix has " + std::to_string(n_cells_) +
                                " cells");
        }
        CscCopy& out = lazy.copy;
        out.indptr.assign(n_guides_ + 1, 0);
        // Counting sort: count the entries per guide, prefix-sum the counts into offsets, then
        // place each entry at its guide's next free slot. Example: cell 0 has guides {0, 2}, cell
        // 1 has {2}, 3 guides; this gives indptr {0, 1, 1, 3}.
        for (std::uint64_t g : indices_) ++out.indptr[g + 1];
        for (std::uint64_t g = 0; g < n_guides_; ++g) out.indptr[g + 1] += out.indptr[g];
        out.indices.resize(indices_.size());
        out.data.resize(indices_.size());
        std::vector<std::uint64_t> next(out.indptr.begin(), out.indptr.end() - 1);
        // Walking the cells in ascending order is what keeps each guide's cells ascending.
        for (std::uint64_t c = 0; c < n_cells_; ++c) {
            for (std::uint64_t k = indptr_[c]; k < indptr_[c + 1]; ++k) {
                const std::uint64_t pos = next[indices_[k]]++;
                out.indices[pos] = static_cast<std::uint32_t>(c);
                out.data[pos] = data_[k];
            }
        }
        // The release store pairs with the acquire in has_csc(), so a caller that sees true also
        // sees the filled copy. A thrown error leaves the once flag unset, and a later call
        // retries.
        lazy.built.store(true, std::memory_order_release);
    });
    return lazy.copy;
}

BatchLabels BatchLabels::single_batch(std::uint64_t n_cells) {
    BatchLabels b;
    b.codes.assign(n_cells, 0);
    b.categories = {"0"};
    return b;
}

std::vector<std::vector<std::uint64_t>> BatchLabels::cells_by_batch() const {
    std::vector<std::vector<std::uint64_t>> out(categories.size());
    // Codes must be below categories.size(); cells are visited in ascending order, so each list is
    // ascending.
    for (std::uint64_t i = 0; i < codes.size(); ++i) out[codes[i]].push_back(i);
    return out;
}

arrow::ArrayPtr compute_total_umi(const CountMatrix& counts) {
    std::vector<float> totals(counts.n_cells(), 0.0f);
    const auto& indptr = counts.indptr();
    const auto& data = counts.data();
    for (std::uint64_t c = 0; c < counts.n_cells(); ++c) {
        float sum = 0.0f;
        // Summed in float in storage order, so the result depends on that order once sums pass
        // float's exact integer range.
        for (std::uint64_t k = indptr[c]; k < indptr[c + 1]; ++k) sum += static_cast<float>(data[k]);
        totals[c] = sum;
    }
    auto a = std::make_shared<arrow::ArrayData>();
    a->type = arrow::DataType::of(arrow::TypeId::Float32);
    a->length = static_cast<std::int64_t>(totals.size());
    a->values = arrow::Buffer::from_vector(std::move(totals));
    return a;
}

Result<void> check_unique_guide_ids(const arrow::ArrayData& ids, const std::string& what) {
    std::unordered_map<std::string_view, std::int64_t> first;
    first.reserve(static_cast<std::size_t>(ids.length));
    for (std::int64_t j = 0; j < ids.length; ++j) {
        const std::string_view id = arrow::utf8_value(ids, j);
        const auto [at, inserted] = first.emplace(id, j);
        if (!inserted) {
            // Example: ids {"a", "b", "a"} with what "guides" give "guides[2] = 'a' repeats
            // guides[0]: ...".
            return fail(what + "[" + std::to_string(j) + "] = '" + std::string(id) + "' repeats " + what + "[" +
                        std::to_string(at->second) + "]: guide ids must be unique");
        }
    }
    return {};
}

}  // namespace tovrin
