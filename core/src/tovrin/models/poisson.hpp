// `poisson`: per guide, a mixture of two Poisson regressions on the guide's non-zero counts, with the
// log of the cell's total count plus one as offset, one intercept per batch, and a guide-present
// component whose mean is higher by the factor e^delta. Two-stage: scoring, then the decision.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrin/models/em_count_mixture.hpp"
#include "tovrin/models/model.hpp"
#include "tovrin/special.hpp"

namespace tovrin {

struct PoissonModel {
    float min_confidence = 0.8f;
    std::uint32_t max_em_iters = 100;
    std::uint32_t inner_max_iters = 25;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;

    struct FitParams {
        std::vector<double> batch_effects;  // one per batch, the first 0
        double pi = 0.0;                    // weight of the guide-present component
        double beta0 = 0.0;                 // background log-intercept of batch 0
        double delta = 0.0;                 // log fold change of the guide-present component, >= 0 after a cycle
    };

    static double covariate(float total_umi) { return std::log(static_cast<double>(total_umi) + 1.0); }
    static bool excludes_cell(float) { return false; }
    static double log_norm(double count, double) { return special::log_gamma(count + 1.0); }

    [[nodiscard]] FitParams init(std::span<const CountObservation> obs, std::size_t n_batches, double weight) const;
    [[nodiscard]] EmStep<FitParams> em_cycle(const FitParams& params, std::span<const CountObservation> obs,
                                             std::span<double> resp) const;
    [[nodiscard]] float posterior(double count, const FitParams& params, std::uint16_t batch, double covariate) const;

    [[nodiscard]] json::Object params_json() const;
    [[nodiscard]] Result<ScoreMatrix> score(const LoadedInput& input) const;
    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input) const;
};

static_assert(EmCountMixture<PoissonModel>);
static_assert(TwoStage<PoissonModel>);

}  // namespace tovrin
