#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

#include "score_fixtures.hpp"
#include "tovrin/models/em_count_mixture.hpp"

using namespace tovrin;
using fixtures::Row;
using score_fixtures::values_of;
using U32 = std::vector<std::uint32_t>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model whose EM is a script: it records the starts it is given and reports, for start weight w
// and cycle t, the log-likelihood ll(w, t). Its posterior encodes which start was kept and how many
// cycles it ran (cycles + weight), so the framework's choices can be read off the score.
struct ScriptedModel {
    std::uint32_t max_em_iters = 100;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;
    std::function<double(double, int)> ll = [](double, int) { return -10.0; };
    std::vector<double>* weights = nullptr;  // starts seen, in order (single-guide tests only)
    std::vector<std::size_t>* fitted_sizes = nullptr;

    struct FitParams {
        double weight;
        int cycles;
    };

    static double covariate(float total_umi) { return 2.0 * total_umi; }
    static bool excludes_cell(float total_umi) { return total_umi > 100.0f; }
    static double log_norm(double count, double covariate) { return count + 1000.0 * covariate; }

    FitParams init(std::span<const CountObservation> obs, std::size_t, double w) const {
        if (weights) weights->push_back(w);
        if (fitted_sizes) fitted_sizes->push_back(obs.size());
        return {w, 0};
    }
    EmStep<FitParams> em_cycle(const FitParams& p, std::span<const CountObservation>, std::span<double> r) const {
        // Every start begins from zeroed responsibilities.
        for (double& x : r) {
            if (p.cycles == 0) EXPECT_EQ(x, 0.0);
            x = 1.0;
        }
        return {{p.weight, p.cycles + 1}, ll(p.weight, p.cycles)};
    }
    float posterior(double, const FitParams& p, std::uint16_t, double) const {
        return static_cast<float>(p.cycles + p.weight);
    }
};
static_assert(EmCountMixture<ScriptedModel>);

std::vector<CountObservation> obs_of(std::initializer_list<double> counts) {
    std::vector<CountObservation> out;
    for (double x : counts) out.push_back({x, 0.0, 0.0, 0});
    return out;
}

}  // namespace

TEST(EmCountMixture, StartLadder) {
    std::vector<double> w;
    ScriptedModel m{.n_restarts = 0, .weights = &w};
    auto obs = obs_of({1, 5});
    ASSERT_TRUE(em_count::fit_guide(m, obs, 1).has_value());
    EXPECT_EQ(w, (std::vector<double>{0.25}));

    w.clear();
    m.n_restarts = 5;
    (void)em_count::fit_guide(m, obs, 1);
    ASSERT_EQ(w.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(w[i], (i + 1) / 12.0);
    EXPECT_EQ(w[0], (1.0 / 6.0) * 0.5);  // ((i + 1) / (R + 1)) × 0.5, in that order
}

TEST(EmCountMixture, Gates) {
    ScriptedModel m;
    struct Case {
        const char* what;
        std::vector<CountObservation> obs;
        std::uint32_t min_nonzero, min_max_count;
        bool fitted;
    };
    const Case cases[] = {
        {"one cell is below min_nonzero 2", obs_of({7}), 2, 2, false},
        {"all counts 1 is below min_max_count 2", obs_of({1, 1, 1}), 2, 2, false},
        {"exactly at both gates", obs_of({1, 2}), 2, 2, true},
        {"no observations", {}, 2, 2, false},
        {"no observations even with both gates 0", {}, 0, 0, false},
        {"gates 0 fit a single count", obs_of({1}), 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m.min_nonzero = c.min_nonzero;
        m.min_max_count = c.min_max_count;
        EXPECT_EQ(em_count::fit_guide(m, c.obs, 1).has_value(), c.fitted);
    }
}

TEST(EmCountMixture, ConvergenceAndChoiceAmongStarts) {
    auto obs = obs_of({1, 5});
    auto fit = [&](ScriptedModel m) { return em_count::fit_guide(m, obs, 1).value(); };

    // Converges once the relative change falls below tol: -100, -50, -50.00001 stops at cycle 3.
    auto r = fit({.n_restarts = 1, .ll = [](double, int t) { return t == 0 ? -100.0 : t == 1 ? -50.0 : -50.00001; }});
    EXPECT_EQ(r.cycles, 3);
    // The relative change is taken against max(|prev|, 1): near 0 it is an absolute change.
    r = fit({.n_restarts = 1, .ll = [](double, int t) { return t * 1e-7; }});
    EXPECT_EQ(r.cycles, 2);
    // A non-finite likelihood is never a converged one: the start runs to max_em_iters.
    r = fit({.max_em_iters = 7, .n_restarts = 1, .ll = [](double, int) { return kNaN; }});
    EXPECT_EQ(r.cycles, 7);
    r = fit({.max_em_iters = 7, .n_restarts = 1, .ll = [](double, int) { return -std::numeric_limits<double>::infinity(); }});
    EXPECT_EQ(r.cycles, 7);
    // max_em_iters 0 keeps the init parameters of the first start.
    r = fit({.max_em_iters = 0, .n_restarts = 3});
    EXPECT_EQ(r.cycles, 0);
    EXPECT_EQ(r.weight, 0.125);

    // Starts with weights 1/12 .. 5/12; ll is a function of the start.
    auto by_start = [](std::vector<double> lls) {
        return [lls](double w, int) { return lls[static_cast<std::size_t>(std::lround(w * 12.0)) - 1]; };
    };
    struct Case {
        const char* what;
        std::vector<double> lls;
        int kept;  // 1-based start
    };
    const Case cases[] = {
        {"the best start", {-5, -3, -4, -9, -3.5}, 2},
        {"ties keep the earlier start", {-5, -3, -3, -3, -3}, 2},
        {"a NaN never replaces", {-5, kNaN, -6, kNaN, -7}, 1},
        {"a kept NaN is never replaced", {kNaN, -1, 0, 5, 9}, 1},
        {"the first start is kept whatever its likelihood", {-1e300, -1e301, -1e302, -1e303, -1e304}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(fit({.ll = by_start(c.lls)}).weight, c.kept / 12.0);
    }
}

TEST(EmCountMixture, ObservationsAreTheNonZeroCountsOfIncludedCells) {
    // Cell 3 has a total above 100 and is excluded by the scripted model's rule.
    auto input = fixtures::make_input(2, {{{0, 3}}, {{0, 0}, {1, 4}}, {}, {{0, 120}}, {{0, 5}, {1, 0}}});
    const auto& csc = input.counts.csc();
    std::vector<double> cov(5);
    const float* total = input.covariates.total_umi_values();
    for (int c = 0; c < 5; ++c) cov[c] = ScriptedModel::covariate(total[c]);
    auto g0 = em_count::observations<ScriptedModel>(csc, 0, cov, total, input.covariates.batch.codes);
    ASSERT_EQ(g0.size(), 2u);  // cell 0 (3) and cell 4 (5): the stored zero and the excluded cell are left out
    EXPECT_EQ(g0[0].count, 3.0);
    EXPECT_EQ(g0[0].covariate, 6.0);
    EXPECT_EQ(g0[0].log_norm, 6003.0);
    EXPECT_EQ(g0[1].count, 5.0);
    EXPECT_EQ(g0[1].covariate, 10.0);
}

TEST(EmCountMixture, ScoresEveryStoredEntryOfFittedGuidesOnly) {
    // g0: fitted (counts 3, 5 and a stored zero); g1: one non-zero cell, not fitted; g2: all counts 1,
    // not fitted; g3: no entries; g4: only stored zeros.
    auto input = fixtures::make_input(5, {
                                             {{0, 3}, {1, 4}, {2, 1}},
                                             {{0, 0}, {2, 1}, {4, 0}},
                                             {},
                                             {{0, 5}, {4, 0}},
                                         });
    std::vector<std::size_t> sizes;
    ScriptedModel m{.n_restarts = 1, .fitted_sizes = &sizes};
    json::Object params;
    params.set_uint("marker", 7);
    auto s = score_em_count_mixture(m, ModelId::Binomial, params, input).value();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2}));  // only g0 reached init, with its two non-zero counts
    EXPECT_EQ(values_of<std::uint32_t>(s.indptr), (U32{0, 1, 2, 2, 3}));
    EXPECT_EQ(values_of<std::uint32_t>(s.indices), (U32{0, 0, 0}));
    EXPECT_EQ(values_of<std::uint32_t>(s.umi_counts), (U32{3, 0, 5}));
    // The stored zero of the fitted guide is scored like any other count, with the one start (weight
    // 0.25) that converged at its second cycle.
    for (float v : values_of<float>(s.values)) EXPECT_EQ(v, 2.25f);
    EXPECT_EQ(s.model, ModelId::Binomial);
    EXPECT_EQ(s.cell_barcodes, input.covariates.cell_barcodes);  // shared, not copied
    EXPECT_EQ(s.guide_ids, input.guide_ids);
    EXPECT_EQ(json::serialize(s.model_params).value(), "{\"marker\":7}");
    EXPECT_EQ(s.n_cells(), 4u);
    EXPECT_EQ(s.n_guides(), 5u);
}

TEST(EmCountMixture, NoCells) {
    auto input = fixtures::make_input(3, {});
    auto s = score_em_count_mixture(ScriptedModel{}, ModelId::Poisson, {}, input).value();
    EXPECT_EQ(values_of<std::uint32_t>(s.indptr), (U32{0}));
    EXPECT_EQ(s.nnz(), 0u);
    EXPECT_EQ(s.n_cells(), 0u);
}
