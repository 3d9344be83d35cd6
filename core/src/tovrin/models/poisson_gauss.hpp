// `poisson_gauss`: per guide, a mixture of a Poisson background and a Gaussian guide-present
// component on the raw counts. Two-stage: scoring, then the decision.
//
// Declared (name, settings) but not built yet: the registry answers its name as unknown.
#pragma once

#include <cstdint>

#include "tovrin/models/gauss.hpp"
#include "tovrin/models/model.hpp"

namespace tovrin {

struct PoissonGaussModel {
    static constexpr ModelInfo info{
        "poisson_gauss", Kind::TwoStage, ModelId::PoissonGauss,
        "per-guide mixture of a Poisson background and a Gaussian guide-present component"};

    float min_confidence = 0.5f;
    std::uint32_t max_em_iters = 100;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() { return gauss_family_settings<PoissonGaussModel>(); }
};

}  // namespace tovrin
