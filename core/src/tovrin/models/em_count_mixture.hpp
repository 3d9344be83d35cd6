// Scoring shared by the count-mixture models: per guide, a two-component mixture fitted by EM with
// several deterministic starts to the guide's non-zero counts; every stored count of a fitted guide
// is then scored with the posterior of the guide-present component. Also the decision stage that
// thresholds any score matrix into the assignment table.
//
// The framework is a template over the model: a model supplies its per-cell covariate, which cells it
// leaves out, a per-observation constant, and the three EM operations (`init`, `em_cycle`,
// `posterior`). Gates, the start ladder, the convergence test, the choice among starts, the parallel
// map over guides and the assembly of the ScoreMatrix live here once.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "tovrin/data.hpp"
#include "tovrin/error.hpp"
#include "tovrin/json.hpp"
#include "tovrin/models/output.hpp"
#include "tovrin/parallel.hpp"
#include "tovrin/score.hpp"

namespace tovrin {

// Turns a score matrix into the assignment table: an entry passes when its confidence is >=
// min_confidence (NaN never passes); a cell reports its best passing entry (highest confidence, then
// highest count, then lowest guide) and every passing pair is recorded. The score is only read, so
// it can be decided again at other thresholds. A score that breaks its own invariants stops with an
// InternalError instead of being read out of bounds.
Result<AssignmentResult> decide_threshold(const ScoreMatrix& scores, float min_confidence);

// One non-zero count of the guide being fitted.
struct CountObservation {
    double count;
    double covariate;  // the model's per-cell covariate
    double log_norm;   // the model's constant term of this observation (for example lnΓ(x + 1))
    std::uint16_t batch;
};

template <class P>
struct EmStep {
    P params;               // after the cycle's M-step
    double log_likelihood;  // of the observations under the parameters the cycle started from
};

// What a count-mixture model supplies. Settings are read by the framework; the operations are pure
// apart from `em_cycle` writing the responsibilities (one per observation, the posterior of the
// guide-present component under the parameters it received).
template <class M>
concept EmCountMixture = requires(const M& m, std::span<const CountObservation> obs, std::span<double> r,
                                  const typename M::FitParams& p, float total_umi, double x, std::uint16_t batch) {
    typename M::FitParams;
    { m.max_em_iters } -> std::convertible_to<std::uint32_t>;
    { m.tol } -> std::convertible_to<float>;
    { m.min_nonzero } -> std::convertible_to<std::uint32_t>;
    { m.min_max_count } -> std::convertible_to<std::uint32_t>;
    { m.n_restarts } -> std::convertible_to<std::uint32_t>;
    // The per-cell covariate, computed once per run from the cell's total count.
    { M::covariate(total_umi) } -> std::same_as<double>;
    // Cells whose counts take no part in the fits (they are still scored).
    { M::excludes_cell(total_umi) } -> std::same_as<bool>;
    // The part of an observation's log-probability that depends on neither the parameters nor the
    // component; computed once per observation instead of once per cycle.
    { M::log_norm(x, x) } -> std::same_as<double>;
    { m.init(obs, std::size_t{}, x) } -> std::same_as<typename M::FitParams>;
    { m.em_cycle(p, obs, r) } -> std::same_as<EmStep<typename M::FitParams>>;
    { m.posterior(x, p, batch, x) } -> std::same_as<float>;
};

namespace em_count {

// The initial weight of start i of R: ((i + 1) / (R + 1)) × 0.5.
inline double start_weight(std::uint32_t i, std::uint32_t starts) {
    return (static_cast<double>(i) + 1.0) / (static_cast<double>(starts) + 1.0) * 0.5;
}

// At least one start is always made.
inline std::uint32_t start_count(std::uint32_t n_restarts) { return n_restarts < 1 ? 1 : n_restarts; }

// The observations of guide g: its non-zero counts in ascending cell order, minus excluded cells.
template <EmCountMixture M>
std::vector<CountObservation> observations(const CscCopy& csc, std::uint64_t g, const std::vector<double>& covariate,
                                           const float* total_umi, const std::vector<std::uint16_t>& codes) {
    std::vector<CountObservation> obs;
    const std::uint64_t begin = csc.indptr[g], end = csc.indptr[g + 1];
    obs.reserve(end - begin);
    for (std::uint64_t k = begin; k < end; ++k) {
        const std::uint32_t x = csc.data[k];
        if (x == 0) continue;
        const std::uint64_t cell = csc.indices[k];
        if (M::excludes_cell(total_umi[cell])) continue;
        const double count = static_cast<double>(x);
        const double v = covariate[cell];
        obs.push_back(CountObservation{count, v, M::log_norm(count, v), codes[cell]});
    }
    return obs;
}

// Fits one guide: gates, then every start of the ladder run to convergence; the first start is kept
// unless a later one reaches a strictly greater log-likelihood (a NaN never wins, and a kept NaN is
// never replaced). Absent when a gate fails or there is nothing to fit.
template <EmCountMixture M>
std::optional<typename M::FitParams> fit_guide(const M& model, std::span<const CountObservation> obs,
                                               std::size_t n_batches) {
    using P = typename M::FitParams;
    double largest = 0.0;
    for (const auto& o : obs) largest = std::max(largest, o.count);
    if (obs.size() < static_cast<std::uint64_t>(model.min_nonzero) ||
        largest < static_cast<double>(model.min_max_count)) {
        return std::nullopt;
    }
    // Possible only when both gates are 0: without counts there are no starting values to take.
    if (obs.empty()) return std::nullopt;

    const std::uint32_t starts = start_count(model.n_restarts);
    const std::uint32_t max_iters = model.max_em_iters;
    const double tol = static_cast<double>(model.tol);
    std::vector<double> r(obs.size());  // reused by every start

    std::optional<P> best;
    double best_ll = 0.0;
    for (std::uint32_t i = 0; i < starts; ++i) {
        P params = model.init(obs, n_batches, start_weight(i, starts));
        std::fill(r.begin(), r.end(), 0.0);
        double ll = -std::numeric_limits<double>::infinity();
        double prev = -std::numeric_limits<double>::infinity();
        for (std::uint32_t it = 0; it < max_iters; ++it) {
            EmStep<P> step = model.em_cycle(params, obs, r);
            params = std::move(step.params);
            ll = step.log_likelihood;
            if (std::isfinite(prev) && std::fabs(ll - prev) / std::max(std::fabs(prev), 1.0) < tol) break;
            prev = ll;
        }
        if (!best || ll > best_ll) {
            best = std::move(params);
            best_ll = ll;
        }
    }
    return best;
}

}  // namespace em_count

// The scoring stage of a count-mixture model. `params` is the model's parameters document, moved
// into the result. Fails only when the score would not fit its 32-bit offsets or indices.
template <EmCountMixture M>
Result<ScoreMatrix> score_em_count_mixture(const M& model, ModelId id, json::Object params, const LoadedInput& input) {
    using P = typename M::FitParams;
    const CountMatrix& counts = input.counts;
    const std::uint64_t n_cells = counts.n_cells(), n_guides = counts.n_guides();
    if (auto ok = check_score_size(0, n_guides); !ok) return fail(std::move(ok.error()));

    const std::vector<std::uint16_t>& codes = input.covariates.batch.codes;
    const std::size_t n_batches = input.covariates.batch.categories.size();
    if (codes.size() != n_cells) throw InternalError("batch codes do not cover every cell");
    for (std::uint16_t b : codes) {
        if (b >= n_batches) throw InternalError("batch code " + std::to_string(b) + " beyond the batch categories");
    }

    const float* total_umi = input.covariates.total_umi_values();
    std::vector<double> covariate(n_cells);
    for (std::uint64_t c = 0; c < n_cells; ++c) covariate[c] = M::covariate(total_umi[c]);

    const CscCopy& csc = counts.csc();  // built before the workers start
    std::vector<std::optional<P>> fits = parallel_map(n_guides, [&](std::size_t g) {
        const auto obs = em_count::observations<M>(csc, g, covariate, total_umi, codes);
        return em_count::fit_guide(model, std::span<const CountObservation>(obs), n_batches);
    });

    // Row offsets first: the entries of fitted guides, refused before they could wrap 32 bits.
    const auto& row_ptr = counts.indptr();
    const auto& row_guides = counts.indices();
    const auto& row_counts = counts.data();
    std::vector<std::uint32_t> indptr(n_cells + 1, 0);
    std::uint64_t total = 0;
    for (std::uint64_t c = 0; c < n_cells; ++c) {
        for (std::uint64_t k = row_ptr[c]; k < row_ptr[c + 1]; ++k) total += fits[row_guides[k]] ? 1 : 0;
        if (auto ok = check_score_size(total, n_guides); !ok) return fail(std::move(ok.error()));
        indptr[c + 1] = static_cast<std::uint32_t>(total);
    }

    // Each cell's entries land at its own offsets, so the rows can be scored in parallel with the
    // same result as one pass in cell order.
    std::vector<float> values(total);
    std::vector<std::uint32_t> umi(total), guides(total);
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::uint64_t>(0, n_cells, 1024),
                              [&](const oneapi::tbb::blocked_range<std::uint64_t>& cells) {
                                  for (std::uint64_t c = cells.begin(); c != cells.end(); ++c) {
                                      std::uint64_t pos = indptr[c];
                                      for (std::uint64_t k = row_ptr[c]; k < row_ptr[c + 1]; ++k) {
                                          const std::optional<P>& fit = fits[row_guides[k]];
                                          if (!fit) continue;
                                          const std::uint32_t x = row_counts[k];
                                          values[pos] = model.posterior(static_cast<double>(x), *fit, codes[c],
                                                                        covariate[c]);
                                          umi[pos] = x;
                                          guides[pos] = static_cast<std::uint32_t>(row_guides[k]);
                                          ++pos;
                                      }
                                  }
                              });

    ScoreMatrix s;
    s.values = float32_array(std::move(values));
    s.umi_counts = uint32_array(std::move(umi));
    s.indices = uint32_array(std::move(guides));
    s.indptr = uint32_array(std::move(indptr));
    s.cell_barcodes = input.covariates.cell_barcodes;
    s.guide_ids = input.guide_ids;
    s.model_params = std::move(params);
    s.model = id;
    return s;
}

}  // namespace tovrin
