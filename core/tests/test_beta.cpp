#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "fixtures.hpp"
#include "mixture_fixtures.hpp"
#include "table_rows.hpp"
#include "tovrin/models/beta.hpp"
#include "tovrin/special.hpp"
#include "test_pool.hpp"

using namespace tovrin;
using mixture_fixtures::expect_rel;

// Reference numbers from tests/beta_reference.py (`python tests/beta_reference.py` prints them), a
// plain re-statement of the models; relative tolerances for CPython's log-gamma.

TEST(BetaModels, MaxProportions) {
    // Cell 0 {0: 3, 2: 7}; cell 1 empty; cell 2 a tie {0: 5, 1: 5}; cell 3 all on guide 1 (share 1,
    // clamped); cell 4 a stored zero only (total 0).
    auto input = fixtures::make_input(3, {{{0, 3}, {2, 7}}, {}, {{0, 5}, {1, 5}}, {{1, 12}}, {{2, 0}}});
    const auto p = max_proportions(input, static_cast<double>(1e-4f), static_cast<double>(0.9999f));
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].proportion, 0.7);
    EXPECT_EQ(p[0].top_guide, 2u);
    EXPECT_EQ(p[0].top_count, 7u);
    EXPECT_EQ(p[1].proportion, 0.0);
    EXPECT_EQ(p[2].proportion, 0.5);
    EXPECT_EQ(p[2].top_guide, 0u);  // the first of equal shares
    EXPECT_EQ(p[3].proportion, 0.9998999834060669);
    EXPECT_EQ(p[3].top_count, 12u);
    EXPECT_EQ(p[4].proportion, 0.0);
    EXPECT_EQ(p[4].top_count, 0u);
}

TEST(BetaModels, MomentFits) {
    using V = std::vector<double>;
    struct Case {
        const char* what;
        V x, r;
        bool flag;
        double a, b;
    };
    const Case cases[] = {
        {"no points", {}, {}, true, 1.0, 1.0},
        {"total weight below 1e-6", {0.2, 0.4}, {1e-7, 2e-7}, true, 1.0, 1.0},
        {"no variance, weights r", {0.3, 0.3, 0.3}, {0.5, 0.2, 0.9}, true, 3.0, 7.0},
        {"no variance, weights 1 - r", {0.3, 0.3, 0.3}, {0.5, 0.2, 0.9}, false, 0.3, 0.7},
        {"a mean below 0.01", {0.005, 0.005}, {1.0, 1.0}, true, 0.1, 9.9},
        {"ordinary, weights r", {0.1, 0.2, 0.8, 0.9, 0.95}, {0.1, 0.2, 0.7, 0.9, 0.95}, true, 1.5089593820012213,
         0.3427238208850998},
        {"ordinary, weights 1 - r", {0.1, 0.2, 0.8, 0.9, 0.95}, {0.1, 0.2, 0.7, 0.9, 0.95}, false,
         0.44508986091380637, 1.0799192242888767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [a, b] = beta_mom_weighted(c.x, c.r, c.flag);
        expect_rel(a, c.a, 1e-14);
        expect_rel(b, c.b, 1e-14);
    }
}

TEST(BetaModels, ThreeComponentOrderIsStable) {
    const std::vector<double> x = {0.1, 0.15, 0.2, 0.85, 0.9, 0.95};
    auto flat = [](const std::vector<std::array<double, 3>>& r) {
        std::vector<double> out;
        for (const auto& v : r) out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    // Components 0 and 2 have equal means (2's responsibilities are half of 0's): 0 stays first.
    std::vector<std::array<double, 3>> equal;
    for (double r : {0.4, 0.45, 0.4, 0.05, 0.1, 0.05}) equal.push_back({r, 1.0 - 1.5 * r, 0.5 * r});
    const Beta3Params p = m_step_beta3(x, flat(equal));
    expect_rel(p.w_low, 0.2416666666666667, 1e-14);
    expect_rel(p.w_mid, 0.12083333333333335, 1e-14);
    expect_rel(p.w_high, 0.6375000000000001, 1e-14);
    EXPECT_EQ(p.alpha_low, p.alpha_mid);
    expect_rel(p.alpha_high, 0.5692474574621665, 1e-14);
    // The third below both: it moves to the front.
    std::vector<std::array<double, 3>> third;
    const double r0[] = {0.05, 0.1, 0.1, 0.8, 0.9, 0.9}, r2[] = {0.9, 0.8, 0.7, 0.02, 0.01, 0.01};
    for (int i = 0; i < 6; ++i) third.push_back({r0[i], 0.5 * r0[i], r2[i]});
    const Beta3Params q = m_step_beta3(x, flat(third));
    expect_rel(q.w_low, 0.4066666666666667, 1e-14);
    expect_rel(q.w_mid, 0.47500000000000003, 1e-14);
    expect_rel(q.w_high, 0.23750000000000002, 1e-14);
    // Weights are not renormalised.
    EXPECT_NE(q.w_low + q.w_mid + q.w_high, 1.0);
    // A NaN mean keeps the components where they stand.
    std::vector<double> nan_x = {std::nan(""), 0.5};
    const Beta3Params n = m_step_beta3(nan_x, std::vector<double>{1, 0, 0, 0, 1, 0});
    EXPECT_TRUE(std::isnan(n.alpha_low));
}

TEST(BetaModels, FitsMatchTheReference) {
    // One batch of twelve proportions: four low, two middle, six high (one clamped at 0.9999).
    const std::vector<double> batch = {0.12, 0.2, 0.08, 0.25, 0.5, 0.55, 0.85, 0.9, 0.93, 0.97, 0.9998999834060669, 0.88};
    // The batch's cells are given their proportions directly, so that the fit sees exactly these points.
    Beta2Model m2;
    Beta3Model m3;
    auto input = fixtures::make_input(1, std::vector<fixtures::Row>(batch.size(), fixtures::Row{{0, 1}}));
    std::vector<CellProportion> cells;
    for (double p : batch) cells.push_back({p, 0, 1});
    const Beta2Params p2 = m2.fit_batches(input, cells, test_pool()).value()[0].em.params;
    expect_rel(p2.pi, 0.4968653362609719, 1e-9);
    expect_rel(p2.alpha_high, 24.12987302522646, 1e-9);
    expect_rel(p2.beta_low, 3.5451685801106305, 1e-9);
    expect_rel(Beta2Model::posterior(p2, 0.85), 0.9751288577588664, 1e-9);
    const Beta3Params p3 = m3.fit_batches(input, cells, test_pool()).value()[0].em.params;
    expect_rel(p3.w_mid, 0.1666215241796868, 1e-8);
    expect_rel(p3.alpha_mid, 208.9512134760828, 1e-8);
    expect_rel(Beta3Model::posterior(p3, 0.5), 1.098531214927758e-05, 1e-7);
}

TEST(BetaModels, BoundsThatDefineNoProportionAreRefused) {
    auto input = fixtures::make_input(1, {{{0, 3}}});
    for (float lo : {0.5f, std::nanf("")}) {
        const Beta2Model m{.clamp_lo = lo, .clamp_hi = 0.25f};
        auto r = m.assign(input, test_run());
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().render().find("define no proportion"), std::string::npos) << r.error().render();
    }
}

TEST(BetaModels, OneGuidePerCellAtMost) {
    auto input = fixtures::make_input(3, {{{0, 40}, {1, 2}}, {{0, 1}, {1, 30}, {2, 30}}, {}, {{2, 0}}, {{1, 3}, {2, 50}}});
    for (const auto& r : {Beta2Model{}.assign(input, test_run()).value(), Beta3Model{}.assign(input, test_run()).value()}) {
        for (std::int64_t i = 0; i < 5; ++i) {
            const auto row = table_rows::read_row(r, i);
            EXPECT_FALSE(row.multi);
            EXPECT_LE(row.detected, 1);
        }
        EXPECT_TRUE(table_rows::read_row(r, 2).unassigned);  // no counts
        EXPECT_TRUE(table_rows::read_row(r, 3).unassigned);  // a stored zero only
    }
}

// --- sums in cell order ------------------------------------------------------------------------------
//
// A plain re-statement of one batch's EM: every cycle an E-step over the points in cell order, each
// point's logarithms taken afresh, then the M-step from plain weighted sums over the points. The
// engine evaluates each distinct share once; its fits must still be these, bit for bit.

namespace {

double log_beta(double a, double b) {
    return special::log_gamma(a) + special::log_gamma(b) - special::log_gamma(a + b);
}

// ln(weight) + the beta log-density at x, its normaliser given.
double term(double log_w, double a, double b, double norm, double x) {
    return log_w + ((a - 1.0) * std::log(x) + (b - 1.0) * std::log(1.0 - x) - norm);
}

EmStep<Beta2Params> plain_cycle(const Beta2Params& p, const std::vector<double>& x) {
    std::vector<double> r(x.size());
    const double nl = log_beta(p.alpha_low, p.beta_low), nh = log_beta(p.alpha_high, p.beta_high);
    double ll = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double tl = term(std::log(1.0 - p.pi), p.alpha_low, p.beta_low, nl, x[i]);
        const double th = term(std::log(p.pi), p.alpha_high, p.beta_high, nh, x[i]);
        const double lse = special::log_sum_exp(tl, th);
        r[i] = std::exp(th - lse);
        ll += lse;
    }
    double sum = 0.0;
    for (double v : r) sum += v;
    const double pi = special::clamp(sum / static_cast<double>(x.size()), 1e-6, 0.999999);
    const auto [a0, b0] = beta_mom_weighted(x, r, false);
    const auto [a1, b1] = beta_mom_weighted(x, r, true);
    if (a0 / (a0 + b0) <= a1 / (a1 + b1)) return {{pi, a0, b0, a1, b1}, ll};
    return {{1.0 - pi, a1, b1, a0, b0}, ll};
}

EmStep<Beta3Params> plain_cycle(const Beta3Params& p, const std::vector<double>& x) {
    std::vector<double> r(3 * x.size());
    const double lw[3] = {std::log(p.w_low), std::log(p.w_mid), std::log(p.w_high)};
    const double a[3] = {p.alpha_low, p.alpha_mid, p.alpha_high}, b[3] = {p.beta_low, p.beta_mid, p.beta_high};
    double ll = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double t[3];
        for (int k = 0; k < 3; ++k) t[k] = term(lw[k], a[k], b[k], log_beta(a[k], b[k]), x[i]);
        const double m = special::max_nan_loses(special::max_nan_loses(t[0], t[1]), t[2]);
        const double lse = m + std::log(std::exp(t[2] - m) + (std::exp(t[0] - m) + std::exp(t[1] - m)));
        for (int k = 0; k < 3; ++k) r[3 * i + static_cast<std::size_t>(k)] = std::exp(t[k] - lse);
        ll += lse;
    }
    return {m_step_beta3(x, r), ll};
}

template <class P>
EmFit<P> plain_fit(const std::vector<double>& x, std::uint32_t max_iters) {
    const EmSchedule schedule{5, max_iters, static_cast<double>(1e-6f)};
    return em_multistart(
        schedule,
        [](std::uint32_t, double w) {
            P p{};
            if constexpr (std::is_same_v<P, Beta2Params>) {
                p.pi = w;
            } else {
                p.w_high = w;
                p.w_low = p.w_mid = (1.0 - w) * 0.5;
            }
            return p;
        },
        [&](const P& p) { return plain_cycle(p, x); });
}

template <class P>
void expect_same_bits(const P& a, const P& b) {
    static_assert(std::is_trivially_copyable_v<P>);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(P)), 0);
}

}  // namespace

TEST(BetaModels, SumsRunInCellOrderWhateverSharesRepeat) {
    // One batch of 25 cells with 7 distinct shares, five of them exactly 0.5 and the rest just below it
    // (10/21 … 15/31) or clamped at the top, interleaved. A component collapses onto a repeated share,
    // and its log-densities become differences of huge terms: summing per distinct share with a
    // multiplicity then gives another fit, not only other last bits.
    const double c = 0.9998999834060669;
    const std::vector<double> x = {10.0 / 21, 0.5,       11.0 / 23, 12.0 / 25, c,         13.0 / 27, 0.5,
                                   15.0 / 31, 10.0 / 21, 11.0 / 23, 0.5,       12.0 / 25, 13.0 / 27, c,
                                   15.0 / 31, 10.0 / 21, 0.5,       11.0 / 23, 12.0 / 25, 13.0 / 27, c,
                                   15.0 / 31, 0.5,       10.0 / 21, c};
    auto input = fixtures::make_input(1, std::vector<fixtures::Row>(x.size(), fixtures::Row{{0, 1}}));
    std::vector<CellProportion> cells;
    for (double p : x) cells.push_back({p, 0, 1});
    // The model's 200 cycles, and a cap of 7 that every start of this batch runs into.
    for (std::uint32_t max_iters : {200u, 7u}) {
        SCOPED_TRACE(max_iters);
        const auto f2 = Beta2Model{.max_em_iters = max_iters}.fit_batches(input, cells, test_pool()).value().at(0);
        const auto p2 = plain_fit<Beta2Params>(x, max_iters);
        expect_same_bits(f2.em.params, p2.params);
        EXPECT_EQ(f2.em.log_likelihood, p2.log_likelihood);
        EXPECT_EQ(f2.em.iterations, p2.iterations);
        EXPECT_EQ(f2.em.start, p2.start);
        EXPECT_EQ(f2.points, x.size());
        const auto f3 = Beta3Model{.max_em_iters = max_iters}.fit_batches(input, cells, test_pool()).value().at(0);
        const auto p3 = plain_fit<Beta3Params>(x, max_iters);
        expect_same_bits(f3.em.params, p3.params);
        EXPECT_EQ(f3.em.log_likelihood, p3.log_likelihood);
        EXPECT_EQ(f3.em.iterations, p3.iterations);
        EXPECT_EQ(f3.em.start, p3.start);
        // The record says whether the winning start ran into the cap.
        EXPECT_EQ(f2.hit_cap, !p2.converged && p2.iterations == max_iters);
        EXPECT_EQ(f3.hit_cap, !p3.converged && p3.iterations == max_iters);
        if (max_iters == 7) EXPECT_TRUE(f2.hit_cap && f3.hit_cap);
    }
}
