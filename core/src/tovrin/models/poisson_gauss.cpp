/*
 * Fits each guide's Poisson-background, Gaussian-guide-present mixture with the zero cells kept as
 * one block, then scores every stored count. m_step is the M-step. It takes the non-zero counts x
 * with their responsibilities r, plus n_zero zero cells that each carry responsibility r0. score
 * fits all guides, then builds the matrix from each guide's fitted flag and count threshold.
 */
#include "tovrin/models/poisson_gauss.hpp"

#include <algorithm>

#include "tovrin/output/decision.hpp"
#include "tovrin/output/score_assembly.hpp"

namespace tovrin {

PoissonGaussModel::FitParams PoissonGaussModel::m_step(std::span<const double> x, std::span<const double> r,
                                                       std::uint64_t n_zero, double r0) {
    const std::size_t n = x.size();
    const double zeros = static_cast<double>(n_zero);
    const double total = static_cast<double>(n) + zeros;
    const double big_n = high_component_weight(r, n_zero, r0);

    FitParams p;
    p.mu = high_component_mean(x, r, big_n);
    double u = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - p.mu;
        u += r[i] * (d * d);
    }
    p.pi = special::clamp(big_n / total, kWeightFloor, kWeightCeiling);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (1.0 - r[i]) * x[i];
    // Zero cells add nothing to s but do enlarge total − big_n, so they pull the background mean
    // down.
    p.lambda = std::max(s / std::max(total - big_n, 1e-6), PoissonGaussModel::kLambdaFloor);
    // Each zero cell deviates from mu by −mu, so the block adds r0·zeros·mu². For example, mu 10,
    // r0 0.1 and 5 zeros add 50. The 1e-6 floors keep both divisions finite when a component has
    // no weight.
    p.sigma = std::max(std::sqrt((r0 * zeros * (p.mu * p.mu) + u) / std::max(big_n, 1e-6)), PoissonGaussModel::kSigmaFloor);
    return p;
}

Result<ScoreMatrix> PoissonGaussModel::score(const LoadedInput& input, Pool& pool) const {
    json::Object params = params_json(*this);
    const auto fits = fit_zero_block_mixture(*this, input, pool);
    auto scores = assemble_scores(
        input, pool, *info.id, std::move(params), [&](std::uint64_t g) { return fits[g].fitted(); },
        [&](std::uint64_t, std::uint64_t g, std::uint32_t x) {
            const auto& fit = fits[g];
            // Below its guide's count threshold a count scores 0.
            return x < fit.count_threshold ? 0.0f : static_cast<float>(count_posterior(fit.em.params, x));
        });
    // Per-guide fit records are attached only when assembly succeeded.
    if (scores) scores->fits.guides = zero_block_records<PoissonGaussModel>(fits);
    return scores;
}

Result<AssignmentResult> PoissonGaussModel::assign(const LoadedInput& input, const RunContext& run) const {
    return score_then_decide(*this, input, run);
}

}  // namespace tovrin
