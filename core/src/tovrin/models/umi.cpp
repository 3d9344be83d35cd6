#include "tovrin/models/umi.hpp"

#include "tovrin/output/decision.hpp"

namespace tovrin {

Result<AssignmentResult> UmiModel::assign(const LoadedInput& input, const RunContext& run) const {
    const CountMatrix& m = input.counts;
    const auto& indptr = m.indptr();
    const auto& indices = m.indices();
    const auto& data = m.data();
    const arrow::ArrayData& guide_ids = *input.guide_ids;

    AssignmentOutputBuilder out(m.n_cells(), m.n_guides(), info.name);
    // Reserved at the final number of pairs, so that no growth copies them.
    std::uint64_t passing = 0;
    for (const std::uint32_t x : data) passing += x >= umi_threshold ? 1 : 0;
    out.assigned_pairs.reserve(passing);
    for (std::uint64_t c = 0; c < m.n_cells(); ++c) {
        const std::uint64_t begin = indptr[c], end = indptr[c + 1];
        // Every detected guide has confidence 1, so the best is the largest count (ties: lower guide).
        BestEntry best;
        for (std::uint64_t k = begin; k < end; ++k) {
            if (data[k] < umi_threshold || data[k] < run.min_umi) continue;
            out.assigned_pairs.emplace_back(c, indices[k]);
            best.offer(indices[k], data[k], 1.0f);
        }
        best.write_row(out, guide_ids);
    }
    return std::move(out).finish(input.covariates.cell_barcodes, true);
}

}  // namespace tovrin
