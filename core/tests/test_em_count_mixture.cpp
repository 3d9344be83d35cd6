#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "score_fixtures.hpp"
#include "tovrin/fitting/em_count_mixture.hpp"
#include "test_pool.hpp"

using namespace tovrin;
using fixtures::Row;
using score_fixtures::values_of;
using U32 = std::vector<std::uint32_t>;

namespace {

// A model whose EM is a script: it records the starts it is given and reports the log-likelihood
// -10 at every cycle. Its posterior encodes which start was kept and how many cycles it ran
// (cycles + weight), so the framework's choices can be read off the score.
struct ScriptedModel {
    static constexpr ModelInfo info{"scripted", Kind::TwoStage, ModelId{3}, "a script"};
    std::uint32_t max_em_iters = 100;
    float tol = 1e-6f;
    std::uint32_t min_nonzero = 2;
    std::uint32_t min_max_count = 2;
    std::uint32_t n_restarts = 5;
    std::vector<double>* weights = nullptr;  // starts seen, in order (single-guide tests only)
    std::vector<std::size_t>* fitted_sizes = nullptr;
    // The ordinary ladder ends degenerate (pi at its bound); the rescue ladder ends at `rescue_pi`
    // with this log-likelihood (the ordinary one is always -10).
    bool degenerate_ladder = false;
    double rescue_ll = -10.0;
    double rescue_pi = 0.5;

    static constexpr auto settings() {
        return std::tuple{Setting{"min_nonzero", &ScriptedModel::min_nonzero, Exposure::Fixed, ""},
                          Setting{"tol", &ScriptedModel::tol, Exposure::Fixed, ""}};
    }

    struct FitParams : CountMixtureParams {
        double weight = 0.0;
        int cycles = 0;
        bool robust = false;  // started by the rescue ladder
    };

    static std::vector<std::pair<std::string, double>> describe(const FitParams& p) { return {{"weight", p.weight}}; }
    std::vector<std::string> at_bound(const FitParams& p) const { return count_mixture::at_bound(p); }
    static double covariate(float total_umi) { return 2.0 * total_umi; }
    static bool excludes_cell(float total_umi) { return total_umi > 100.0f; }
    static double log_norm(double count, double covariate) { return count + 1000.0 * covariate; }

    FitParams init(std::span<const CountObservation> obs, std::size_t, double w,
                   count_mixture::Start start) const {
        if (weights) weights->push_back(w);
        if (fitted_sizes) fitted_sizes->push_back(obs.size());
        FitParams p;
        p.weight = w;
        p.robust = start == count_mixture::Start::Rescue;
        p.pi = degenerate_ladder && !p.robust ? 1e-6 : p.robust ? rescue_pi : 0.5;
        p.delta = 1.0;
        return p;
    }
    EmStep<FitParams> em_cycle(const FitParams& p, std::span<const CountObservation>, std::span<double> r) const {
        // Every start begins from zeroed responsibilities.
        for (double& x : r) {
            if (p.cycles == 0) EXPECT_EQ(x, 0.0);
            x = 1.0;
        }
        FitParams next = p;
        ++next.cycles;
        return {next, p.robust ? rescue_ll : -10.0};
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

TEST(EmCountMixture, Gates) {
    ScriptedModel m;
    struct Case {
        const char* what;
        std::vector<CountObservation> obs;
        std::uint32_t min_nonzero, min_max_count;
        FitStatus status;
    };
    const Case cases[] = {
        {"one cell is below min_nonzero 2", obs_of({7}), 2, 2, FitStatus::TooFewNonzero},
        {"all counts 1 is below min_max_count 2", obs_of({1, 1, 1}), 2, 2, FitStatus::MaxCountTooSmall},
        {"exactly at both gates", obs_of({1, 2}), 2, 2, FitStatus::Fitted},
        {"no observations", {}, 2, 2, FitStatus::TooFewNonzero},
        {"no observations even with both gates 0", {}, 0, 0, FitStatus::NoObservations},
        {"gates 0 fit a single count", obs_of({1}), 0, 0, FitStatus::Fitted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m.min_nonzero = c.min_nonzero;
        m.min_max_count = c.min_max_count;
        EXPECT_EQ(em_count::fit_guide(m, c.obs, 1).status, c.status);
    }
}

TEST(EmCountMixture, EveryStartBeginsAfresh) {
    std::vector<double> w;
    ScriptedModel m{.n_restarts = 3, .weights = &w};
    auto obs = obs_of({1, 5});
    const auto fit = em_count::fit_guide(m, obs, 1);
    EXPECT_EQ(w, (std::vector<double>{0.125, 0.25, 0.375}));
    ASSERT_TRUE(fit.fitted());
    EXPECT_EQ(fit.em.start, 0u);  // equal likelihoods keep the first start
    EXPECT_EQ(fit.em.iterations, 2u);
    EXPECT_TRUE(fit.em.converged);
}

TEST(EmCountMixture, RescueStartsOnlyForDegenerateFits) {
    auto obs = obs_of({1, 5});
    struct Case {
        const char* what;
        bool degenerate;
        double rescue_ll;
        std::size_t starts;  // ordinary plus rescue starts made
        bool rescued;
        double rescue_pi = 0.5;
    };
    // tol is 1e-6 as a float and the ordinary fit's likelihood -10: a rescue must gain more than ~1e-5.
    const Case cases[] = {
        {"a sound fit never runs the rescue ladder", false, 0.0, 3, false},
        {"a degenerate fit is replaced by a clearly better rescue", true, -9.0, 6, true},
        {"a gain just above the tolerance replaces it", true, -10.0 + 1.1e-5, 6, true},
        {"a gain within the tolerance is noise and does not", true, -10.0 + 0.9e-5, 6, false},
        {"an equal rescue does not replace it", true, -10.0, 6, false},
        {"a worse rescue does not replace it", true, -11.0, 6, false},
        {"a NaN rescue does not replace it", true, std::nan(""), 6, false},
        {"a degenerate rescue does not replace it, however much better", true, -1.0, 6, false, 1e-6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> w;
        ScriptedModel m{.n_restarts = 3, .weights = &w, .degenerate_ladder = c.degenerate, .rescue_ll = c.rescue_ll,
                        .rescue_pi = c.rescue_pi};
        const auto fit = em_count::fit_guide(m, obs, 1);
        EXPECT_EQ(w.size(), c.starts);
        EXPECT_EQ(fit.rescued, c.rescued);
        EXPECT_EQ(fit.em.params.robust, c.rescued);
        if (c.starts == 6) EXPECT_EQ(std::vector<double>(w.begin() + 3, w.end()), (std::vector<double>{0.125, 0.25, 0.375}));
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
    auto s = score_em_count_mixture(m, input, test_pool()).value();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2}));  // only g0 reached init, with its two non-zero counts
    EXPECT_EQ(values_of<std::uint32_t>(s.indptr), (U32{0, 1, 2, 2, 3}));
    EXPECT_EQ(values_of<std::uint32_t>(s.indices), (U32{0, 0, 0}));
    EXPECT_EQ(values_of<std::uint32_t>(s.umi_counts), (U32{3, 0, 5}));
    // The stored zero of the fitted guide is scored like any other count, with the one start (weight
    // 0.25) that converged at its second cycle.
    for (float v : values_of<float>(s.values)) EXPECT_EQ(v, 2.25f);
    EXPECT_EQ(s.model, ModelId{3});
    EXPECT_EQ(s.cell_barcodes, input.covariates.cell_barcodes);  // shared, not copied
    EXPECT_EQ(s.guide_ids, input.guide_ids);
    // The model's own parameters document, built from its declared settings.
    EXPECT_EQ(json::serialize(s.model_params).value(), R"({"min_nonzero":2,"tol":9.999999974752427e-7})");
    EXPECT_EQ(s.n_cells(), 4u);
    EXPECT_EQ(s.n_guides(), 5u);
}

TEST(EmCountMixture, NoCells) {
    auto input = fixtures::make_input(3, {});
    auto s = score_em_count_mixture(ScriptedModel{}, input, test_pool()).value();
    EXPECT_EQ(values_of<std::uint32_t>(s.indptr), (U32{0}));
    EXPECT_EQ(s.nnz(), 0u);
    EXPECT_EQ(s.n_cells(), 0u);
}

TEST(CountMixture, DegenerateFits) {
    struct Case {
        const char* what;
        double pi, delta;
        std::size_t n;
        bool degenerate;
    };
    const Case cases[] = {
        {"a sound fit", 0.3, 2.0, 20, false},
        {"the weight at its lower bound", 1e-6, 2.0, 5'000'000, true},
        {"the weight at its upper bound", 0.999999, 2.0, 5'000'000, true},
        {"less than one expected guide-present observation", 0.04, 2.0, 20, true},
        {"less than one expected background observation", 0.96, 2.0, 20, true},
        {"no shift between the components", 0.3, 0.05, 20, true},
        {"a shift at the smallest start", 0.3, 0.1, 20, false},
        {"NaN parameters are left alone", std::nan(""), std::nan(""), 20, false},
    };
    for (const auto& c : cases) {
        CountMixtureParams p;
        p.pi = c.pi;
        p.delta = c.delta;
        EXPECT_EQ(count_mixture::degenerate(p, c.n), c.degenerate) << c.what;
    }
}

TEST(CountMixture, RescueStartIgnoresOneOutlyingCount) {
    // Background of ones and twos, carriers at about 40, one carrier at 2,800: the ordinary shift is
    // set by the 2,800, the rescue shift by the upper decile (a carrier count) over the lower (1).
    std::vector<CountObservation> obs;
    for (double x : {1, 2, 1, 1, 3, 1, 2, 1, 1, 2, 38, 41, 45, 36, 2800}) obs.push_back({x, 0.0, 0.0, 0});
    const auto ordinary = count_mixture::log_link_init(obs, 1, 0.25, count_mixture::Start::Ordinary);
    const auto rescue = count_mixture::log_link_init(obs, 1, 0.25, count_mixture::Start::Rescue);
    EXPECT_EQ(ordinary.delta, std::log(2800.0 / 2.0));  // the upper median is 2
    EXPECT_EQ(rescue.delta, std::log(41.0 / 1.0));      // sorted positions 1 and 12 of 15: 1 and 41
    EXPECT_EQ(ordinary.beta0, std::log(2.0 / 1.0));     // exp(covariate) = 1 for every cell
    EXPECT_EQ(rescue.beta0, std::log(1.0 / 1.0));       // the lower decile of the one batch
}
