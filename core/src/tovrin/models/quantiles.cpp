#include "tovrin/models/quantiles.hpp"

#include <algorithm>
#include <cmath>

#include "tovrin/output/decision.hpp"
#include "tovrin/parallel.hpp"

namespace tovrin {

std::uint64_t quantile_rank(std::uint64_t n, float quantile) {
    const double product = std::floor(static_cast<double>(n) * static_cast<double>(quantile));
    if (!(product > 0.0)) return 0;  // negative, zero or NaN
    // Anything at or above 2^64 saturates; either way it is then limited to n.
    if (product >= 18446744073709551616.0) return n;
    return std::min(static_cast<std::uint64_t>(product), n);
}

std::vector<std::optional<double>> QuantilesModel::thresholds(const LoadedInput& input, Pool& pool) const {
    const CscCopy& csc = input.counts.csc();
    const float* totals = input.covariates.total_umi_values();
    return pool.parallel_map(input.n_guides(), [&](std::size_t g) -> std::optional<double> {
        const std::uint64_t begin = csc.indptr[g], end = csc.indptr[g + 1];
        std::vector<double> fractions;
        fractions.reserve(end - begin);
        for (std::uint64_t k = begin; k < end; ++k) {
            const double total = static_cast<double>(totals[csc.indices[k]]);
            if (csc.data[k] != 0 && total > 0.0) fractions.push_back(static_cast<double>(csc.data[k]) / total);
        }
        const std::uint64_t n = fractions.size();
        const std::uint64_t k = quantile_rank(n, quantile);
        if (k == 0) return std::nullopt;
        // The k-th largest fraction is an order statistic of the ascending order, so selecting it
        // gives the same value a full sort would. Every fraction is a positive finite double
        // (count > 0, 0 < total < inf), so `<` is a total order here.
        auto nth = fractions.begin() + static_cast<std::ptrdiff_t>(n - k);
        std::nth_element(fractions.begin(), nth, fractions.end());
        return *nth;
    });
}

Result<AssignmentResult> QuantilesModel::assign(const LoadedInput& input, const RunContext& run) const {
    const std::vector<std::optional<double>> threshold = thresholds(input, run.pool);

    const CountMatrix& m = input.counts;
    const auto& indptr = m.indptr();
    const auto& indices = m.indices();
    const auto& data = m.data();
    const float* totals = input.covariates.total_umi_values();
    const arrow::ArrayData& guide_ids = *input.guide_ids;

    AssignmentOutputBuilder out(m.n_cells(), m.n_guides(), info.name);
    for (std::uint64_t c = 0; c < m.n_cells(); ++c) {
        const double total = static_cast<double>(totals[c]);
        if (!(total > 0.0)) {
            out.append_unassigned(0);
            continue;
        }
        BestEntry best;
        for (std::uint64_t k = indptr[c]; k < indptr[c + 1]; ++k) {
            const std::optional<double>& t = threshold[indices[k]];
            if (!t || data[k] < run.min_umi) continue;
            const double fraction = static_cast<double>(data[k]) / total;
            if (!(fraction >= *t)) continue;
            out.assigned_pairs.emplace_back(c, indices[k]);
            // Ranked by the reported (32-bit) confidence, then by count.
            best.offer(indices[k], data[k], static_cast<float>(fraction));
        }
        best.write_row(out, guide_ids);
    }
    return std::move(out).finish(input.covariates.cell_barcodes, true);
}

}  // namespace tovrin
