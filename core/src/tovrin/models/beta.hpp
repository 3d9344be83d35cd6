// `beta2` and `beta3`: per batch, a mixture of two or three beta distributions on each cell's top-guide
// share of its UMIs; a cell is assigned its top guide when the highest-mean component's posterior
// reaches min_confidence. One guide per cell at most, never multi-infected. Single-stage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovrin/fitting/em.hpp"
#include "tovrin/models/model.hpp"

namespace tovrin {

// A cell's top guide and its share of the cell's total (clamped into [clamp_lo, clamp_hi]); share 0,
// guide 0 and count 0 for a cell without a positive total or without a positive count.
struct CellProportion {
    double proportion = 0.0;
    std::uint64_t top_guide = 0;
    std::uint32_t top_count = 0;
};

// One record per cell, in cell order. The first of equal shares wins; a zero count never does.
std::vector<CellProportion> max_proportions(const LoadedInput& input, double clamp_lo, double clamp_hi);

// A weighted method-of-moments fit of one beta component to the points: weights r_i with the flag
// set, 1 − r_i without. (1, 1) without points or weight; a degenerate mean or variance gives a fixed
// shape (10·f, 10·(1 − min(f, 0.99))) with the flag, (f, 1 − min(f, 0.99)) without, f = max(m, 0.01).
std::pair<double, double> beta_mom_weighted(std::span<const double> x, std::span<const double> r,
                                            bool use_responsibilities);

struct Beta2Params {
    double pi = 0.4;  // weight of the high component
    double alpha_low = 1.0, beta_low = 10.0;
    double alpha_high = 10.0, beta_high = 1.0;
};

struct Beta3Params {
    double w_low = 0.4, w_mid = 0.3, w_high = 0.3;  // each within [1e-6, 0.999999], not renormalised
    double alpha_low = 1.0, beta_low = 10.0;
    double alpha_mid = 10.0, beta_mid = 10.0;
    double alpha_high = 10.0, beta_high = 1.0;
};

// The three-component M-step: weights and method-of-moments shapes of each component, then the
// components put in ascending order of their means by a stable sort (a NaN mean keeps its place).
// `r` holds three responsibilities per point (low, mid, high).
Beta3Params m_step_beta3(std::span<const double> x, std::span<const double> r);

// How one batch's fit went and what the decision made of it.
template <class P>
struct BatchFit {
    EmFit<P> em;                      // the default record, without iterations, for a batch without points
    std::uint64_t points = 0;         // the batch's cells with a positive share: what was fitted
    bool hit_cap = false;             // the winning start ran all max_em_iters cycles without converging
    std::optional<double> share_cut;  // the smallest share from which every share up passes; none when
                                      // even the largest fails (or the batch has no points)
    std::uint64_t cells_dropped = 0;  // cells whose posterior passes but whose share lies below the cut
    [[nodiscard]] bool fitted() const { return points > 0; }
};

// The settings of both beta mixtures, which share fields and defaults.
template <class M>
constexpr auto beta_settings() {
    return std::tuple{
        Setting{"min_confidence", &M::min_confidence, Exposure::Caller,
                "threshold of the high component's posterior"},
        Setting{"max_em_iters", &M::max_em_iters, Exposure::Fixed, "EM cycles per start, at most"},
        Setting{"tol", &M::tol, Exposure::Fixed, "relative log-likelihood change that ends a start"},
        Setting{"clamp_lo", &M::clamp_lo, Exposure::Fixed, "smallest top-guide share fitted"},
        Setting{"clamp_hi", &M::clamp_hi, Exposure::Fixed, "largest top-guide share fitted"},
        Setting{"n_restarts", &M::n_restarts, Exposure::Fixed, "EM starts per batch (at least one)"},
    };
}

// Both beta mixtures: the same settings and decision, K components (2 or 3).
template <unsigned K>
struct BetaModel {
    static_assert(K == 2 || K == 3);
    static constexpr ModelInfo info =
        K == 2 ? ModelInfo{"beta2", Kind::SingleStage, ModelId{4},
                           "per-batch two-component beta mixture on the top guide's share of the cell's UMIs", true}
               : ModelInfo{"beta3", Kind::SingleStage, ModelId{5},
                           "per-batch three-component beta mixture on the top guide's share of the cell's UMIs", true};

    float min_confidence = 0.5f;
    std::uint32_t max_em_iters = 200;
    float tol = 1e-6f;
    float clamp_lo = 1e-4f;
    float clamp_hi = 0.9999f;
    std::uint32_t n_restarts = 5;

    static constexpr auto settings() { return beta_settings<BetaModel>(); }

    using Params = std::conditional_t<K == 2, Beta2Params, Beta3Params>;

    // The fit of every batch, in category order, with its share cut at min_confidence; the default
    // record for a batch without points. Refuses bounds that define no proportion (clamp_lo above
    // clamp_hi, or NaN).
    [[nodiscard]] Result<std::vector<BatchFit<Params>>> fit_batches(const LoadedInput& input,
                                                                    const std::vector<CellProportion>& cells,
                                                                    Pool& pool) const;
    // Posterior of the highest-mean component at share c.
    [[nodiscard]] static double posterior(const Params& p, double c);
    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

// Each model's own posterior (two or three components), defined with the models.
template <>
double BetaModel<2>::posterior(const Params& p, double c);
template <>
double BetaModel<3>::posterior(const Params& p, double c);

using Beta2Model = BetaModel<2>;
using Beta3Model = BetaModel<3>;
static_assert(AssignmentModel<Beta2Model>);
static_assert(AssignmentModel<Beta3Model>);

}  // namespace tovrin
