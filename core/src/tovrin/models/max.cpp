#include "tovrin/models/max.hpp"

#include <algorithm>

namespace tovrin {

Result<AssignmentResult> MaxModel::assign(const LoadedInput& input, const RunContext& run) const {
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
        std::uint32_t largest = 0;
        std::uint64_t top = begin;
        for (std::uint64_t k = begin; k < end; ++k) {
            if (data[k] > largest) {
                largest = data[k];
                top = k;
            }
        }
        // A row of stored zeros has no largest count worth reporting.
        if (largest == 0 || largest < umi_threshold) {
            out.append_unassigned(0);
            continue;
        }
        std::uint64_t tied = 0;
        for (std::uint64_t k = begin; k < end; ++k) tied += data[k] == largest;
        if (tied > 1) {
            // Undecidable between the tied guides: say how many there were, assign none.
            out.append_unassigned(saturate_u8(tied));
            continue;
        }
        if (largest < run.min_umi) {
            out.append_unassigned(0);
            continue;
        }
        out.append_assigned(guide_ids, indices[top], largest, false, 1,
                            1.0f);
        out.assigned_pairs.emplace_back(c, indices[top]);
    }
    return std::move(out).finish(input.covariates.cell_barcodes, true);
}

}  // namespace tovrin
