#include "tovrin/models/beta.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "tovrin/json.hpp"
#include "tovrin/output/decision.hpp"
#include "tovrin/fitting/em.hpp"
#include "tovrin/fitting/ordered_sums.hpp"
#include "tovrin/parallel.hpp"
#include "tovrin/special.hpp"

namespace tovrin {
namespace {

using special::clamp;
using special::log_gamma;
using special::max_nan_loses;

constexpr double kWeightLo = 1e-6;
constexpr double kWeightHi = 0.999999;

// One batch's points, the shares of its cells with a positive share in cell order, kept as the
// distinct shares (in order of first appearance) and each point's index into them. Cells with equal
// shares have equal densities and responsibilities, so the logarithms and exponentials of an EM cycle
// are evaluated once per distinct share (far fewer than the cells: a share is a ratio of two small
// counts). Every sum is still taken point by point in cell order, looking each point's terms up: the
// results are those of a plain pass over the cells, bit for bit. (Summing per distinct share with a
// multiplicity is not the same sum: where a component collapses onto a repeated share, its shapes grow
// without bound, the log-densities are differences of huge terms, and the two orders of summation can
// disagree in sign, not just in the last bits.)
struct BatchPoints {
    std::vector<double> x, log_x, log_1mx;  // per distinct share
    std::vector<std::uint32_t> id;         // per point, in cell order
    [[nodiscard]] std::size_t distinct() const { return x.size(); }
    [[nodiscard]] double n() const { return static_cast<double>(id.size()); }
};

BatchPoints batch_points(std::span<const double> shares) {
    BatchPoints pts;
    std::unordered_map<double, std::uint32_t> seen;
    seen.reserve(shares.size());
    pts.id.reserve(shares.size());
    std::vector<std::uint64_t> count;
    for (const double x : shares) {
        const auto [at, inserted] = seen.emplace(x, static_cast<std::uint32_t>(pts.x.size()));
        if (inserted) {
            pts.x.push_back(x);
            count.push_back(0);
        }
        ++count[at->second];
        pts.id.push_back(at->second);
    }
    // The commonest shares first: the passes look a row up per point, and the rows most looked up
    // then share few cache lines. (Which row a share takes changes no sum.)
    std::vector<std::uint32_t> order(pts.x.size()), rank(pts.x.size());
    for (std::uint32_t j = 0; j < order.size(); ++j) order[j] = j;
    // Ties in first-appearance order, without a stable sort's temporary buffer.
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return count[a] != count[b] ? count[a] > count[b] : a < b; });
    std::vector<double> x(order.size());
    for (std::uint32_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = r;
        x[r] = pts.x[order[r]];
    }
    pts.x = std::move(x);
    for (std::uint32_t& j : pts.id) j = rank[j];
    pts.log_x.resize(pts.x.size());
    pts.log_1mx.resize(pts.x.size());
    for (std::size_t j = 0; j < pts.x.size(); ++j) {
        pts.log_x[j] = std::log(pts.x[j]);
        pts.log_1mx[j] = std::log(1.0 - pts.x[j]);
    }
    return pts;
}

// ln Γ(a) + ln Γ(b) − ln Γ(a + b), the log of the beta function: depends on the shapes only.
double log_beta_fn(double a, double b) { return log_gamma(a) + log_gamma(b) - log_gamma(a + b); }

// The beta log-density at a point, its normaliser taken once per iteration.
inline double log_density(double a, double b, double norm, double log_x, double log_1mx) {
    return (a - 1.0) * log_x + (b - 1.0) * log_1mx - norm;
}

// t_k of a component at share c: ln(weight) + (a − 1) ln c + (b − 1) ln(1 − c) − ln B(a, b).
double posterior_term(double weight, double a, double b, double c) {
    return std::log(weight) + (a - 1.0) * std::log(c) + (b - 1.0) * std::log(1.0 - c) - log_beta_fn(a, b);
}

double mean_of(double a, double b) { return a / (a + b); }

// The method of moments once the weighted sums are known: the weighted mean m = s / w, then the
// weighted variance v; the shapes follow, or a fixed shape for a degenerate m or v.
constexpr double kMomMinWeight = 1e-6;

std::pair<double, double> mom_shapes(double m, double v, bool use_responsibilities) {
    if (m >= 1.0 || m <= 0.0 || v <= 0.0) {
        const double scale = use_responsibilities ? 10.0 : 1.0;
        const double f = std::max(m, 0.01);
        return {scale * f, scale * (1.0 - std::min(f, 0.99))};
    }
    const double k = std::max(m * (1.0 - m) / v - 1.0, 0.1);
    return {m * k, (1.0 - m) * k};
}

// --- the two-component mixture ---------------------------------------------------------------------
//
// One EM cycle is an E-step under the start's parameters and the M-step from its responsibilities,
// as a plain pass over the points computes them: the log-likelihood Σ lse_i, the weight Σ r_i / n and
// each component's weighted moments (weights 1 − r_i for the low, r_i for the high), then the
// components ordered by mean. A model's cycle comes in three parts around the two ordered passes:
// `first` writes each distinct share's terms of the first pass (log-sum, responsibilities and weighted
// shares), `second` those of the weighted squared deviations once the means are known, `finish` makes
// the parameters from the sums.

struct Beta2Cycle {
    using Params = Beta2Params;
    static constexpr std::size_t kFirst = 5;   // lse, r, 1 − r, (1 − r)·x, r·x
    static constexpr std::size_t kSecond = 2;  // (1 − r)·(x − m_low)², r·(x − m_high)²
    static void set_weights(Params& p, double w) { p.pi = w; }

    // put(j, k, value): column k of the start's first-pass terms at distinct share j.
    template <class Put>
    static void first(const Params& p, const BatchPoints& pts, Put&& put) {
        const double log_w_low = std::log(1.0 - p.pi), log_w_high = std::log(p.pi);
        const double norm_low = log_beta_fn(p.alpha_low, p.beta_low);
        const double norm_high = log_beta_fn(p.alpha_high, p.beta_high);
        for (std::size_t j = 0; j < pts.distinct(); ++j) {
            const double t_low =
                log_w_low + log_density(p.alpha_low, p.beta_low, norm_low, pts.log_x[j], pts.log_1mx[j]);
            const double t_high =
                log_w_high + log_density(p.alpha_high, p.beta_high, norm_high, pts.log_x[j], pts.log_1mx[j]);
            const double lse = special::log_sum_exp(t_low, t_high);
            const double r = std::exp(t_high - lse);
            const double q = 1.0 - r;
            put(j, 0, lse);
            put(j, 1, r);
            put(j, 2, q);
            put(j, 3, q * pts.x[j]);
            put(j, 4, r * pts.x[j]);
        }
    }
    // get(j, k): the first-pass column k at distinct share j; put as above, for the second pass.
    template <class Get, class Put>
    static void second(const double* sums, const BatchPoints& pts, Get&& get, Put&& put) {
        const double m_low = sums[3] / sums[2], m_high = sums[4] / sums[1];
        for (std::size_t j = 0; j < pts.distinct(); ++j) {
            const double d_low = pts.x[j] - m_low, d_high = pts.x[j] - m_high;
            put(j, 0, get(j, 2) * (d_low * d_low));
            put(j, 1, get(j, 1) * (d_high * d_high));
        }
    }
    static EmStep<Params> finish(const double* first, const double* second, double n) {
        auto shapes = [](double w, double s, double v, bool flag) {
            return w < kMomMinWeight ? std::pair{1.0, 1.0} : mom_shapes(s / w, v / w, flag);
        };
        const double pi = clamp(first[1] / n, kWeightLo, kWeightHi);
        const auto [a0, b0] = shapes(first[2], first[3], second[0], false);
        const auto [a1, b1] = shapes(first[1], first[4], second[1], true);
        Params out;
        if (mean_of(a0, b0) <= mean_of(a1, b1)) {
            out = {pi, a0, b0, a1, b1};
        } else {
            // The component fitted to the high responsibilities has the lower mean: they swap roles.
            out = {1.0 - pi, a1, b1, a0, b0};
        }
        return {out, first[0]};
    }
};

// --- the three-component mixture -------------------------------------------------------------------

struct Beta3Component {
    double weight, alpha, beta;
};

// A stable order by mean: the second before the first only if strictly smaller, then the third moved
// before each neighbour strictly greater. A NaN mean compares false and keeps its place.
Beta3Params ordered_beta3(std::array<Beta3Component, 3> comp) {
    auto mean = [](const Beta3Component& c) { return mean_of(c.alpha, c.beta); };
    if (mean(comp[1]) < mean(comp[0])) std::swap(comp[0], comp[1]);
    if (mean(comp[2]) < mean(comp[1])) {
        std::swap(comp[1], comp[2]);
        if (mean(comp[1]) < mean(comp[0])) std::swap(comp[0], comp[1]);
    }
    return {comp[0].weight, comp[1].weight, comp[2].weight, comp[0].alpha, comp[0].beta,
            comp[1].alpha,  comp[1].beta,   comp[2].alpha,  comp[2].beta};
}

struct Beta3Cycle {
    using Params = Beta3Params;
    static constexpr std::size_t kFirst = 7;   // lse, r_low, r_mid, r_high, r_k·x for each k
    static constexpr std::size_t kSecond = 3;  // r_k·(x − m_k)² for each k
    static void set_weights(Params& p, double w) {
        p.w_high = w;
        p.w_low = (1.0 - w) * 0.5;
        p.w_mid = (1.0 - w) * 0.5;
    }

    template <class Put>
    static void first(const Params& p, const BatchPoints& pts, Put&& put) {
        const double lw[3] = {std::log(p.w_low), std::log(p.w_mid), std::log(p.w_high)};
        const double a[3] = {p.alpha_low, p.alpha_mid, p.alpha_high};
        const double b[3] = {p.beta_low, p.beta_mid, p.beta_high};
        double norm[3];
        for (int k = 0; k < 3; ++k) norm[k] = log_beta_fn(a[k], b[k]);
        for (std::size_t j = 0; j < pts.distinct(); ++j) {
            double t[3];
            for (int k = 0; k < 3; ++k) t[k] = lw[k] + log_density(a[k], b[k], norm[k], pts.log_x[j], pts.log_1mx[j]);
            const double m = max_nan_loses(max_nan_loses(t[0], t[1]), t[2]);
            const double lse = m + std::log(std::exp(t[2] - m) + (std::exp(t[0] - m) + std::exp(t[1] - m)));
            put(j, 0, lse);
            for (std::size_t k = 0; k < 3; ++k) {
                const double r = std::exp(t[k] - lse);
                put(j, 1 + k, r);
                put(j, 4 + k, r * pts.x[j]);
            }
        }
    }
    template <class Get, class Put>
    static void second(const double* sums, const BatchPoints& pts, Get&& get, Put&& put) {
        double mean[3];
        for (int k = 0; k < 3; ++k) mean[k] = sums[4 + k] / sums[1 + k];
        for (std::size_t j = 0; j < pts.distinct(); ++j) {
            for (std::size_t k = 0; k < 3; ++k) {
                const double d = pts.x[j] - mean[k];
                put(j, k, get(j, 1 + k) * (d * d));
            }
        }
    }
    static EmStep<Params> finish(const double* first, const double* second, double n) {
        std::array<Beta3Component, 3> comp;
        for (int k = 0; k < 3; ++k) {
            const double w = first[1 + k];
            comp[k].weight = clamp(w / n, kWeightLo, kWeightHi);
            std::tie(comp[k].alpha, comp[k].beta) =
                w < kMomMinWeight ? std::pair{1.0, 1.0} : mom_shapes(first[4 + k] / w, second[k] / w, true);
        }
        return {ordered_beta3(comp), first[0]};
    }
};

// The two passes' tables of the lock-step EM, each running start's columns side by side; reused by
// every cycle and batch.
struct LockstepScratch {
    ColumnTable first, second;
};

// Every start of the ladder, run in lock step: each cycle of the starts still running shares the two
// ordered passes over the points. Each start's cycles, its convergence test, its record and the choice
// of the best start are exactly those of running the starts one after another (em.hpp).
template <class Cycle>
EmFit<typename Cycle::Params> lockstep_multistart(const EmSchedule& schedule, const BatchPoints& pts,
                                                 LockstepScratch& s) {
    using P = typename Cycle::Params;
    struct Start {
        EmFit<P> fit;
        double prev = -std::numeric_limits<double>::infinity();
        bool running = true;
    };
    std::vector<Start> starts(schedule.starts);
    for (std::uint32_t i = 0; i < schedule.starts; ++i) {
        Cycle::set_weights(starts[i].fit.params, em_start_weight(i, schedule.starts));
        starts[i].fit.start = i;
    }
    std::vector<std::size_t> running;
    for (std::uint32_t it = 0; it < schedule.max_iters; ++it) {
        running.clear();
        for (std::size_t i = 0; i < starts.size(); ++i) {
            if (starts[i].running) running.push_back(i);
        }
        if (running.empty()) break;
        cancellation_point();
        const std::size_t d = pts.distinct();
        s.first.reset(d, running.size() * Cycle::kFirst);
        s.second.reset(d, running.size() * Cycle::kSecond);
        for (std::size_t a = 0; a < running.size(); ++a) {
            const std::size_t base = a * Cycle::kFirst;
            Cycle::first(starts[running[a]].fit.params, pts,
                         [&](std::size_t j, std::size_t k, double v) { s.first.at(j, base + k) = v; });
        }
        s.first.sum(pts.id);
        for (std::size_t a = 0; a < running.size(); ++a) {
            const std::size_t base1 = a * Cycle::kFirst, base2 = a * Cycle::kSecond;
            Cycle::second(
                s.first.sums(base1), pts, [&](std::size_t j, std::size_t k) { return s.first.at(j, base1 + k); },
                [&](std::size_t j, std::size_t k, double v) { s.second.at(j, base2 + k) = v; });
        }
        s.second.sum(pts.id);
        for (std::size_t a = 0; a < running.size(); ++a) {
            Start& st = starts[running[a]];
            EmStep<P> step =
                Cycle::finish(s.first.sums(a * Cycle::kFirst), s.second.sums(a * Cycle::kSecond), pts.n());
            st.fit.params = step.params;
            st.fit.log_likelihood = step.log_likelihood;
            st.fit.iterations = it + 1;
            if (em_converged(st.prev, st.fit.log_likelihood, schedule.tol)) {
                st.fit.converged = true;
                st.running = false;
            } else {
                st.prev = st.fit.log_likelihood;
            }
        }
    }
    EmFit<P> best = starts[0].fit;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        if (em_improves(starts[i].fit, best)) best = starts[i].fit;
    }
    return best;
}

template <class M>
Result<void> check_bounds(const M& model) {
    if (model.clamp_lo <= model.clamp_hi) return {};  // false for a NaN bound too
    return fail("the proportion bounds clamp_lo = " + json::format_number(model.clamp_lo) +
                " and clamp_hi = " + json::format_number(model.clamp_hi) +
                " define no proportion: clamp_lo must not exceed clamp_hi, and neither may be NaN");
}

// The decision of every cell with a positive share: its confidence and whether it is assigned.
struct CellDecisions {
    std::vector<float> confidence;
    std::vector<std::uint8_t> assigned;
};

// The share cut of one batch at `level`: walking the distinct shares from the largest down, the last
// share before the first whose confidence fails; none when the largest fails. The fitted posterior
// need not rise with the share (a narrow low component lets the broad high one win again at the far
// left), and a call must not go to a cell whose top guide holds less of its UMIs than an uncalled
// cell's in the same batch.
std::optional<double> share_cut(const BatchPoints& pts, const std::vector<float>& f, float level) {
    std::vector<std::uint32_t> order(pts.distinct());
    for (std::uint32_t j = 0; j < order.size(); ++j) order[j] = j;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return pts.x[a] > pts.x[b]; });
    std::optional<double> cut;
    for (const std::uint32_t j : order) {
        if (!(f[j] >= level)) break;  // a NaN never passes
        cut = pts.x[j];
    }
    return cut;
}

template <class Cycle, class M>
Result<std::vector<BatchFit<typename Cycle::Params>>> fit_and_decide(const M& model, const LoadedInput& input,
                                                                       const std::vector<CellProportion>& cells,
                                                                       CellDecisions* decisions, Pool& pool) {
    using P = typename Cycle::Params;
    if (auto ok = check_bounds(model); !ok) return fail(std::move(ok.error()));
    const auto by_batch = input.covariates.batch.cells_by_batch();
    const EmSchedule schedule{em_start_count(model.n_restarts), model.max_em_iters, static_cast<double>(model.tol)};
    if (decisions) {
        decisions->confidence.assign(cells.size(), 0.0f);
        decisions->assigned.assign(cells.size(), 0);
    }
    // The batches are independent: they are fitted in parallel, each a unit of progress, and a stop
    // request is honoured between EM cycles. Each writes the decisions of its own cells only.
    return pool.parallel_map(by_batch.size(), [&](std::size_t k) {
        BatchFit<P> fit;  // the default record for a batch without points
        std::vector<std::uint64_t> members;
        std::vector<double> shares;
        for (std::uint64_t c : by_batch[k]) {
            if (cells[c].proportion > 0.0) {
                members.push_back(c);
                shares.push_back(cells[c].proportion);
            }
        }
        fit.points = members.size();
        if (members.empty()) return fit;
        const BatchPoints pts = batch_points(shares);
        LockstepScratch scratch;
        fit.em = lockstep_multistart<Cycle>(schedule, pts, scratch);
        fit.hit_cap = schedule.max_iters > 0 && !fit.em.converged && fit.em.iterations == schedule.max_iters;
        // The confidence of each distinct share, once: the same bits as evaluating it per cell.
        std::vector<float> f(pts.distinct());
        for (std::size_t j = 0; j < f.size(); ++j) f[j] = static_cast<float>(M::posterior(fit.em.params, pts.x[j]));
        fit.share_cut = share_cut(pts, f, model.min_confidence);
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::uint32_t j = pts.id[i];
            const bool passes = f[j] >= model.min_confidence;
            const bool assigned = passes && fit.share_cut && pts.x[j] >= *fit.share_cut;
            if (passes && !assigned) ++fit.cells_dropped;
            if (decisions) {
                decisions->confidence[members[i]] = f[j];
                decisions->assigned[members[i]] = assigned ? 1 : 0;
            }
        }
        return fit;
    });
}

template <class P>
std::vector<std::pair<std::string, double>> describe_batch(const P& p) {
    if constexpr (std::is_same_v<P, Beta2Params>) {
        return {{"pi", p.pi},
                {"alpha_low", p.alpha_low},
                {"beta_low", p.beta_low},
                {"alpha_high", p.alpha_high},
                {"beta_high", p.beta_high}};
    } else {
        return {{"w_low", p.w_low},         {"w_mid", p.w_mid},           {"w_high", p.w_high},
                {"alpha_low", p.alpha_low}, {"beta_low", p.beta_low},     {"alpha_mid", p.alpha_mid},
                {"beta_mid", p.beta_mid},   {"alpha_high", p.alpha_high}, {"beta_high", p.beta_high}};
    }
}

// The record of every batch's fit, in category order.
template <class P>
std::vector<BatchRecord> batch_records(const std::vector<BatchFit<P>>& fits, const std::vector<std::string>& names) {
    std::vector<BatchRecord> out;
    for (std::size_t k = 0; k < fits.size(); ++k) {
        const BatchFit<P>& f = fits[k];
        BatchRecord d;
        d.batch = k;
        if (k < names.size()) d.name = names[k];
        d.points = f.points;
        if (f.fitted()) {
            d.status = "fitted";
            d.params = describe_batch(f.em.params);
            d.log_likelihood = f.em.log_likelihood;
            d.iterations = f.em.iterations;
            d.start = f.em.start;
            d.converged = f.em.converged;
            d.hit_cap = f.hit_cap;
            d.share_cut = f.share_cut;
            d.cells_dropped = f.cells_dropped;
        } else {
            d.status = "no points";
        }
        out.push_back(std::move(d));
    }
    return out;
}

template <class M>
Result<AssignmentResult> beta_assign(const M& model, const LoadedInput& input, const RunContext& run) {
    using Cycle = std::conditional_t<std::is_same_v<typename M::Params, Beta2Params>, Beta2Cycle, Beta3Cycle>;
    const auto cells = max_proportions(input, static_cast<double>(model.clamp_lo), static_cast<double>(model.clamp_hi));
    CellDecisions decided;
    auto fits = fit_and_decide<Cycle>(model, input, cells, &decided, run.pool);
    if (!fits) return fail(std::move(fits.error()));
    const arrow::ArrayData& guide_ids = *input.guide_ids;
    AssignmentOutputBuilder out(input.n_cells(), input.n_guides(), M::info.name);
    for (std::uint64_t i = 0; i < cells.size(); ++i) {
        const CellProportion& cell = cells[i];
        if (!decided.assigned[i] || cell.top_count < run.min_umi) {
            out.append_unassigned(0);
            continue;
        }
        out.append_assigned(guide_ids, cell.top_guide, cell.top_count, false, 1, decided.confidence[i]);
        out.assigned_pairs.emplace_back(i, cell.top_guide);
    }
    auto result = std::move(out).finish(input.covariates.cell_barcodes, false);
    if (result) result->fits.batches = batch_records(*fits, input.covariates.batch.categories);
    return result;
}

}  // namespace

std::vector<CellProportion> max_proportions(const LoadedInput& input, double clamp_lo, double clamp_hi) {
    const CountMatrix& m = input.counts;
    const auto& indptr = m.indptr();
    const auto& indices = m.indices();
    const auto& data = m.data();
    const float* totals = input.covariates.total_umi_values();
    std::vector<CellProportion> out(m.n_cells());
    for (std::uint64_t c = 0; c < m.n_cells(); ++c) {
        const double total = static_cast<double>(totals[c]);
        if (!(total > 0.0)) continue;
        double best = 0.0;
        CellProportion& cell = out[c];
        for (std::uint64_t k = indptr[c]; k < indptr[c + 1]; ++k) {
            const double share = static_cast<double>(data[k]) / total;
            if (share > best) {
                best = share;
                cell.top_guide = indices[k];
                cell.top_count = data[k];
            }
        }
        // Raised to clamp_lo, then lowered to clamp_hi.
        double p = best < clamp_lo ? clamp_lo : best;
        cell.proportion = p > clamp_hi ? clamp_hi : p;
    }
    return out;
}

std::pair<double, double> beta_mom_weighted(std::span<const double> x, std::span<const double> r,
                                            bool use_responsibilities) {
    if (x.empty()) return {1.0, 1.0};
    auto weight = [&](std::size_t i) { return use_responsibilities ? r[i] : 1.0 - r[i]; };
    double w_sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) w_sum += weight(i);
    if (w_sum < kMomMinWeight) return {1.0, 1.0};
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += weight(i) * x[i];
    const double m = s / w_sum;
    double v = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double d = x[i] - m;
        v += weight(i) * (d * d);
    }
    return mom_shapes(m, v / w_sum, use_responsibilities);
}

Beta3Params m_step_beta3(std::span<const double> x, std::span<const double> r) {
    const std::size_t n = x.size();
    std::array<Beta3Component, 3> comp;
    std::vector<double> rk(n);
    for (std::size_t k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            rk[i] = r[3 * i + k];
            sum += rk[i];
        }
        comp[k].weight = clamp(sum / static_cast<double>(n), kWeightLo, kWeightHi);
        std::tie(comp[k].alpha, comp[k].beta) = beta_mom_weighted(x, rk, true);
    }
    return ordered_beta3(comp);
}

template <>
double BetaModel<2>::posterior(const Params& p, double c) {
    const double t_low = posterior_term(1.0 - p.pi, p.alpha_low, p.beta_low, c);
    const double t_high = posterior_term(p.pi, p.alpha_high, p.beta_high, c);
    return std::exp(t_high - special::log_sum_exp(t_low, t_high));
}

template <>
double BetaModel<3>::posterior(const Params& p, double c) {
    const double t_low = posterior_term(p.w_low, p.alpha_low, p.beta_low, c);
    const double t_mid = posterior_term(p.w_mid, p.alpha_mid, p.beta_mid, c);
    const double t_high = posterior_term(p.w_high, p.alpha_high, p.beta_high, c);
    const double m = max_nan_loses(max_nan_loses(t_low, t_mid), t_high);
    const double e_low = std::exp(t_low - m), e_mid = std::exp(t_mid - m), e_high = std::exp(t_high - m);
    return e_high / (e_high + (e_low + e_mid));
}

template <unsigned K>
Result<std::vector<BatchFit<typename BetaModel<K>::Params>>> BetaModel<K>::fit_batches(
    const LoadedInput& input, const std::vector<CellProportion>& cells, Pool& pool) const {
    return fit_and_decide<std::conditional_t<K == 2, Beta2Cycle, Beta3Cycle>>(*this, input, cells, nullptr, pool);
}

template <unsigned K>
Result<AssignmentResult> BetaModel<K>::assign(const LoadedInput& input, const RunContext& run) const {
    return beta_assign(*this, input, run);
}

template struct BetaModel<2>;
template struct BetaModel<3>;

}  // namespace tovrin
