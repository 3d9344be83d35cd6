#include "tovrin/models/ratio.hpp"

#include <cstdint>

namespace tovrin {

Result<AssignmentResult> RatioModel::assign(const LoadedInput& input, const RunContext& run) const {
    const CountMatrix& m = input.counts;
    const auto& indptr = m.indptr();
    const auto& indices = m.indices();
    const auto& data = m.data();
    const arrow::ArrayData& guide_ids = *input.guide_ids;

    AssignmentOutputBuilder out(m.n_cells(), m.n_guides(), info.name);
    // At most one pair a cell; capacity never written to costs no memory.
    out.assigned_pairs.reserve(m.n_cells());
    for (std::uint64_t c = 0; c < m.n_cells(); ++c) {
        const std::uint64_t begin = indptr[c], end = indptr[c + 1];
        if (begin == end) {
            out.append_unassigned(0);
            continue;
        }
        // The total is summed in 64 bits: a row whose counts add up past the 32-bit range keeps its
        // true total instead of a wrapped one. Below that range the result is the same either way,
        // since the float conversion sees the same integer.
        std::uint64_t total = 0;
        std::uint64_t top = begin;
        for (std::uint64_t k = begin; k < end; ++k) {
            total += data[k];
            if (data[k] > data[top]) top = k;  // ties keep the lower guide
        }
        if (total == 0) {
            out.append_unassigned(0);
            continue;
        }
        const float fraction = static_cast<float>(data[top]) / static_cast<float>(total);
        if (fraction > min_fraction && data[top] >= run.min_umi) {
            out.append_assigned(guide_ids, indices[top], data[top],
                                false, 1, fraction);
            out.assigned_pairs.emplace_back(c, indices[top]);
        } else {
            out.append_unassigned(0);
        }
    }
    return std::move(out).finish(input.covariates.cell_barcodes, true);
}

}  // namespace tovrin
