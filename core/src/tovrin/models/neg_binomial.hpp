// `neg_binomial`: the Poisson mixture with over-dispersion. Per guide, a mixture of two negative
// binomial regressions (same log link, offset, batch intercepts and shift as `poisson`) sharing one
// dispersion θ, fitted on the log scale within bounds. Two-stage: scoring, then the decision.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrin/fitting/em_count_mixture.hpp"
#include "tovrin/models/model.hpp"
#include "tovrin/special.hpp"

namespace tovrin {

// The state an M-step round of `neg_binomial` starts from: the intercepts η, the shift d and φ = ln θ,
// compared by their bits (a NaN equals itself, −0 differs from +0), since only identical inputs give
// a round identical outputs.
struct RoundState {
    std::vector<std::uint64_t> eta;
    std::uint64_t d = 0, phi = 0;

    void take(const std::vector<double>& eta_now, double d_now, double phi_now) {
        eta.resize(eta_now.size());
        for (std::size_t k = 0; k < eta.size(); ++k) eta[k] = std::bit_cast<std::uint64_t>(eta_now[k]);
        d = std::bit_cast<std::uint64_t>(d_now);
        phi = std::bit_cast<std::uint64_t>(phi_now);
    }
    [[nodiscard]] bool same(const std::vector<double>& eta_now, double d_now, double phi_now) const {
        if (d != std::bit_cast<std::uint64_t>(d_now) || phi != std::bit_cast<std::uint64_t>(phi_now)) return false;
        for (std::size_t k = 0; k < eta.size(); ++k) {
            if (eta[k] != std::bit_cast<std::uint64_t>(eta_now[k])) return false;
        }
        return true;
    }
};

struct NegBinomialModel {
    static constexpr ModelInfo info{
        "neg_binomial", Kind::TwoStage, ModelId{2},
        "the Poisson mixture with over-dispersion: two negative binomial regressions per guide", true};

    float min_confidence = 0.8f;
    std::uint32_t max_em_iters = 100;
    std::uint32_t inner_max_iters = 25;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    float theta_init = 5.0f;
    float theta_min = 0.01f;
    float theta_max = 10000.0f;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() {
        using M = NegBinomialModel;
        return std::tuple_cat(
            count_mixture_leading_settings<M>("rounds of a mean and a dispersion step per M-step, exactly"),
            std::tuple{Setting{"theta_init", &M::theta_init, Exposure::Fixed, "starting dispersion θ"},
                       Setting{"theta_min", &M::theta_min, Exposure::Fixed, "smallest dispersion θ"},
                       Setting{"theta_max", &M::theta_max, Exposure::Fixed, "largest dispersion θ"}},
            count_mixture_trailing_settings<M>());
    }

    struct FitParams : CountMixtureParams {
        double log_theta = 0.0;  // ln θ, within [ln theta_min, ln theta_max] after a cycle
    };

    static double covariate(float total_umi) { return std::log(static_cast<double>(total_umi) + 1.0); }
    static bool excludes_cell(float) { return false; }
    static double log_norm(double count, double) { return special::log_gamma(count + 1.0); }

    [[nodiscard]] FitParams init(std::span<const CountObservation> obs, std::size_t n_batches, double weight,
                                 count_mixture::Start start) const;
    // What every cycle of a guide shares: its distinct counts (the functions of θ + x are evaluated
    // once per distinct count) and its distinct (batch, covariate) pairs (the means, and every function
    // of them, once per pair: a guide's cells have far fewer distinct totals than cells), with each
    // observation's place among them.
    struct Levels {
        std::vector<double> count;
        std::vector<std::uint32_t> count_of;  // per observation
        count_mixture::CovariateGroups groups;
        // Working arrays of the cycles, sized here once per guide rather than once per cycle: per
        // distinct count, and per (batch, covariate) pair the means and what the steps take from them.
        struct Scratch {
            std::vector<double> per_level, per_level_2;
            std::vector<double> mu0, mu1, a0, a1, b0, b1, inv0, inv1, sq0, sq1;
            RoundState before;  // the M-step's state as a round found it
        };
        mutable Scratch scratch;  // the fit of one guide, on one thread, owns its Levels
    };
    [[nodiscard]] Levels prepare(std::span<const CountObservation> obs) const;

    [[nodiscard]] EmStep<FitParams> em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                             std::span<double> resp) const {
        return em_cycle(params, obs, resp, prepare(obs));
    }
    [[nodiscard]] EmStep<FitParams> em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                             std::span<double> resp, const Levels& levels) const;
    [[nodiscard]] float posterior(double count, const FitParams& params, std::uint16_t batch, double covariate) const;

    static std::vector<std::pair<std::string, double>> describe(const FitParams& p) {
        auto out = count_mixture::describe(p);
        out.emplace_back("log_theta", p.log_theta);
        return out;
    }
    [[nodiscard]] std::vector<std::string> at_bound(const FitParams& p) const;

    [[nodiscard]] Result<ScoreMatrix> score(const LoadedInput& input, Pool& pool) const;
    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

static_assert(EmCountMixture<NegBinomialModel>);
static_assert(TwoStage<NegBinomialModel>);

// ψ1(z), the trigamma function, by the model's own recipe: the recurrence ψ1(z) = ψ1(z + 1) + 1/z²
// up to z ≥ 6, then the asymptotic series 1/w + 1/(2w²) + 1/(6w³) − 1/(30w⁵) + 1/(42w⁷).
double nb_trigamma(double z);

}  // namespace tovrin
