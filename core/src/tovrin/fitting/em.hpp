// The deterministic multi-start EM loop shared by every mixture model: a fixed ladder of starting
// weights, each start iterated to a relative log-likelihood tolerance, and the start with the strictly
// greatest log-likelihood kept. Models supply only how a start begins and what one cycle does.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tovrin/fit_record.hpp"
#include "tovrin/parallel.hpp"

namespace tovrin {

template <class P>
struct EmStep {
    P params;               // after the cycle's M-step
    double log_likelihood;  // of the observations under the parameters the cycle started from
};

// One finished start: its parameters and how it got there.
template <class P>
struct EmFit {
    P params;
    double log_likelihood = -std::numeric_limits<double>::infinity();
    std::uint32_t iterations = 0;  // cycles run
    bool converged = false;        // stopped by the tolerance rather than the cycle limit
    std::uint32_t start = 0;       // which start of the ladder produced it
};

struct EmSchedule {
    std::uint32_t starts;     // at least 1
    std::uint32_t max_iters;  // cycles per start, at most; 0 keeps every start's initial parameters
    double tol;               // relative change of the log-likelihood that ends a start
};

// Why a guide was or was not fitted.
enum class FitStatus : std::uint8_t {
    Fitted,
    TooFewNonzero,     // fewer non-zero cells than min_nonzero
    MaxCountTooSmall,  // its largest count below min_max_count
    NoObservations,    // nothing to fit although both gates let it through
    NoCountThreshold,  // fitted, but no count reaches the posterior that sets the guide's threshold
};

// The record of one guide's fit: how it ended and, when fitted, the winning start.
template <class P>
struct GuideFit {
    FitStatus status = FitStatus::NoObservations;
    EmFit<P> em;                     // meaningful when fitted (and with NoCountThreshold)
    bool rescued = false;            // a rescue start won (count mixtures)
    bool degenerate = false;         // the kept fit has lost a component (count mixtures)
    std::uint32_t count_threshold = 0;  // smallest count assigned (models with a count threshold)
    [[nodiscard]] bool fitted() const { return status == FitStatus::Fitted; }
};

inline const char* fit_status_text(FitStatus s) {
    switch (s) {
        case FitStatus::Fitted: return "fitted";
        case FitStatus::TooFewNonzero: return "too few non-zero cells";
        case FitStatus::MaxCountTooSmall: return "largest count too small";
        case FitStatus::NoObservations: return "no observations";
        case FitStatus::NoCountThreshold: return "no count reaches the posterior";
    }
    return "?";
}

// A parameter that a fit left at one of its limits, said for people: "sigma at its floor 0.1".
inline std::string bound_text(const char* name, const char* which, double limit) {
    char text[96];
    std::snprintf(text, sizeof text, "%s at its %s %.6g", name, which, limit);
    return text;
}

// The record of every guide's fit, in guide order; `describe(params)` names the fitted parameters,
// `at_bound(params)` those left at a limit.
template <class P, class Describe, class AtBound>
std::vector<GuideRecord> guide_records(const std::vector<GuideFit<P>>& fits, Describe&& describe, AtBound&& at_bound) {
    std::vector<GuideRecord> out;
    out.reserve(fits.size());
    for (std::size_t g = 0; g < fits.size(); ++g) {
        const GuideFit<P>& f = fits[g];
        GuideRecord d;
        d.guide = g;
        d.status = fit_status_text(f.status);
        if (f.status == FitStatus::Fitted || f.status == FitStatus::NoCountThreshold) {
            d.params = describe(f.em.params);
            d.log_likelihood = f.em.log_likelihood;
            d.iterations = f.em.iterations;
            d.start = f.em.start;
            d.converged = f.em.converged;
            d.rescued = f.rescued;
            d.degenerate = f.degenerate;
            d.at_bound = at_bound(f.em.params);
            d.count_threshold = f.count_threshold;
        }
        out.push_back(std::move(d));
    }
    return out;
}

// At least one start is always made.
inline std::uint32_t em_start_count(std::uint32_t n_restarts) { return n_restarts < 1 ? 1 : n_restarts; }

// The initial weight of start i of n: 0.5 × (i + 1) / (n + 1).
inline double em_start_weight(std::uint32_t i, std::uint32_t starts) {
    return (static_cast<double>(i) + 1.0) / (static_cast<double>(starts) + 1.0) * 0.5;
}

// Whether `candidate` replaces the fit kept so far: only with a strictly greater log-likelihood, so a
// NaN never wins and a kept NaN is never replaced, and ties keep the earlier start.
template <class P>
bool em_improves(const EmFit<P>& candidate, const EmFit<P>& kept) {
    return candidate.log_likelihood > kept.log_likelihood;
}

// The convergence test of a start: a relative change of the log-likelihood below tol, from a finite
// previous value (so a start whose likelihood is not finite runs to the cycle limit).
inline bool em_converged(double prev, double log_likelihood, double tol) {
    return std::isfinite(prev) && std::fabs(log_likelihood - prev) / std::max(std::fabs(prev), 1.0) < tol;
}

// Runs one start from `params`. The convergence test needs a finite previous log-likelihood, so a fit
// whose likelihood is not finite runs to the cycle limit.
template <class P, class Cycle>
EmFit<P> em_run(P params, const EmSchedule& schedule, Cycle&& cycle) {
    EmFit<P> fit{std::move(params)};
    double prev = -std::numeric_limits<double>::infinity();
    for (std::uint32_t it = 0; it < schedule.max_iters; ++it) {
        cancellation_point();  // a stop request reaches a long fit within one cycle
        EmStep<P> step = cycle(std::as_const(fit.params));
        fit.params = std::move(step.params);
        fit.log_likelihood = step.log_likelihood;
        fit.iterations = it + 1;
        if (em_converged(prev, fit.log_likelihood, schedule.tol)) {
            fit.converged = true;
            break;
        }
        prev = fit.log_likelihood;
    }
    return fit;
}

// Every start of the ladder: init(i, weight) gives start i's parameters (and resets whatever state
// the cycles share), cycle(params) runs one E-step and M-step. The first start is kept unless a later
// one improves on it.
template <class Init, class Cycle>
auto em_multistart(const EmSchedule& schedule, Init&& init, Cycle&& cycle) {
    using P = decltype(init(std::uint32_t{}, double{}));
    EmFit<P> best;
    for (std::uint32_t i = 0; i < schedule.starts; ++i) {
        EmFit<P> fit = em_run(init(i, em_start_weight(i, schedule.starts)), schedule, cycle);
        fit.start = i;
        if (i == 0 || em_improves(fit, best)) best = std::move(fit);
    }
    return best;
}

}  // namespace tovrin
