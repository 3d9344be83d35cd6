// `poisson`: per guide, a mixture of two Poisson regressions on the guide's non-zero counts, with the
// log of the cell's total count plus one as offset, one intercept per batch, and a guide-present
// component whose mean is higher by the factor e^delta. Two-stage: scoring, then the decision.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrin/fitting/em_count_mixture.hpp"
#include "tovrin/models/model.hpp"
#include "tovrin/special.hpp"

namespace tovrin {


struct PoissonModel {
    static constexpr ModelInfo info{
        "poisson", Kind::TwoStage, ModelId{1},
        "per-guide mixture of two Poisson regressions (depth offset, batch intercepts), fitted by EM", true};

    float min_confidence = 0.8f;
    std::uint32_t max_em_iters = 100;
    std::uint32_t inner_max_iters = 25;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() {
        return std::tuple_cat(count_mixture_leading_settings<PoissonModel>(),
                              count_mixture_trailing_settings<PoissonModel>());
    }

    using FitParams = CountMixtureParams;

    static double covariate(float total_umi) { return std::log(static_cast<double>(total_umi) + 1.0); }
    static bool excludes_cell(float) { return false; }
    static double log_norm(double count, double) { return special::log_gamma(count + 1.0); }

    [[nodiscard]] FitParams init(std::span<const CountObservation> obs, std::size_t n_batches, double weight,
                                 count_mixture::Start start) const;
    // What every cycle of a guide shares: its distinct (batch, covariate) pairs, over which the means
    // and their logarithms are evaluated once per pair instead of once per observation.
    struct Groups {
        count_mixture::CovariateGroups groups;
        // Working arrays of the cycles, per pair: the two means and their logarithms.
        struct Scratch {
            std::vector<double> mu0, mu1, log_mu0, log_mu1;
        };
        mutable Scratch scratch;  // the fit of one guide, on one thread, owns its Groups
    };
    [[nodiscard]] Groups prepare(std::span<const CountObservation> obs) const;

    [[nodiscard]] EmStep<FitParams> em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                             std::span<double> resp) const {
        return em_cycle(params, obs, resp, prepare(obs));
    }
    [[nodiscard]] EmStep<FitParams> em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                             std::span<double> resp, const Groups& groups) const;
    [[nodiscard]] float posterior(double count, const FitParams& params, std::uint16_t batch, double covariate) const;

    static std::vector<std::pair<std::string, double>> describe(const FitParams& p) {
        return count_mixture::describe(p);
    }
    [[nodiscard]] std::vector<std::string> at_bound(const FitParams& p) const { return count_mixture::at_bound(p); }

    [[nodiscard]] Result<ScoreMatrix> score(const LoadedInput& input, Pool& pool) const;
    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

static_assert(EmCountMixture<PoissonModel>);
static_assert(TwoStage<PoissonModel>);

}  // namespace tovrin
