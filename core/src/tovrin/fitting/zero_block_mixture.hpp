// The per-guide fit shared by the Gaussian-family models (`gauss`, `poisson_gauss`): a two-component
// mixture on a guide's non-zero counts, with the guide's zero cells entering every E-step as one block
// (evaluated once however many they are), started from the guide's 90 % point, fitted by the
// multi-start EM loop, and ended by the search for the guide's count threshold (the model's own).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tovrin/data.hpp"
#include "tovrin/fitting/em.hpp"
#include "tovrin/parallel.hpp"
#include "tovrin/special.hpp"

namespace tovrin {

// ln of the standard normal density's constant, −½ ln 2π.
inline constexpr double kLogNormalConstant = -0.9189385332046727;

// A guide's column as these models see it: its non-zero counts as data points (in ascending cell
// order) with the model's constant term of each (computed once per guide, not per iteration), the
// number of cells without a stored entry (the zero block; a stored 0 is in neither), and its largest
// stored count.
struct ZeroBlockColumn {
    std::vector<double> points;
    std::vector<double> constants;
    std::uint64_t n_zero = 0;
    std::uint32_t max_count = 0;
};

template <class M>
ZeroBlockColumn zero_block_column(const CscCopy& csc, std::uint64_t g, std::uint64_t n_cells) {
    ZeroBlockColumn col;
    const std::uint64_t begin = csc.indptr[g], end = csc.indptr[g + 1];
    col.points.reserve(end - begin);
    col.constants.reserve(end - begin);
    for (std::uint64_t k = begin; k < end; ++k) {
        const std::uint32_t x = csc.data[k];
        col.max_count = std::max(col.max_count, x);
        if (x == 0) continue;
        col.points.push_back(M::point(x));
        col.constants.push_back(M::point_constant(x));
    }
    col.n_zero = n_cells - (end - begin);
    return col;
}

// The E-step of a two-component mixture with a zero block: for each point, terms(x, constant) =
// (t_low, t_high), the log-weight plus log-density of each component; r_i = exp(t_high − lse). The
// zero block's terms are evaluated once, after the points, giving r0; the log-likelihood gains
// n_zero × lse(0).
template <class Terms>
double zero_block_e_step(const ZeroBlockColumn& col, double zero_constant, std::span<double> resp, double& r0,
                         Terms&& terms) {
    double ll = 0.0;
    for (std::size_t i = 0; i < col.points.size(); ++i) {
        const auto [t_low, t_high] = terms(col.points[i], col.constants[i]);
        const double lse = special::log_sum_exp(t_low, t_high);
        resp[i] = std::exp(t_high - lse);
        ll += lse;
    }
    const std::uint64_t n_zero = col.n_zero;
    const auto [t_low, t_high] = terms(0.0, zero_constant);
    const double lse = special::log_sum_exp(t_low, t_high);
    r0 = std::exp(t_high - lse);
    ll += static_cast<double>(n_zero) * lse;
    return ll;
}

// N = Σ r_i + r0 × n_zero: the expected number of high-component points, the zero block's included.
inline double high_component_weight(std::span<const double> r, std::uint64_t n_zero, double r0) {
    double big_n = 0.0;
    for (double v : r) big_n += v;
    return big_n + r0 * static_cast<double>(n_zero);
}

// The largest point, floored at 0 (0 without points): the high mean when the high weight vanishes.
inline double largest_point(std::span<const double> x) {
    double out = 0.0;
    for (double v : x) out = std::max(out, v);
    return out;
}

// The high component's mean: the points weighted by their responsibilities over N (the zero block
// adds nothing to the sum), or the largest point when N vanishes.
inline double high_component_mean(std::span<const double> x, std::span<const double> r, double big_n) {
    if (!(big_n > 1e-6)) return largest_point(x);
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += r[i] * x[i];
    return s / big_n;
}

// The count threshold by walking: the first count c = first … last whose posterior is strictly above
// level, or 0. Its cost grows with `last`; a model whose posterior allows it searches instead.
template <class M>
std::uint32_t walk_count_threshold(const typename M::FitParams& p, double level, std::uint64_t first,
                                   std::uint64_t last) {
    for (std::uint64_t c = first; c <= last; ++c) {
        // A count in the billions makes this a long walk: it stays stoppable.
        if ((c & 0xFFFFF) == 0) cancellation_point();
        if (M::count_posterior(p, static_cast<std::uint32_t>(c)) > level) return static_cast<std::uint32_t>(c);
    }
    return 0;
}

// What a model's own search for the count threshold returns.
struct CountThresholdSearch {
    std::uint32_t threshold = 0;  // 0 when no count of 1 … max_count passes
    std::uint64_t posteriors = 0;  // posteriors evaluated on the way: what the search costs
};

// What a zero-block model supplies: its settings; `point(count)`, the data point of a count, and
// `point_constant(count)`, the part of its log-density that depends on no parameter; `m_step`
// (points, responsibilities of the high component, n_zero, r0) -> FitParams (with a weight `pi`);
// The mixture weight at the clamp of the M-step, for the fit records.
inline constexpr double kWeightFloor = 1e-6;
inline constexpr double kWeightCeiling = 0.999999;
inline std::vector<std::string> weight_at_bound(double pi) {
    std::vector<std::string> out;
    if (pi <= kWeightFloor) out.push_back(bound_text("pi", "floor", kWeightFloor));
    if (pi >= kWeightCeiling) out.push_back(bound_text("pi", "ceiling", kWeightCeiling));
    return out;
}

// `terms(params)` -> a callable giving the E-step's (t_low, t_high) at (point, constant); and
// `count_posterior(params, c)`, the posterior of the high component at count c; and
// `count_threshold(params, level, max_count)`, the first count c = 1 … max_count whose
// count_posterior is strictly above level (0 when there is none) — `walk_count_threshold` above, or a
// search of the model's own that gives the same count.
template <class M>
concept ZeroBlockMixture = requires(const M& m, std::span<const double> x, const typename M::FitParams& p) {
    typename M::FitParams;
    { M::point(std::uint32_t{}) } -> std::same_as<double>;
    { M::point_constant(std::uint32_t{}) } -> std::same_as<double>;
    { M::m_step(x, x, std::uint64_t{}, double{}) } -> std::same_as<typename M::FitParams>;
    { M::count_posterior(p, std::uint32_t{}) } -> std::same_as<double>;
    { M::count_threshold(p, double{}, std::uint32_t{}) } -> std::same_as<std::uint32_t>;
    M::terms(p)(double{}, double{});
    M::describe(p);
    { M::at_bound(p) } -> std::same_as<std::vector<std::string>>;
    { p.pi } -> std::convertible_to<double>;
};

// Fits one guide: the gates, the start from the 90 % point, every start of the ladder, then the count
// threshold: the first count c = 1 … max_count whose posterior is strictly above min_confidence.
template <ZeroBlockMixture M>
GuideFit<typename M::FitParams> fit_zero_block_guide(const M& model, const ZeroBlockColumn& col) {
    using P = typename M::FitParams;
    GuideFit<P> out;
    const std::span<const double> points(col.points);
    const std::size_t n = points.size();
    if (n < static_cast<std::uint64_t>(model.min_nonzero)) {
        out.status = FitStatus::TooFewNonzero;
        return out;
    }
    if (col.max_count < model.min_max_count) {
        out.status = FitStatus::MaxCountTooSmall;
        return out;
    }
    // Possible only when both gates are 0: without points there is no 90 % point to start from.
    if (n == 0) return out;

    std::vector<double> sorted(points.begin(), points.end());
    std::sort(sorted.begin(), sorted.end());
    const auto at = std::min<std::size_t>(n - 1, static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n))));
    const double q = sorted[at];
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = points[i] >= q ? 1.0 : 0.0;
    const P initial = M::m_step(points, r, col.n_zero, 0.0);

    const EmSchedule schedule{em_start_count(model.n_restarts), model.max_em_iters, static_cast<double>(model.tol)};
    double r0 = 0.0;
    const double zero_constant = M::point_constant(0);
    out.em = em_multistart(
        schedule,
        [&](std::uint32_t, double w) {
            std::fill(r.begin(), r.end(), 0.0);
            r0 = 0.0;
            P p = initial;
            p.pi = w;
            return p;
        },
        [&](const P& p) {
            const double ll = zero_block_e_step(col, zero_constant, r, r0, M::terms(p));
            return EmStep<P>{M::m_step(points, r, col.n_zero, r0), ll};
        });

    out.count_threshold = M::count_threshold(out.em.params, static_cast<double>(model.min_confidence), col.max_count);
    out.status = out.count_threshold > 0 ? FitStatus::Fitted : FitStatus::NoCountThreshold;
    return out;
}

// Every guide's fit, in guide order, in parallel on `pool`.
template <ZeroBlockMixture M>
std::vector<GuideFit<typename M::FitParams>> fit_zero_block_mixture(const M& model, const LoadedInput& input, Pool& pool) {
    const CscCopy& csc = input.counts.csc();  // built before the workers start
    const std::uint64_t n_cells = input.n_cells();
    return pool.parallel_map(input.n_guides(), [&](std::size_t g) {
        return fit_zero_block_guide(model, zero_block_column<M>(csc, g, n_cells));
    });
}

// The records of those fits, for the model's result.
template <ZeroBlockMixture M>
std::vector<GuideRecord> zero_block_records(const std::vector<GuideFit<typename M::FitParams>>& fits) {
    return guide_records(fits, [](const typename M::FitParams& p) { return M::describe(p); },
                         [](const typename M::FitParams& p) { return M::at_bound(p); });
}

}  // namespace tovrin
