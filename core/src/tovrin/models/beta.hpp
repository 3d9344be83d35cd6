// `beta2` and `beta3`: per batch, a mixture of two or three beta distributions on each cell's top-guide
// share of its UMIs; a cell is assigned its top guide when the high component's posterior reaches
// min_confidence. Single-stage.
//
// Declared (name, settings) but not built yet: the registry answers their names as unknown.
#pragma once

#include <cstdint>

#include "tovrin/models/model.hpp"

namespace tovrin {

// The settings of both beta mixtures, which share fields and defaults.
template <class M>
constexpr auto beta_settings() {
    return std::tuple{
        Setting{"min_confidence", &M::min_confidence, CallerArg::MinConfidence,
                "threshold of the high component's posterior"},
        Setting{"max_em_iters", &M::max_em_iters, CallerArg::None, "EM cycles per start, at most"},
        Setting{"tol", &M::tol, CallerArg::None, "relative log-likelihood change that ends a start"},
        Setting{"clamp_lo", &M::clamp_lo, CallerArg::None, "smallest top-guide share fitted"},
        Setting{"clamp_hi", &M::clamp_hi, CallerArg::None, "largest top-guide share fitted"},
        Setting{"n_restarts", &M::n_restarts, CallerArg::None, "EM starts per batch (at least one)"},
    };
}

struct Beta2Model {
    static constexpr ModelInfo info{
        "beta2", Kind::SingleStage, ModelId::Beta2,
        "per-batch two-component beta mixture on the top guide's share of the cell's UMIs"};

    float min_confidence = 0.5f;
    std::uint32_t max_em_iters = 200;
    float tol = 1e-6f;
    float clamp_lo = 1e-4f;
    float clamp_hi = 0.9999f;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() { return beta_settings<Beta2Model>(); }
};

struct Beta3Model {
    static constexpr ModelInfo info{
        "beta3", Kind::SingleStage, ModelId::Beta3,
        "per-batch three-component beta mixture on the top guide's share of the cell's UMIs"};

    float min_confidence = 0.5f;
    std::uint32_t max_em_iters = 200;
    float tol = 1e-6f;
    float clamp_lo = 1e-4f;
    float clamp_hi = 0.9999f;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() { return beta_settings<Beta3Model>(); }
};

}  // namespace tovrin
