/*
 * Fits and applies `gauss`. The M-step re-estimates both means, the shared σ and the weight,
 * treating the zero cells as one block of points at 0 with responsibility r0. The posterior
 * compares both components in log space. assign fits every guide, then keeps each cell's entries
 * that clear the guide's count threshold, min_umi and min_confidence.
 */
#include "tovrin/models/gauss.hpp"

#include <algorithm>
#include <vector>

#include "tovrin/output/decision.hpp"

namespace tovrin {

GaussModel::FitParams GaussModel::m_step(std::span<const double> x, std::span<const double> r, std::uint64_t n_zero,
                                         double r0) {
    const std::size_t n = x.size();
    const double zeros = static_cast<double>(n_zero);
    const double total = static_cast<double>(n) + zeros;
    const double big_n = high_component_weight(r, n_zero, r0);

    FitParams p;
    p.mu_high = high_component_mean(x, r, big_n);
    // With next to no weight left for the low component, its mean stays 0, the zero cells' point,
    // instead of dividing by a near-zero weight.
    if (total - big_n > 1e-6) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += (1.0 - r[i]) * x[i];
        // Zero cells add nothing to the sum, since their point log10(0 + 1) is 0, yet they count
        // in the divisor.
        p.mu_low = s / (total - big_n);
    }
    double v = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dh = x[i] - p.mu_high;
        const double dl = x[i] - p.mu_low;
        v += r[i] * (dh * dh) + (1.0 - r[i]) * (dl * dl);
    }
    p.pi = special::clamp(big_n / total, kWeightFloor, kWeightCeiling);
    // A zero cell's squared distance to a mean is that mean squared, weighted by r0 or 1 − r0.
    const double zero_part = (r0 * (p.mu_high * p.mu_high) + (1.0 - r0) * (p.mu_low * p.mu_low)) * zeros;
    // Squared deviations summing 0.04 over 4 cells give sqrt(0.01) = 0.1; anything tighter is
    // raised to the 0.1 floor, and the divisor is at least 1.
    p.sigma = std::max(std::sqrt((v + zero_part) / std::max(total, 1.0)), GaussModel::kSigmaFloor);
    return p;
}

double GaussModel::posterior(const FitParams& p, double x) {
    const double log_sigma = std::log(p.sigma);
    const double z_low = (x - p.mu_low) / p.sigma;
    const double z_high = (x - p.mu_high) / p.sigma;
    const double t_low = std::log(1.0 - p.pi) + kLogNormalConstant - log_sigma - 0.5 * (z_low * z_low);
    const double t_high = std::log(p.pi) + kLogNormalConstant - log_sigma - 0.5 * (z_high * z_high);
    // Normalising in log space keeps the ratio finite when both densities underflow; equal weights
    // and x midway between the means give 0.5.
    return std::exp(t_high - special::log_sum_exp(t_low, t_high));
}

Result<AssignmentResult> GaussModel::assign(const LoadedInput& input, const RunContext& run) const {
    const auto fits = fit_zero_block_mixture(*this, input, run.pool);

    const CountMatrix& m = input.counts;
    const auto& indptr = m.indptr();
    const auto& indices = m.indices();
    const auto& data = m.data();
    const arrow::ArrayData& guide_ids = *input.guide_ids;
    AssignmentOutputBuilder out(m.n_cells(), m.n_guides(), info.name);
    for (std::uint64_t c = 0; c < m.n_cells(); ++c) {
        BestEntry best;
        for (std::uint64_t k = indptr[c]; k < indptr[c + 1]; ++k) {
            const auto& fit = fits[indices[k]];
            // Below its guide's count threshold an entry never passes, whatever its posterior.
            if (!fit.fitted() || data[k] < fit.count_threshold || data[k] < run.min_umi) continue;
            const auto f = static_cast<float>(count_posterior(fit.em.params, data[k]));
            if (!(f >= min_confidence)) continue;  // a NaN never passes
            out.assigned_pairs.emplace_back(c, indices[k]);
            best.offer(indices[k], data[k], f);
        }
        // Called for every cell, including one where no entry passed.
        best.write_row(out, guide_ids);
    }
    auto result = std::move(out).finish(input.covariates.cell_barcodes, true);
    // Per-guide fit records are attached only to a successful result.
    if (result) result->fits.guides = zero_block_records<GaussModel>(fits);
    return result;
}

}  // namespace tovrin
