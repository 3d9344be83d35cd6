// The pieces the count-mixture models are made of. Each model is a mixture of two regressions on a
// guide's non-zero counts (background and guide-present), with one intercept per batch shared by both
// components and a shift `delta` that raises the guide-present one. The models differ only in their
// distribution and link; the E-step, the Newton mean step with the intercepts eliminated, the finish
// of an M-step (weight clamp and orientation) and the log-link start are written here once.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovrin/fitting/em.hpp"
#include "tovrin/special.hpp"

namespace tovrin {

// One non-zero count of the guide being fitted.
struct CountObservation {
    double count;
    double covariate;  // the model's per-cell covariate
    double log_norm;   // the model's constant term of this observation (for example lnΓ(x + 1))
    std::uint16_t batch;
};

// The parameters every count mixture shares.
struct CountMixtureParams {
    std::vector<double> batch_effects;  // one per batch, the first 0
    double pi = 0.0;                    // weight of the guide-present component
    double beta0 = 0.0;                 // background intercept of batch 0
    double delta = 0.0;                 // shift of the guide-present component, >= 0 after a cycle
};

namespace count_mixture {

inline constexpr double kCurvatureFloor = 1e-14;
inline constexpr double kMaxStep = 3.0;
inline constexpr double kNewtonStop = 1e-8;
inline constexpr double kPiLo = 1e-6;
inline constexpr double kPiHi = 0.999999;

// Which starting values a start takes. Every fit runs the ordinary ladder. A fit that ends degenerate
// runs a second, rescue ladder whose start no single cell can drag away: the background from the
// lower decile of the guide's counts (or shares) and the shift from the lower to the upper decile.
enum class Start : std::uint8_t { Ordinary, Rescue };

struct EStepSums {
    double n_fg = 0.0;            // Σ r_i, the expected number of guide-present observations
    double log_likelihood = 0.0;  // Σ lse_i, under the parameters the step was given
};

// The E-step: for each observation, in order, the component scores s0 = ln(1 − pi) + l0 and
// s1 = ln(pi) + l1 from log_probs(i, obs[i]) = (l0, l1); r_i = exp(s1 − lse) is written to `resp`.
template <class LogProbs>
EStepSums e_step(double pi, std::span<const CountObservation> obs, std::span<double> resp, LogProbs&& log_probs) {
    const double log_bg = std::log(1.0 - pi);
    const double log_fg = std::log(pi);
    EStepSums sums;
    for (std::size_t i = 0; i < obs.size(); ++i) {
        const auto [l0, l1] = log_probs(i, obs[i]);
        const double s0 = log_bg + l0;
        const double s1 = log_fg + l1;
        const double lse = special::log_sum_exp(s0, s1);
        resp[i] = std::exp(s1 - lse);
        sums.log_likelihood += lse;
        sums.n_fg += resp[i];
    }
    return sums;
}

// Score (a) and weight (b) of one observation's expected log-likelihood in its linear predictor,
// under the background (0) and the guide-present (1) component.
struct MeanTerms {
    double a0, a1, b0, b1;
};

// The M-step's state: per-batch background intercepts η_k = beta0 + batch_effects[k] and the shift d.
class MeanNewton {
public:
    explicit MeanNewton(const CountMixtureParams& p) : eta(p.batch_effects.size()), d(p.delta) {
        for (std::size_t k = 0; k < eta.size(); ++k) eta[k] = p.beta0 + p.batch_effects[k];
        g_.resize(eta.size());
        h_.resize(eta.size());
        c_.resize(eta.size());
    }

    // One Newton step on the intercepts and the shift, the intercepts eliminated from the shift's
    // step through their own curvature. terms(i, obs[i], η_k, d) gives observation i's MeanTerms.
    // Returns the largest step taken (NaN when any step is NaN, so a NaN never looks converged).
    template <class Terms>
    double step(std::span<const CountObservation> obs, std::span<const double> resp, Terms&& terms) {
        const std::size_t n_batches = eta.size();
        std::fill(g_.begin(), g_.end(), 0.0);
        std::fill(h_.begin(), h_.end(), 0.0);
        std::fill(c_.begin(), c_.end(), 0.0);
        double g_d = 0.0, h_d = 0.0;
        for (std::size_t i = 0; i < obs.size(); ++i) {
            const CountObservation& o = obs[i];
            const double r = resp[i];
            const MeanTerms t = terms(i, o, eta[o.batch], d);
            g_[o.batch] += (1.0 - r) * t.a0 + r * t.a1;
            h_[o.batch] += (1.0 - r) * t.b0 + r * t.b1;
            c_[o.batch] += r * t.b1;
            g_d += r * t.a1;
            h_d += r * t.b1;
        }
        for (std::size_t k = 0; k < n_batches; ++k) {
            if (h_[k] > kCurvatureFloor) {
                g_d -= c_[k] * g_[k] / h_[k];
                h_d -= c_[k] * c_[k] / h_[k];
            }
        }
        const double t_d = std::fabs(h_d) > kCurvatureFloor ? special::clamp(g_d / h_d, -kMaxStep, kMaxStep) : 0.0;
        double largest = std::fabs(t_d);
        for (std::size_t k = 0; k < n_batches; ++k) {
            const double t_k =
                h_[k] > kCurvatureFloor ? special::clamp((g_[k] - t_d * c_[k]) / h_[k], -kMaxStep, kMaxStep) : 0.0;
            eta[k] += t_k;
            largest = larger(largest, std::fabs(t_k));
        }
        d += t_d;
        return largest;
    }

    // Newton steps until every step is below the stop limit, at most `max_iters` of them.
    template <class Terms>
    void iterate(std::span<const CountObservation> obs, std::span<const double> resp, std::uint32_t max_iters,
                 Terms&& terms) {
        for (std::uint32_t it = 0; it < max_iters; ++it) {
            if (step(obs, resp, terms) < kNewtonStop) break;
        }
    }

    // The M-step's result: intercepts back as beta0 and offsets, pi = N / n clamped, and the
    // orientation restored when the shift went negative (the components swapped roles: the
    // guide-present one is kept as the higher mean).
    void finish(CountMixtureParams& out, double n_fg, std::size_t n) const {
        out.beta0 = eta[0];
        out.batch_effects.assign(eta.size(), 0.0);
        for (std::size_t k = 1; k < eta.size(); ++k) out.batch_effects[k] = eta[k] - eta[0];
        out.pi = special::clamp(n_fg / static_cast<double>(n), kPiLo, kPiHi);
        if (d < 0.0) {
            out.pi = 1.0 - out.pi;
            out.beta0 = out.beta0 + d;
            out.delta = -d;
        } else {
            out.delta = d;
        }
    }

    std::vector<double> eta;
    double d;

private:
    static double larger(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a < b ? b : a); }

    std::vector<double> g_, h_, c_;
};

// The start of a log-link count mixture (Poisson, negative binomial). Ordinary: per-batch upper
// medians of the counts floored at 1 set the intercepts, against the mean of exp(covariate), and the
// shift is ln(largest / overall upper median), floored at 0.1. Rescue: the per-batch lower deciles
// instead of the medians, and the shift ln(upper decile / lower decile) (the lower floored at 1).
CountMixtureParams log_link_init(std::span<const CountObservation> obs, std::size_t n_batches, double weight,
                                 Start start);

// A fit of n observations that has lost a component: fewer than one expected observation in either
// component, the guide-present weight at (or within a hair of) a bound, or less than 0.1 between the
// components on the link scale (the smallest shift any start takes). Such a fit scores counts
// almost alike, whatever they are.
inline bool degenerate(const CountMixtureParams& p, std::size_t n) {
    const double size = static_cast<double>(n);
    return p.pi * size < 1.0 || (1.0 - p.pi) * size < 1.0 || p.pi <= 2.0 * kPiLo || p.pi >= 1.0 - 2.0 * kPiLo ||
           p.delta < 0.1;
}

// The shared parameters a fit left at a limit: the weight at its clamp, the shift below the smallest
// any start takes.
inline std::vector<std::string> at_bound(const CountMixtureParams& p) {
    std::vector<std::string> out;
    if (p.pi <= kPiLo) out.push_back(bound_text("pi", "floor", kPiLo));
    if (p.pi >= kPiHi) out.push_back(bound_text("pi", "ceiling", kPiHi));
    if (p.delta < 0.1) out.push_back("delta below 0.1");
    return out;
}

// The fitted parameters by name, for diagnostics: pi, beta0, delta and each batch's offset.
inline std::vector<std::pair<std::string, double>> describe(const CountMixtureParams& p) {
    std::vector<std::pair<std::string, double>> out = {{"pi", p.pi}, {"beta0", p.beta0}, {"delta", p.delta}};
    for (std::size_t k = 1; k < p.batch_effects.size(); ++k) {
        out.emplace_back("batch_effect_" + std::to_string(k), p.batch_effects[k]);
    }
    return out;
}

// A guide's distinct (batch, covariate) pairs, with each observation's place among them. A guide's
// cells have far fewer distinct totals than cells, and a log-link mean, with every function of it,
// is the same for every observation of one pair: evaluated once per pair, the values are those an
// evaluation per observation would give, bit for bit.
struct CovariateGroups {
    std::vector<double> covariate;
    std::vector<std::uint16_t> batch;
    std::vector<std::uint32_t> group_of;  // per observation

    // Indexes `obs`; `order` is working space.
    void build(std::span<const CountObservation> obs, std::vector<std::uint32_t>& order);
    [[nodiscard]] std::size_t size() const { return covariate.size(); }
};

// The element at position ⌊len/2⌋ of the values sorted ascending; reorders `v`.
double upper_median(std::span<double> v);

// The element at position ⌊q × (len − 1)⌋ of the values sorted ascending (q = 0.1: the lower decile,
// 0.9: the upper); reorders `v`, which must not be empty.
double decile(std::span<double> v, double q);

}  // namespace count_mixture
}  // namespace tovrin
