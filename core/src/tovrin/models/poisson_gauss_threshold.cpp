// The count-threshold search of `poisson_gauss`, and why it finds the walk's count.
//
// Why ranges of counts may be skipped. Let L(x) be the log-odds t_high − t_low of the Gaussian
// component at a count x, in exact arithmetic on the fitted record (K the normal density's constant
// as the model has it):
//     L(x) = ln π − ln(1 − π) + K − ln σ − (x − μ)²/2σ² − x ln λ + λ + lnΓ(x + 1).
// Its increment D(x) = L(x + 1) − L(x) = ln(x + 1) − ln λ − (2(x − μ) + 1)/2σ² is, over real x,
// concave (D″(x) = −1/(x + 1)²) with its peak at x = σ² − 1. So on a range lo … hi of counts every
// increment D(k), lo ≤ k < hi, lies between q = min(D(lo), D(hi − 1)) and p = D(clamp(σ² − 1, lo,
// hi − 1)), and summing increments from either end gives, for every count x of the range,
//     L(x) ≤ min(L(lo) + (hi − lo)·max(p, 0), L(hi) + (hi − lo)·max(−q, 0)).
// The walk passes x when exp(s) > level, s = t_high − lse(t_low, t_high) being its computed
// log-posterior. Its computed terms differ from the exact ones by at most η (their rounding), and its
// s from the exact log-posterior of its own terms by at most ε, so it passes no count whose L is at
// most Λ − η, where Λ = logit(e^(s₀ − ε)) and s₀ is a log-posterior at or below which exp stays at or
// below the level. η and ε are a few units of rounding times the sizes of the terms, which on a range
// are largest at its ends (each size is increasing or convex in x), so both are bounded from the
// range's ends alone. A range whose bound on L plus η is at most Λ holds no count the walk would stop
// at and is skipped whole. Any other range is halved, the lower half first, down to a few counts,
// which are walked with the walk's own posterior and comparison. Every count the walk could stop at
// is thus evaluated exactly as the walk evaluates it, in ascending order, so the first that passes is
// the walk's count, whatever rounding does near the level.
//
// Why it is fast. On a range the bound exceeds L by at most (hi − lo)·(p − q), so a range is skipped as
// soon as it is a few times narrower than its distance below the level in steps of L; as in a
// bisection, each halving keeps only the ranges next to where L meets the level, and as D is concave L
// falls, rises and falls at most once each, meeting a level at most three times. Walked count by count
// are a few counts around the first meeting, plus any counts before it whose L lies within the
// rounding band of the level (set by η and ε): there rounding alone decides and only evaluating
// tells. Such a run is long only where the peak of L just grazes the level; its length is then set by
// the band and L's curvature at the peak, under ten thousand counts for peaks near 2^32 in our
// trials, against the walk's billions.
#include "tovrin/models/poisson_gauss_threshold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tovrin/fitting/threshold_search.hpp"
#include "tovrin/fitting/zero_block_mixture.hpp"

namespace tovrin {
namespace {

using Params = PoissonGaussModel::FitParams;
using threshold_search::Point;
using threshold_search::rounding;

class Search : public threshold_search::RangeSearch<Search, PoissonGaussModel> {
public:
    Search(const Params& p, double level) : RangeSearch(p, level), terms_(PoissonGaussModel::terms(p)) {
        abs_fixed_high_ = std::fabs(terms_.log_w_high) + std::fabs(kLogNormalConstant) + std::fabs(terms_.log_sigma);
        inv_two_var_ = 1.0 / (2.0 * p.sigma * p.sigma);
        peak_ = p.sigma * p.sigma - 1.0;
    }

    Point at(std::uint64_t c) const {
        const double x = static_cast<double>(c);
        const double log_norm = PoissonGaussModel::point_constant(static_cast<std::uint32_t>(c));
        const auto [t_low, t_high] = terms_(x, log_norm);
        const double z = (x - p_.mu) / p_.sigma;
        const double z2 = z * z;
        const double poisson = x * terms_.log_lambda - terms_.lambda - log_norm;
        // The sizes of the terms of t_low and t_high; lnΓ(x + 1) ≥ 0 from x = 1 on.
        const double terms_size = std::fabs(terms_.log_w_low) + x * std::fabs(terms_.log_lambda) + terms_.lambda +
                                  log_norm + abs_fixed_high_ + z2 + 2.0;
        const double slack = rounding(terms_size);
        return {t_high - t_low, slack,
                std::fabs(terms_.log_w_low) + std::fabs(poisson) + abs_fixed_high_ + 0.5 * z2 + 1.0 + 2.0 * slack};
    }

    // The bound on L over lo … hi from the increments' bounds, summed from either end, with its
    // rounding; a single count is not bounded (it is walked).
    double log_odds_bound(std::uint64_t lo, std::uint64_t hi, const Point& a, const Point& b) const {
        if (lo == hi) return std::numeric_limits<double>::infinity();
        const double l = static_cast<double>(lo), h1 = static_cast<double>(hi - 1), w = static_cast<double>(hi - lo);
        const double t = std::clamp(peak_, l, h1);
        const double up = increment(t) + increment_slack(t);
        const double down = std::min(increment(l), increment(h1)) - std::max(increment_slack(l), increment_slack(h1));
        const double from_lo = a.log_odds + a.slack + w * std::max(up, 0.0);
        const double from_hi = b.log_odds + b.slack + w * std::max(-down, 0.0);
        return std::min(from_lo, from_hi) +
               rounding(std::fabs(a.log_odds) + std::fabs(b.log_odds) + w * (std::fabs(up) + std::fabs(down)));
    }

private:
    // D(t) as computed, and a bound on its rounding.
    double increment(double t) const {
        return std::log(t + 1.0) - terms_.log_lambda - (2.0 * (t - p_.mu) + 1.0) * inv_two_var_;
    }
    double increment_slack(double t) const {
        return rounding(std::log(t + 1.0) + std::fabs(terms_.log_lambda) +
                        (2.0 * std::fabs(t - p_.mu) + 1.0) * inv_two_var_ + 1.0);
    }

    PoissonGaussModel::Terms terms_;
    double abs_fixed_high_ = 0.0;  // |ln π| + |K| + |ln σ|
    double inv_two_var_ = 0.0;     // 1/2σ²
    double peak_ = 0.0;            // σ² − 1, where D peaks
};

// The record the argument covers: finite, 0 < π < 1, λ > 0, σ > 0. The M-step gives no other record
// except with a NaN.
bool analysable(const Params& p) {
    return std::isfinite(p.mu) && p.pi > 0.0 && p.pi < 1.0 && p.lambda > 0.0 && std::isfinite(p.lambda) &&
           p.sigma > 0.0 && std::isfinite(p.sigma);
}

}  // namespace

CountThresholdSearch search_count_threshold(const Params& p, double level, std::uint32_t max_count) {
    // A NaN parameter makes every posterior NaN, which passes no level, nor does anything pass a NaN
    // level. The walk's posterior is exp of a log-posterior it computes at or below 0, so at most 1:
    // nothing passes a level of 1 or more.
    if (max_count == 0 || std::isnan(level) || level >= 1.0 || std::isnan(p.pi) || std::isnan(p.lambda) ||
        std::isnan(p.mu) || std::isnan(p.sigma)) {
        return {};
    }
    if (!analysable(p)) {
        const std::uint32_t c = walk_count_threshold<PoissonGaussModel>(p, level, 1, max_count);
        return {c, c > 0 ? c : std::uint64_t{max_count}};
    }
    Search search(p, level);
    const std::uint32_t threshold = search.run(max_count);
    return {threshold, search.posteriors()};
}

std::uint32_t PoissonGaussModel::count_threshold(const FitParams& p, double level, std::uint32_t max_count) {
    return search_count_threshold(p, level, max_count).threshold;
}

}  // namespace tovrin
