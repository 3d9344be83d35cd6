#include "tovrin/models/beta.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "tovrin/json.hpp"
#include "tovrin/models/decision.hpp"
#include "tovrin/models/em.hpp"
#include "tovrin/parallel.hpp"
#include "tovrin/special.hpp"

namespace tovrin {
namespace {

using special::clamp;
using special::log_gamma;
using special::max_nan_loses;

constexpr double kWeightLo = 1e-6;
constexpr double kWeightHi = 0.999999;

// One batch's distinct shares in order of first appearance, each with the number of cells that have
// it and the logarithms the beta densities need. Cells with equal shares have equal responsibilities,
// so the EM passes run over the distinct shares (far fewer than the cells: a share is a ratio of two
// small counts) and weigh each by its cells; where no share repeats, the passes are the plain ones
// over the cells in cell order.
struct BatchPoints {
    std::vector<double> x, cells, log_x, log_1mx;
    double n_cells = 0.0;
};

BatchPoints batch_points(const std::vector<double>& shares) {
    BatchPoints pts;
    std::unordered_map<double, std::size_t> seen;
    seen.reserve(shares.size());
    for (const double x : shares) {
        const auto [at, inserted] = seen.emplace(x, pts.x.size());
        if (inserted) {
            pts.x.push_back(x);
            pts.cells.push_back(1.0);
        } else {
            pts.cells[at->second] += 1.0;
        }
    }
    pts.log_x.resize(pts.x.size());
    pts.log_1mx.resize(pts.x.size());
    for (std::size_t i = 0; i < pts.x.size(); ++i) {
        pts.log_x[i] = std::log(pts.x[i]);
        pts.log_1mx[i] = std::log(1.0 - pts.x[i]);
    }
    pts.n_cells = static_cast<double>(shares.size());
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

// --- the two-component mixture ---------------------------------------------------------------------

Beta2Params m_step_beta2(const BatchPoints& pts, std::span<const double> r) {
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) sum += pts.cells[i] * r[i];
    const double p = clamp(sum / pts.n_cells, kWeightLo, kWeightHi);
    const auto [a0, b0] = beta_mom_weighted(pts.x, pts.cells, r, false);
    const auto [a1, b1] = beta_mom_weighted(pts.x, pts.cells, r, true);
    Beta2Params out;
    if (mean_of(a0, b0) <= mean_of(a1, b1)) {
        out = {p, a0, b0, a1, b1};
    } else {
        // The component fitted to the high responsibilities has the lower mean: they swap roles.
        out = {1.0 - p, a1, b1, a0, b0};
    }
    return out;
}

double e_step_beta2(const Beta2Params& p, const BatchPoints& pts, std::span<double> r) {
    const double log_w_low = std::log(1.0 - p.pi), log_w_high = std::log(p.pi);
    const double norm_low = log_beta_fn(p.alpha_low, p.beta_low);
    const double norm_high = log_beta_fn(p.alpha_high, p.beta_high);
    double ll = 0.0;
    for (std::size_t i = 0; i < pts.x.size(); ++i) {
        const double t_low = log_w_low + log_density(p.alpha_low, p.beta_low, norm_low, pts.log_x[i], pts.log_1mx[i]);
        const double t_high =
            log_w_high + log_density(p.alpha_high, p.beta_high, norm_high, pts.log_x[i], pts.log_1mx[i]);
        const double lse = special::log_sum_exp(t_low, t_high);
        r[i] = std::exp(t_high - lse);
        ll += pts.cells[i] * lse;
    }
    return ll;
}

// --- the three-component mixture -------------------------------------------------------------------

double e_step_beta3(const Beta3Params& p, const BatchPoints& pts, std::span<double> r) {
    const double lw[3] = {std::log(p.w_low), std::log(p.w_mid), std::log(p.w_high)};
    const double a[3] = {p.alpha_low, p.alpha_mid, p.alpha_high};
    const double b[3] = {p.beta_low, p.beta_mid, p.beta_high};
    double norm[3];
    for (int k = 0; k < 3; ++k) norm[k] = log_beta_fn(a[k], b[k]);
    double ll = 0.0;
    for (std::size_t i = 0; i < pts.x.size(); ++i) {
        double t[3];
        for (int k = 0; k < 3; ++k) t[k] = lw[k] + log_density(a[k], b[k], norm[k], pts.log_x[i], pts.log_1mx[i]);
        const double m = max_nan_loses(max_nan_loses(t[0], t[1]), t[2]);
        const double lse = m + std::log(std::exp(t[2] - m) + (std::exp(t[0] - m) + std::exp(t[1] - m)));
        for (int k = 0; k < 3; ++k) r[3 * i + static_cast<std::size_t>(k)] = std::exp(t[k] - lse);
        ll += pts.cells[i] * lse;
    }
    return ll;
}

// --- shared: proportions, batch fits and the decision ------------------------------------------------

struct Beta2Traits {
    using Params = Beta2Params;
    static constexpr std::size_t kResponsibilities = 1;
    static void set_weights(Params& p, double w) { p.pi = w; }
    static double e_step(const Params& p, const BatchPoints& pts, std::span<double> r) { return e_step_beta2(p, pts, r); }
    static Params m_step(const BatchPoints& pts, std::span<const double> r) { return m_step_beta2(pts, r); }
};

struct Beta3Traits {
    using Params = Beta3Params;
    static constexpr std::size_t kResponsibilities = 3;
    static void set_weights(Params& p, double w) {
        p.w_high = w;
        p.w_low = (1.0 - w) * 0.5;
        p.w_mid = (1.0 - w) * 0.5;
    }
    static double e_step(const Params& p, const BatchPoints& pts, std::span<double> r) { return e_step_beta3(p, pts, r); }
    static Params m_step(const BatchPoints& pts, std::span<const double> r) {
        return m_step_beta3(pts.x, pts.cells, r, pts.n_cells);
    }
};

template <class M>
Result<void> check_bounds(const M& model) {
    if (model.clamp_lo <= model.clamp_hi) return {};  // false for a NaN bound too
    return fail("the proportion bounds clamp_lo = " + json::format_number(model.clamp_lo) +
                " and clamp_hi = " + json::format_number(model.clamp_hi) +
                " define no proportion: clamp_lo must not exceed clamp_hi, and neither may be NaN");
}

template <class Traits, class M>
Result<std::vector<typename Traits::Params>> fit_batches(const M& model, const LoadedInput& input,
                                                         const std::vector<CellProportion>& cells) {
    using P = typename Traits::Params;
    if (auto ok = check_bounds(model); !ok) return fail(std::move(ok.error()));
    const auto by_batch = input.covariates.batch.cells_by_batch();
    std::vector<P> out(by_batch.size());  // the default record for a batch without points
    const EmSchedule schedule{em_start_count(model.n_restarts), model.max_em_iters, static_cast<double>(model.tol)};
    // The batches are fitted on the calling thread, one after another; each counts as one unit of
    // progress, and a stop request is honoured between EM cycles.
    RunControl* control = current_control();
    if (control) control->total.fetch_add(by_batch.size(), std::memory_order_relaxed);
    for (std::size_t k = 0; k < by_batch.size(); ++k) {
        std::vector<double> shares;
        for (std::uint64_t c : by_batch[k]) {
            if (cells[c].proportion > 0.0) shares.push_back(cells[c].proportion);
        }
        const BatchPoints pts = batch_points(shares);
        if (pts.x.empty()) {
            if (control) control->done.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        std::vector<double> r(pts.x.size() * Traits::kResponsibilities);
        out[k] = em_multistart(
                     schedule,
                     [&](std::uint32_t, double w) {
                         std::fill(r.begin(), r.end(), 0.0);
                         P p{};
                         Traits::set_weights(p, w);
                         return p;
                     },
                     [&](const P& p) {
                         cancellation_point();
                         const double ll = Traits::e_step(p, pts, r);
                         return EmStep<P>{Traits::m_step(pts, r), ll};
                     })
                     .params;
        if (control) control->done.fetch_add(1, std::memory_order_relaxed);
    }
    return out;
}

template <class M>
Result<AssignmentResult> beta_assign(const M& model, const LoadedInput& input) {
    const auto cells = max_proportions(input, static_cast<double>(model.clamp_lo), static_cast<double>(model.clamp_hi));
    auto records = model.fit_batches(input, cells);
    if (!records) return fail(std::move(records.error()));
    const auto& codes = input.covariates.batch.codes;
    const arrow::ArrayData& guide_ids = *input.guide_ids;
    AssignmentOutputBuilder out(input.n_cells(), input.n_guides(), M::info.name);
    for (std::uint64_t i = 0; i < cells.size(); ++i) {
        const CellProportion& cell = cells[i];
        if (!(cell.proportion > 0.0)) {
            out.append_unassigned(0);
            continue;
        }
        const auto f = static_cast<float>(M::posterior((*records)[codes[i]], cell.proportion));
        if (!(f >= model.min_confidence)) {  // a NaN never passes
            out.append_unassigned(0);
            continue;
        }
        out.append_assigned(guide_ids, cell.top_guide, cell.top_count, false, 1, f);
        out.assigned_pairs.emplace_back(i, cell.top_guide);
    }
    return std::move(out).finish(input.covariates.cell_barcodes, false);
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

std::pair<double, double> beta_mom_weighted(std::span<const double> x, std::span<const double> cells,
                                            std::span<const double> r, bool use_responsibilities) {
    if (x.empty()) return {1.0, 1.0};
    auto weight = [&](std::size_t i) {
        const double w = use_responsibilities ? r[i] : 1.0 - r[i];
        return cells.empty() ? w : cells[i] * w;
    };
    double w_sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) w_sum += weight(i);
    if (w_sum < 1e-6) return {1.0, 1.0};
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += weight(i) * x[i];
    const double m = s / w_sum;
    double v = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double d = x[i] - m;
        v += weight(i) * (d * d);
    }
    v /= w_sum;
    if (m >= 1.0 || m <= 0.0 || v <= 0.0) {
        const double scale = use_responsibilities ? 10.0 : 1.0;
        const double f = std::max(m, 0.01);
        return {scale * f, scale * (1.0 - std::min(f, 0.99))};
    }
    const double k = std::max(m * (1.0 - m) / v - 1.0, 0.1);
    return {m * k, (1.0 - m) * k};
}

Beta3Params m_step_beta3(std::span<const double> x, std::span<const double> cells, std::span<const double> r,
                         double n_cells) {
    const std::size_t n = x.size();
    struct Component {
        double weight, alpha, beta;
    };
    Component comp[3];
    std::vector<double> rk(n);
    for (std::size_t k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            rk[i] = r[3 * i + k];
            sum += cells.empty() ? rk[i] : cells[i] * rk[i];
        }
        comp[k].weight = clamp(sum / n_cells, kWeightLo, kWeightHi);
        std::tie(comp[k].alpha, comp[k].beta) = beta_mom_weighted(x, cells, rk, true);
    }
    // A stable order by mean: the second before the first only if strictly smaller, then the third
    // moved before each neighbour strictly greater. A NaN mean compares false and keeps its place.
    auto mean = [](const Component& c) { return mean_of(c.alpha, c.beta); };
    if (mean(comp[1]) < mean(comp[0])) std::swap(comp[0], comp[1]);
    if (mean(comp[2]) < mean(comp[1])) {
        std::swap(comp[1], comp[2]);
        if (mean(comp[1]) < mean(comp[0])) std::swap(comp[0], comp[1]);
    }
    return {comp[0].weight, comp[1].weight, comp[2].weight, comp[0].alpha, comp[0].beta,
            comp[1].alpha,  comp[1].beta,   comp[2].alpha,  comp[2].beta};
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
Result<std::vector<typename BetaModel<K>::Params>> BetaModel<K>::fit_batches(
    const LoadedInput& input, const std::vector<CellProportion>& cells) const {
    return tovrin::fit_batches<std::conditional_t<K == 2, Beta2Traits, Beta3Traits>>(*this, input, cells);
}

template <unsigned K>
Result<AssignmentResult> BetaModel<K>::assign(const LoadedInput& input) const {
    return beta_assign(*this, input);
}

template struct BetaModel<2>;
template struct BetaModel<3>;

}  // namespace tovrin
