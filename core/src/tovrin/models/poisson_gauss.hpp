// `poisson_gauss`: per guide, a mixture of a Poisson background and a Gaussian guide-present
// component on the raw counts, the guide's zero cells as one block; each fitted guide gets a count
// threshold, the smallest count whose posterior of the Gaussian component exceeds min_confidence.
// Two-stage: every stored count of a fitted guide is scored (0 below the threshold), then the decision.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "tovrin/models/gauss.hpp"
#include "tovrin/models/model.hpp"
#include "tovrin/fitting/zero_block_mixture.hpp"
#include "tovrin/special.hpp"

namespace tovrin {

struct PoissonGaussModel {
    static constexpr ModelInfo info{
        "poisson_gauss", Kind::TwoStage, ModelId{0},
        "per-guide mixture of a Poisson background and a Gaussian guide-present component"};
    static constexpr double kLambdaFloor = 1e-6;  // the M-step's smallest background mean
    static constexpr double kSigmaFloor = 1.0;    // and smallest standard deviation

    float min_confidence = 0.5f;
    std::uint32_t max_em_iters = 100;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() { return gauss_family_settings<PoissonGaussModel>(); }

    struct FitParams {
        double pi = 0.0;      // weight of the Gaussian (guide-present) component
        double lambda = 0.0;  // mean of the Poisson component, at least 1e-6
        double mu = 0.0;      // mean and standard deviation of the Gaussian component (counts)
        double sigma = 0.0;   // at least 1
    };

    // Data points are the counts; lnΓ(x + 1) of the Poisson density is computed once per point.
    static double point(std::uint32_t x) { return static_cast<double>(x); }
    static double point_constant(std::uint32_t x) { return special::log_gamma(static_cast<double>(x) + 1.0); }

    static FitParams m_step(std::span<const double> x, std::span<const double> r, std::uint64_t n_zero, double r0);

    // The E-step's terms at a count x with lnΓ(x + 1) = log_norm: Poisson (low) and Gaussian (high).
    struct Terms {
        double log_w_low, log_w_high, log_lambda, lambda, log_sigma, mu, sigma;
        std::pair<double, double> operator()(double x, double log_norm) const {
            const double z = (x - mu) / sigma;
            return {log_w_low + (x * log_lambda - lambda - log_norm),
                    log_w_high + (kLogNormalConstant - log_sigma - 0.5 * (z * z))};
        }
    };
    static Terms terms(const FitParams& p) {
        return {std::log(1.0 - p.pi), std::log(p.pi), std::log(p.lambda), p.lambda, std::log(p.sigma), p.mu, p.sigma};
    }

    // Posterior of the Gaussian component at count c.
    static double count_posterior(const FitParams& p, std::uint32_t c) {
        const double x = point(c);
        const auto [t_pois, t_gauss] = terms(p)(x, point_constant(c));
        return std::exp(t_gauss - special::log_sum_exp(t_pois, t_gauss));
    }

    // The first count c = 1 … max_count whose count_posterior is strictly above level, or 0: searched
    // where the posterior can cross the level rather than walked (poisson_gauss_threshold.hpp).
    static std::uint32_t count_threshold(const FitParams& p, double level, std::uint32_t max_count);

    static std::vector<std::pair<std::string, double>> describe(const FitParams& p) {
        return {{"pi", p.pi}, {"lambda", p.lambda}, {"mu", p.mu}, {"sigma", p.sigma}};
    }
    static std::vector<std::string> at_bound(const FitParams& p) {
        std::vector<std::string> out = weight_at_bound(p.pi);
        if (p.lambda <= kLambdaFloor) out.push_back(bound_text("lambda", "floor", kLambdaFloor));
        if (p.sigma <= kSigmaFloor) out.push_back(bound_text("sigma", "floor", kSigmaFloor));
        return out;
    }

    [[nodiscard]] Result<ScoreMatrix> score(const LoadedInput& input, Pool& pool) const;
    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

static_assert(ZeroBlockMixture<PoissonGaussModel>);
static_assert(TwoStage<PoissonGaussModel>);

}  // namespace tovrin
