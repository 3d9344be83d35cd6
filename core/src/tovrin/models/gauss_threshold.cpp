// The count-threshold search of `gauss`, and why it finds the walk's count.
//
// Why ranges of counts may be skipped. With one σ for both components, the log-odds t_high − t_low of
// the high component at a point y, in exact arithmetic on the fitted record, is linear in y:
//     L(y) = ln π − ln(1 − π) + ((y − μ_low)² − (y − μ_high)²)/2σ²
//          = ln π − ln(1 − π) + (μ_high − μ_low)(2y − μ_low − μ_high)/2σ²,
// and the point y_c = log10(c + 1) grows with the count, so over a range lo … hi of counts L(y_c) lies
// between its values at the range's two ends, rising, falling or (equal means) flat. The walk passes c
// when exp(s) > level, s = t_high − lse(t_low, t_high) being its computed log-posterior. Its computed
// terms, taken at its computed point, differ in their difference from L(y_c) by at most η (their own
// rounding, and the point's rounding times the slope |μ_high − μ_low|/σ²), and its s from the exact
// log-posterior of its own terms by at most ε, so it passes no count with L(y_c) at most Λ − η, where
// Λ = logit(e^(s₀ − ε)) and s₀ is a log-posterior at or below which exp stays at or below the level.
// η and ε are a few units of rounding times the sizes of the terms, each convex or increasing in y, so
// on a range largest at its ends: both are bounded from the range's ends alone. A range whose larger
// end value of L plus η is at most Λ holds no count the walk would stop at and is skipped whole. Any
// other range is halved, the lower half first, down to a few counts, which are walked with the walk's
// own posterior and comparison. Every count the walk could stop at is thus evaluated exactly as the
// walk evaluates it, in ascending order, so the first that passes is the walk's count, whatever
// rounding does near the level.
//
// Why it is fast. The bound on a range is L at one of its ends, so the halving is a bisection for
// where L meets the level: at each depth only the range holding that meeting is looked into, and a
// falling or flat L below the level is skipped at once. Walked count by count are a few counts at the
// meeting, plus any whose L lies within the band the rounding leaves around the level, where only
// evaluating tells. In L that band is a few units of rounding of the terms, wider in two places: close
// to a level of 1, where a step of the log-posterior is 1/(1 − level) steps of the log-odds, and at a
// level of 0, where s₀ lies up to a unit below the log-posterior at which exp underflows. L moves by about
// |μ_high − μ_low|/(σ²(c + 1) ln 10) from one count to the next, so with the means apart the band
// holds a handful of counts even near 2^32 at a level of 0.5, and some tens of thousands for a level
// of 0 or within 1e-6 of 1. It is long only when L is all but flat at the level's odds (means equal to
// many digits, or σ vast, and π at the level), the walk then being decided by rounding alone over a
// long run of counts; the search stays stoppable there.
#include "tovrin/models/gauss_threshold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tovrin/fitting/threshold_search.hpp"
#include "tovrin/fitting/zero_block_mixture.hpp"

namespace tovrin {
namespace {

using Params = GaussModel::FitParams;
using threshold_search::Point;
using threshold_search::rounding;

class Search : public threshold_search::RangeSearch<Search, GaussModel> {
public:
    Search(const Params& p, double level) : RangeSearch(p, level), terms_(GaussModel::terms(p)) {
        abs_fixed_ = std::fabs(terms_.log_w_low) + std::fabs(terms_.log_w_high) +
                     2.0 * (std::fabs(kLogNormalConstant) + std::fabs(terms_.log_sigma));
        slope_ = std::fabs(p.mu_high - p.mu_low) / (p.sigma * p.sigma);
    }

    Point at(std::uint64_t c) const {
        const double y = GaussModel::point(static_cast<std::uint32_t>(c));
        const auto [t_low, t_high] = terms_(y, 0.0);
        const double z_low = (y - p_.mu_low) / p_.sigma;
        const double z_high = (y - p_.mu_high) / p_.sigma;
        const double squares = 0.5 * (z_low * z_low) + 0.5 * (z_high * z_high);
        // The terms' sizes, and the point's rounding carried into L by its slope.
        const double slack = rounding(abs_fixed_ + squares + slope_ * y + 2.0);
        return {t_high - t_low, slack, abs_fixed_ + squares + 1.0 + 2.0 * slack};
    }

    // L over the range lies between its end values: the larger, with its rounding.
    double log_odds_bound(std::uint64_t, std::uint64_t, const Point& a, const Point& b) const {
        return std::max(a.log_odds + a.slack, b.log_odds + b.slack) + rounding(std::fabs(a.log_odds) + std::fabs(b.log_odds));
    }

private:
    GaussModel::Terms terms_;
    double abs_fixed_ = 0.0;  // |ln(1 − π)| + |ln π| + 2(|K| + |ln σ|)
    double slope_ = 0.0;      // |μ_high − μ_low|/σ², L's slope in y
};

// The record the argument covers: finite, 0 < π < 1, and σ wide enough against the means that every
// term stays finite for points up to log10(2^32) < 10. The M-step gives no other record except with a
// NaN.
bool analysable(const Params& p) {
    return std::isfinite(p.mu_low) && std::isfinite(p.mu_high) && p.pi > 0.0 && p.pi < 1.0 &&
           std::isfinite(p.sigma) && p.sigma > 0.0 &&
           (std::fabs(p.mu_low) + std::fabs(p.mu_high) + 10.0) / p.sigma < 1e100;
}

}  // namespace

CountThresholdSearch search_count_threshold(const Params& p, double level, std::uint32_t max_count) {
    // A NaN parameter makes every posterior NaN, which passes no level, nor does anything pass a NaN
    // level. The walk's posterior is exp of a log-posterior it computes at or below 0, so at most 1:
    // nothing passes a level of 1 or more.
    if (max_count == 0 || std::isnan(level) || level >= 1.0 || std::isnan(p.pi) || std::isnan(p.mu_low) ||
        std::isnan(p.mu_high) || std::isnan(p.sigma)) {
        return {};
    }
    if (!analysable(p)) {
        const std::uint32_t c = walk_count_threshold<GaussModel>(p, level, 1, max_count);
        return {c, c > 0 ? c : std::uint64_t{max_count}};
    }
    Search search(p, level);
    const std::uint32_t threshold = search.run(max_count);
    return {threshold, search.posteriors()};
}

std::uint32_t GaussModel::count_threshold(const FitParams& p, double level, std::uint32_t max_count) {
    return search_count_threshold(p, level, max_count).threshold;
}

}  // namespace tovrin
