// Scoring shared by the count-mixture models: per guide, a two-component mixture fitted by EM with
// several deterministic starts to the guide's non-zero counts; every stored count of a fitted guide
// is then scored with the posterior of the guide-present component.
//
// The framework is a template over the model: a model supplies its per-cell covariate, which cells it
// leaves out, a per-observation constant, and the three EM operations (`init`, `em_cycle`,
// `posterior`). The gates, the start ladder (em.hpp), the parallel map over guides and the assembly of
// the score matrix (score_assembly.hpp) live elsewhere once.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tovrin/data.hpp"
#include "tovrin/error.hpp"
#include "tovrin/fitting/count_mixture.hpp"
#include "tovrin/fitting/em.hpp"
#include "tovrin/output/score_assembly.hpp"
#include "tovrin/models/settings.hpp"
#include "tovrin/parallel.hpp"
#include "tovrin/score.hpp"

namespace tovrin {

// What a count-mixture model supplies. Settings are read by the framework; the operations are pure
// apart from `em_cycle` writing the responsibilities (one per observation, the posterior of the
// guide-present component under the parameters it received).
template <class M>
concept EmCountMixture =
    DeclaredModel<M> && requires(const M& m, std::span<const CountObservation> obs, std::span<double> r,
                                 const typename M::FitParams& p, float total_umi, double x, std::uint16_t batch,
                                 count_mixture::Start start) {
        typename M::FitParams;
        requires std::derived_from<typename M::FitParams, CountMixtureParams>;
        { m.max_em_iters } -> std::convertible_to<std::uint32_t>;
        { m.tol } -> std::convertible_to<float>;
        { m.min_nonzero } -> std::convertible_to<std::uint32_t>;
        { m.min_max_count } -> std::convertible_to<std::uint32_t>;
        { m.n_restarts } -> std::convertible_to<std::uint32_t>;
        // The per-cell covariate, computed once per run from the cell's total count.
        { M::covariate(total_umi) } -> std::same_as<double>;
        // The parameters a fit left at a limit, for the fit records.
        { m.at_bound(p) } -> std::same_as<std::vector<std::string>>;
        // Cells whose counts take no part in the fits (they are still scored).
        { M::excludes_cell(total_umi) } -> std::same_as<bool>;
        // The part of an observation's log-probability that depends on neither the parameters nor the
        // component; computed once per observation instead of once per cycle.
        { M::log_norm(x, x) } -> std::same_as<double>;
        { m.init(obs, std::size_t{}, x, start) } -> std::same_as<typename M::FitParams>;
        { m.em_cycle(p, obs, r) } -> std::same_as<EmStep<typename M::FitParams>>;
        { m.posterior(x, p, batch, x) } -> std::same_as<float>;
        // The fitted parameters by name, for diagnostics.
        M::describe(p);
    };

// The settings every count mixture declares, in field order: the ones before the model's own
// (min_confidence to min_max_count) and n_restarts, which comes last.
// `inner_meaning` says how many inner iterations an M-step makes.
template <class M>
constexpr auto count_mixture_leading_settings(std::string_view inner_meaning = "Newton iterations per M-step, at most") {
    return std::tuple{
        Setting{"min_confidence", &M::min_confidence, Exposure::Caller, "threshold of the decision stage"},
        Setting{"max_em_iters", &M::max_em_iters, Exposure::Fixed, "EM cycles per start, at most"},
        Setting{"inner_max_iters", &M::inner_max_iters, Exposure::Fixed, inner_meaning},
        Setting{"tol", &M::tol, Exposure::Fixed, "relative log-likelihood change that ends a start"},
        Setting{"min_nonzero", &M::min_nonzero, Exposure::Fixed, "fewest non-zero cells of a fitted guide"},
        Setting{"min_max_count", &M::min_max_count, Exposure::Fixed, "smallest largest count of a fitted guide"},
    };
}

template <class M>
constexpr auto count_mixture_trailing_settings() {
    return std::tuple{Setting{"n_restarts", &M::n_restarts, Exposure::Fixed, "EM starts per guide (at least one)"}};
}

namespace em_count {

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

// Fits one guide: the gates, then every start of the ladder.
template <EmCountMixture M>
GuideFit<typename M::FitParams> fit_guide(const M& model, std::span<const CountObservation> obs,
                                          std::size_t n_batches) {
    using P = typename M::FitParams;
    GuideFit<P> out;
    double largest = 0.0;
    for (const auto& o : obs) largest = std::max(largest, o.count);
    if (obs.size() < static_cast<std::uint64_t>(model.min_nonzero)) {
        out.status = FitStatus::TooFewNonzero;
        return out;
    }
    if (largest < static_cast<double>(model.min_max_count)) {
        out.status = FitStatus::MaxCountTooSmall;
        return out;
    }
    // Possible only when both gates are 0: without counts there are no starting values to take.
    if (obs.empty()) return out;

    const EmSchedule schedule{em_start_count(model.n_restarts), model.max_em_iters, static_cast<double>(model.tol)};
    std::vector<double> r(obs.size());  // reused by every start
    // A model may prepare what all of a guide's cycles share (for example its distinct counts) once.
    auto prepared = [&] {
        if constexpr (requires { model.prepare(obs); }) {
            return model.prepare(obs);
        } else {
            return 0;
        }
    }();
    auto cycle = [&](const P& p) {
        if constexpr (requires { model.prepare(obs); }) {
            return model.em_cycle(p, obs, r, prepared);
        } else {
            return model.em_cycle(p, obs, r);
        }
    };
    auto ladder = [&](count_mixture::Start start) {
        return em_multistart(
            schedule,
            [&](std::uint32_t, double w) {
                std::fill(r.begin(), r.end(), 0.0);
                return model.init(obs, n_batches, w, start);
            },
            cycle);
    };
    out.em = ladder(count_mixture::Start::Ordinary);
    // The ordinary starts can all end with a component lost: one outlying count sets the starting
    // shift above every other count (each start then ends with the guide-present weight at its bound),
    // or carriers that make up most of the guide's counts start the background at their own level.
    // The guide would then be assigned to no cell however plainly it is present. Only then, a second
    // ladder starts from values no single cell can drag away. Its fit replaces the ordinary one only
    // when it is sound itself and wins clearly: by more than the EM's own stopping tolerance, relative
    // to the ordinary likelihood. A smaller gain is rounding noise between two degenerate fits (an
    // absent guide's ambient counts have no second component to find), and taking it would call the
    // guide in every cell that holds a count of it. A fit that is not degenerate is exactly the fit
    // of the ordinary ladder.
    if (schedule.max_iters > 0 && count_mixture::degenerate(out.em.params, obs.size())) {
        EmFit<P> rescue = ladder(count_mixture::Start::Rescue);
        if (!count_mixture::degenerate(rescue.params, obs.size()) &&
            rescue.log_likelihood - out.em.log_likelihood > schedule.tol * std::fabs(out.em.log_likelihood)) {
            out.em = std::move(rescue);
            out.rescued = true;
        }
    }
    out.degenerate = count_mixture::degenerate(out.em.params, obs.size());
    out.status = FitStatus::Fitted;
    return out;
}

}  // namespace em_count

// Every guide's fit, in guide order, computed in parallel on `pool`.
template <EmCountMixture M>
std::vector<GuideFit<typename M::FitParams>> fit_em_count_mixture(const M& model, const LoadedInput& input,
                                                                  const std::vector<double>& covariate, Pool& pool) {
    const std::vector<std::uint16_t>& codes = input.covariates.batch.codes;
    const std::size_t n_batches = input.covariates.batch.categories.size();
    if (codes.size() != input.n_cells()) throw InternalError("batch codes do not cover every cell");
    for (std::uint16_t b : codes) {
        if (b >= n_batches) throw InternalError("batch code " + std::to_string(b) + " beyond the batch categories");
    }
    const float* total_umi = input.covariates.total_umi_values();
    const CscCopy& csc = input.counts.csc();  // built before the workers start
    return pool.parallel_map(input.n_guides(), [&](std::size_t g) {
        const auto obs = em_count::observations<M>(csc, g, covariate, total_umi, codes);
        return em_count::fit_guide(model, std::span<const CountObservation>(obs), n_batches);
    });
}

// The per-cell covariate of every cell, computed once per run.
template <EmCountMixture M>
std::vector<double> em_count_covariates(const LoadedInput& input) {
    const float* total_umi = input.covariates.total_umi_values();
    std::vector<double> covariate(input.n_cells());
    for (std::uint64_t c = 0; c < covariate.size(); ++c) covariate[c] = M::covariate(total_umi[c]);
    return covariate;
}

// The scoring stage of a count-mixture model: its parameters document, the per-guide fits, then the
// posterior of every stored count of a fitted guide.
template <EmCountMixture M>
Result<ScoreMatrix> score_em_count_mixture(const M& model, const LoadedInput& input, Pool& pool) {
    static_assert(M::info.id.has_value(), "a scoring model needs a model identifier");
    json::Object params = params_json(model);
    const std::vector<double> covariate = em_count_covariates<M>(input);
    const auto fits = fit_em_count_mixture(model, input, covariate, pool);
    const std::vector<std::uint16_t>& codes = input.covariates.batch.codes;
    auto scores = assemble_scores(
        input, pool, *M::info.id, std::move(params), [&](std::uint64_t g) { return fits[g].fitted(); },
        [&](std::uint64_t cell, std::uint64_t g, std::uint32_t x) {
            return model.posterior(static_cast<double>(x), fits[g].em.params, codes[cell], covariate[cell]);
        });
    if (scores) {
        scores->fits.guides = guide_records(fits, [](const typename M::FitParams& p) { return M::describe(p); },
                                            [&](const typename M::FitParams& p) { return model.at_bound(p); });
    }
    return scores;
}

}  // namespace tovrin
