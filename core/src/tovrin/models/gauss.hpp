// `gauss`: per guide, a two-component Gaussian mixture on log10(count + 1) of the guide's non-zero
// counts; a cell is assigned the guides whose posterior reaches min_confidence. Single-stage.
//
// Declared (name, settings) but not built yet: the registry answers its name as unknown.
#pragma once

#include <cstdint>

#include "tovrin/models/model.hpp"

namespace tovrin {

// The settings of the Gaussian-family mixtures (`gauss`, `poisson_gauss`), which share fields and
// defaults.
template <class M>
constexpr auto gauss_family_settings() {
    return std::tuple{
        Setting{"min_confidence", &M::min_confidence, CallerArg::MinConfidence, "threshold of the posterior"},
        Setting{"max_em_iters", &M::max_em_iters, CallerArg::None, "EM cycles per start, at most"},
        Setting{"tol", &M::tol, CallerArg::None, "relative log-likelihood change that ends a start"},
        Setting{"min_nonzero", &M::min_nonzero, CallerArg::None, "fewest non-zero cells of a fitted guide"},
        Setting{"min_max_count", &M::min_max_count, CallerArg::None, "smallest largest count of a fitted guide"},
        Setting{"n_restarts", &M::n_restarts, CallerArg::None, "EM starts per guide (at least one)"},
    };
}

struct GaussModel {
    static constexpr ModelInfo info{
        "gauss", Kind::SingleStage, std::nullopt,
        "per-guide two-component Gaussian mixture on log10(count + 1), thresholded by posterior"};

    float min_confidence = 0.5f;
    std::uint32_t max_em_iters = 100;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() { return gauss_family_settings<GaussModel>(); }
};

}  // namespace tovrin
