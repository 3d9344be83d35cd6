// `neg_binomial`: the Poisson mixture with over-dispersion. Per guide, a mixture of two negative
// binomial regressions (same log link, offset, batch intercepts and shift as `poisson`) sharing one
// dispersion θ, fitted on the log scale within bounds. Two-stage: scoring, then the decision.
#pragma once

#include <cstdint>

#include "tovrin/models/em_count_mixture.hpp"
#include "tovrin/models/model.hpp"

namespace tovrin {

struct NegBinomialModel {
    static constexpr ModelInfo info{
        "neg_binomial", Kind::TwoStage, ModelId::NegBinomial,
        "the Poisson mixture with over-dispersion: two negative binomial regressions per guide"};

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
            count_mixture_leading_settings<M>(),
            std::tuple{Setting{"theta_init", &M::theta_init, CallerArg::None, "starting dispersion θ"},
                       Setting{"theta_min", &M::theta_min, CallerArg::None, "smallest dispersion θ"},
                       Setting{"theta_max", &M::theta_max, CallerArg::None, "largest dispersion θ"}},
            count_mixture_trailing_settings<M>());
    }
};

}  // namespace tovrin
