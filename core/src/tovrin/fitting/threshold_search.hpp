// What the count-threshold searches of the zero-block models share. Both find the count the walk
// (walk_count_threshold) stops at without evaluating every count: a range of counts is skipped whole
// when a bound on the exact log-odds L of the guide-present component over it, plus the rounding the
// walk's own arithmetic can add, stays at or below the log-odds Λ at which the walk's posterior could
// first exceed the level; any other range is halved, the lower half first, down to a few counts that
// are walked with the walk's own posterior and comparison. So every count the walk could stop at is
// evaluated exactly as the walk evaluates it, in ascending order, and the first that passes is the
// walk's count. Each model supplies how one count looks (`at`) and the bound on L over a range
// (`log_odds_bound`), with the argument for them in its own search.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tovrin/parallel.hpp"

namespace tovrin::threshold_search {

// A bound on the rounding of a computation whose terms add up to `size` in magnitude: a dozen
// roundings, and the library's log, log10, exp and lgamma within a few units in the last place each,
// stay well under 64 units of 2^-53 times the size. Being generous costs only a few more counts
// walked near the level; the bounds' own rounding is far inside that slack.
inline double rounding(double size) { return 64.0 * 0x1p-53 * size; }

// Ranges of at most this many counts are walked.
inline constexpr std::uint64_t kWalkedRange = 16;

// One count as the bounds see it.
struct Point {
    double log_odds;  // the walk's own t_high − t_low
    double slack;     // η: a bound on its distance from the exact log-odds L
    double size;      // a bound on |t_low| + |t_high| as computed, plus 1
};

// s₀: a log-posterior at or below which the walk's exp stays at or below `level`. exp(s) ≤ (1 + 2u) e^s,
// so s ≤ ln(level) − a few units keeps exp(s) at or below a normal level; for a level of 0 or below
// 2^-1000 (where exp's rounding is no longer relative), exp(s) is 0 for s ≤ −746, e^−746 being less
// than half the least subnormal. Always below 0.
inline double log_excluded(double level) {
    if (level >= 0x1p-1000) {
        const double log_level = std::log(level);
        return log_level - rounding(std::fabs(log_level) + 1.0);
    }
    if (level >= 0.0) return -746.0;
    return -std::numeric_limits<double>::infinity();  // every posterior passes
}

// The halving of ranges, over a model's Derived::at(c) -> Point and
// Derived::log_odds_bound(lo, hi, a, b) -> a bound on L over lo … hi, its own rounding included, or
// +infinity for a range the model does not bound. Model::count_posterior(params, c) is the walk's.
template <class Derived, class Model>
class RangeSearch {
public:
    using Params = typename Model::FitParams;

    RangeSearch(const Params& p, double level) : p_(p), level_(level), log_excluded_(log_excluded(level)) {}

    std::uint32_t run(std::uint32_t max_count) {
        const std::uint64_t hi = max_count;
        return static_cast<std::uint32_t>(range(1, hi, self().at(1), self().at(hi)));
    }

    [[nodiscard]] std::uint64_t posteriors() const { return posteriors_; }

protected:
    const Params& p_;

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }

    // Whether the walk could pass a count of the range whose end points are a and b: the bound on L
    // plus η against Λ.
    bool may_pass(std::uint64_t lo, std::uint64_t hi, const Point& a, const Point& b) const {
        const double bound = self().log_odds_bound(lo, hi, a, b);
        const double slack = std::max(a.slack, b.slack);
        // ε: the walk's log-sum-exp, subtraction and exp round within a few units of its terms' size.
        const double v = log_excluded_ - rounding(a.size + b.size);
        // s(L) = −ln(1 + e^−L) ≤ v  ⇔  L ≤ v − ln(1 − e^v).
        double limit = v - std::log(-std::expm1(v));
        limit -= rounding(std::fabs(limit) + 1.0);
        return !(bound + slack <= limit);
    }

    // The first count of lo … hi the walk passes, or 0; a and b are the points at lo and hi.
    std::uint64_t range(std::uint64_t lo, std::uint64_t hi, const Point& a, const Point& b) {
        stoppable();
        if (!may_pass(lo, hi, a, b)) return 0;
        if (hi - lo < kWalkedRange) {
            for (std::uint64_t c = lo; c <= hi; ++c) {
                stoppable();
                ++posteriors_;
                if (Model::count_posterior(p_, static_cast<std::uint32_t>(c)) > level_) return c;
            }
            return 0;
        }
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const Point m = self().at(mid);
        if (const std::uint64_t c = range(lo, mid, a, m)) return c;
        return range(mid + 1, hi, self().at(mid + 1), b);
    }

    // A long run of counts within the rounding band is walked one by one: it stays stoppable, at one
    // check per 65536 steps.
    void stoppable() {
        if ((++steps_ & 0xFFFF) == 0) cancellation_point();
    }

    double level_;
    double log_excluded_;  // s₀
    std::uint64_t posteriors_ = 0;
    std::uint64_t steps_ = 0;
};

}  // namespace tovrin::threshold_search
