// `binomial`: per guide, a mixture of two binomial logistic regressions, each cell's count of the
// guide taken as successes among the cell's total UMI count; the guide-present component's log-odds
// are higher by `delta`. Two-stage: scoring, then the decision.
#pragma once

#include <cstdint>

#include "tovrin/models/em_count_mixture.hpp"
#include "tovrin/models/model.hpp"

namespace tovrin {

struct BinomialModel {
    static constexpr ModelInfo info{
        "binomial", Kind::TwoStage, ModelId::Binomial,
        "per-guide mixture of two binomial regressions with the cell's total UMI count as trials"};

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
};

}  // namespace tovrin
