// `gauss`: per guide, a two-component Gaussian mixture on log10(count + 1) of the guide's non-zero
// counts, its zero cells as one block; each fitted guide gets a count threshold, the smallest count
// whose posterior of the high component exceeds min_confidence. A cell is assigned every guide at or
// above its threshold whose posterior reaches min_confidence; its row names the most confident.
// Single-stage.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "tovrin/models/model.hpp"
#include "tovrin/fitting/zero_block_mixture.hpp"

namespace tovrin {

// The settings of the Gaussian-family mixtures (`gauss`, `poisson_gauss`), which share fields and
// defaults.
template <class M>
constexpr auto gauss_family_settings() {
    return std::tuple{
        Setting{"min_confidence", &M::min_confidence, Exposure::Caller, "threshold of the posterior"},
        Setting{"max_em_iters", &M::max_em_iters, Exposure::Fixed, "EM cycles per start, at most"},
        Setting{"tol", &M::tol, Exposure::Fixed, "relative log-likelihood change that ends a start"},
        Setting{"min_nonzero", &M::min_nonzero, Exposure::Fixed, "fewest non-zero cells of a fitted guide"},
        Setting{"min_max_count", &M::min_max_count, Exposure::Fixed, "smallest largest count of a fitted guide"},
        Setting{"n_restarts", &M::n_restarts, Exposure::Fixed, "EM starts per guide (at least one)"},
    };
}

struct GaussModel {
    static constexpr ModelInfo info{
        "gauss", Kind::SingleStage, std::nullopt,
        "per-guide two-component Gaussian mixture on log10(count + 1), thresholded by posterior"};
    static constexpr double kSigmaFloor = 0.1;  // the M-step's smallest shared standard deviation

    float min_confidence = 0.5f;
    std::uint32_t max_em_iters = 100;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() { return gauss_family_settings<GaussModel>(); }

    struct FitParams {
        double pi = 0.0;       // weight of the high component
        double mu_low = 0.0;   // means on the log10(count + 1) scale
        double mu_high = 0.0;
        double sigma = 0.0;    // shared by both components, at least 0.1
    };

    // Data points are log10(count + 1); the Gaussian density has no term free of parameters.
    static double point(std::uint32_t x) { return std::log10(static_cast<double>(x) + 1.0); }
    static double point_constant(std::uint32_t) { return 0.0; }

    // The parameters that best explain the points under the high component's responsibilities r
    // (r0 for each of the n_zero zero cells). The components keep their names whatever their means.
    static FitParams m_step(std::span<const double> x, std::span<const double> r, std::uint64_t n_zero, double r0);

    // The E-step's terms at a point: ln weight + ln density of the low and the high component.
    struct Terms {
        double log_w_low, log_w_high, log_sigma, mu_low, mu_high, sigma;
        std::pair<double, double> operator()(double x, double) const {
            const double z_low = (x - mu_low) / sigma;
            const double z_high = (x - mu_high) / sigma;
            return {log_w_low + (kLogNormalConstant - log_sigma - 0.5 * (z_low * z_low)),
                    log_w_high + (kLogNormalConstant - log_sigma - 0.5 * (z_high * z_high))};
        }
    };
    static Terms terms(const FitParams& p) {
        return {std::log(1.0 - p.pi), std::log(p.pi), std::log(p.sigma), p.mu_low, p.mu_high, p.sigma};
    }

    // Posterior of the high component at x (log10 scale).
    static double posterior(const FitParams& p, double x);
    static double count_posterior(const FitParams& p, std::uint32_t c) { return posterior(p, point(c)); }
    // The first count c = 1 … max_count whose count_posterior is strictly above level, or 0: searched
    // where the posterior can cross the level rather than walked (gauss_threshold.hpp).
    static std::uint32_t count_threshold(const FitParams& p, double level, std::uint32_t max_count);

    static std::vector<std::pair<std::string, double>> describe(const FitParams& p) {
        return {{"pi", p.pi}, {"mu_low", p.mu_low}, {"mu_high", p.mu_high}, {"sigma", p.sigma}};
    }
    static std::vector<std::string> at_bound(const FitParams& p) {
        std::vector<std::string> out = weight_at_bound(p.pi);
        if (p.sigma <= kSigmaFloor) out.push_back(bound_text("sigma", "floor", kSigmaFloor));
        return out;
    }

    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

static_assert(ZeroBlockMixture<GaussModel>);
static_assert(AssignmentModel<GaussModel>);

}  // namespace tovrin
