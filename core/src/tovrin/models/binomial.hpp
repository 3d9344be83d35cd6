// `binomial`: per guide, a mixture of two binomial logistic regressions, each cell's count of the
// guide taken as successes among the cell's total UMI count; the guide-present component's log-odds
// are higher by `delta`. Two-stage: scoring, then the decision.
#pragma once

#include <cstdint>
#include <span>

#include "tovrin/fitting/em_count_mixture.hpp"
#include "tovrin/models/model.hpp"
#include "tovrin/special.hpp"

namespace tovrin {

struct BinomialModel {
    static constexpr ModelInfo info{
        "binomial", Kind::TwoStage, ModelId{3},
        "per-guide mixture of two binomial regressions with the cell's total UMI count as trials", true};

    float min_confidence = 0.8f;
    std::uint32_t max_em_iters = 100;
    std::uint32_t inner_max_iters = 25;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() {
        return std::tuple_cat(count_mixture_leading_settings<BinomialModel>(),
                              count_mixture_trailing_settings<BinomialModel>());
    }

    // batch_effects and beta0 on the logit scale; delta the log-odds shift.
    using FitParams = CountMixtureParams;

    // The cell's total count is the number of trials; cells without any take no part in the fits.
    static double covariate(float total_umi) { return static_cast<double>(total_umi); }
    static bool excludes_cell(float total_umi) { return !(total_umi > 0.0f); }
    // lnΓ(n + 1) − lnΓ(x + 1) − lnΓ(n − x + 1), the binomial coefficient's log.
    static double log_norm(double count, double trials) {
        return special::log_gamma(trials + 1.0) - special::log_gamma(count + 1.0) -
               special::log_gamma(trials - count + 1.0);
    }

    [[nodiscard]] FitParams init(std::span<const CountObservation> obs, std::size_t n_batches, double weight,
                                 count_mixture::Start start) const;
    [[nodiscard]] EmStep<FitParams> em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                             std::span<double> resp) const;
    [[nodiscard]] float posterior(double count, const FitParams& params, std::uint16_t batch, double trials) const;

    static std::vector<std::pair<std::string, double>> describe(const FitParams& p) {
        return count_mixture::describe(p);
    }
    [[nodiscard]] std::vector<std::string> at_bound(const FitParams& p) const { return count_mixture::at_bound(p); }

    [[nodiscard]] Result<ScoreMatrix> score(const LoadedInput& input, Pool& pool) const;
    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

static_assert(EmCountMixture<BinomialModel>);
static_assert(TwoStage<BinomialModel>);

// σ(z) without overflow: 1/(1 + e^−z) for z ≥ 0, e^z/(1 + e^z) otherwise.
inline double logistic(double z) {
    if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
    const double e = std::exp(z);
    return e / (1.0 + e);
}

}  // namespace tovrin
