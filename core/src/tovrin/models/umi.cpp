#include "tovrin/models/umi.hpp"

namespace tovrin {

Result<AssignmentResult> UmiModel::assign(const LoadedInput& input) const {
    const CountMatrix& m = input.counts;
    const auto& indptr = m.indptr();
    const auto& indices = m.indices();
    const auto& data = m.data();
    const arrow::ArrayData& guide_ids = *input.guide_ids;

    AssignmentOutputBuilder out(m.n_cells(), m.n_guides(), "umi");
    for (std::uint64_t c = 0; c < m.n_cells(); ++c) {
        const std::uint64_t begin = indptr[c], end = indptr[c + 1];
        std::uint64_t passing = 0;
        std::uint64_t top = end;  // position of the top passing entry; `end` while none passed
        for (std::uint64_t k = begin; k < end; ++k) {
            if (data[k] < umi_threshold) continue;
            ++passing;
            if (top == end || data[k] > data[top]) top = k;  // ties keep the lower guide
        }
        if (passing == 0) {
            out.append_unassigned(0);
            continue;
        }
        out.append_assigned(guide_ids, indices[top], data[top], passing > 1, saturate_u8(passing), 1.0f);
        for (std::uint64_t k = begin; k < end; ++k) {
            if (data[k] >= umi_threshold) out.assigned_pairs.emplace_back(c, indices[k]);
        }
    }
    return std::move(out).finish(input.covariates.cell_barcodes, true);
}

json::Object UmiModel::params_json() const {
    json::Object o;
    o.set_uint("umi_threshold", umi_threshold);
    return o;
}

}  // namespace tovrin
