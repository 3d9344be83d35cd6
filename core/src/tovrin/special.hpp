// Special functions of the mixture fits. Each is a single, fixed computation so that the same input
// always gives the same bits, whichever thread evaluates it and however often.
#pragma once

#include <cmath>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/digamma.hpp>

namespace tovrin::special {

// ln Γ(x). lgamma_r instead of lgamma: the latter writes the global `signgam`, a data race when
// several guides are fitted at once.
inline double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

// ψ(x), the digamma function. Errors (poles, overflow) give NaN or ±∞ instead of throwing, so
// that non-finite values propagate through a fit like any other arithmetic.
inline double digamma(double x) {
    using namespace boost::math::policies;
    using Quiet = policy<domain_error<ignore_error>, pole_error<ignore_error>, overflow_error<ignore_error>,
                         evaluation_error<ignore_error>, rounding_error<ignore_error>, promote_double<false>>;
    return boost::math::digamma(x, Quiet());
}

// The larger of two values where a NaN loses to a number (the larger of two NaNs is NaN).
inline double max_nan_loses(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

// ln(e^a + e^b) as M + ln(e^(a−M) + e^(b−M)) with M the larger of a and b (a NaN loses). Non-finite
// inputs are not trapped: both −∞ or an +∞ give NaN, which the callers let propagate.
// The term of the larger input is e^0 = 1 exactly, so it is not evaluated (unless M is infinite,
// where a − M is NaN and must stay so).
inline double log_sum_exp(double a, double b) {
    const double m = max_nan_loses(a, b);
    const bool finite = std::isfinite(m);
    const double ea = finite && a == m ? 1.0 : std::exp(a - m);
    const double eb = finite && b == m ? 1.0 : std::exp(b - m);
    return m + std::log(ea + eb);
}

// v limited to [lo, hi]; a NaN stays NaN (it is neither below lo nor above hi).
inline double clamp(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

}  // namespace tovrin::special
