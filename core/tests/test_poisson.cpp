#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "mixture_fixtures.hpp"
#include "score_fixtures.hpp"
#include "tovrin/output/decision.hpp"
#include "tovrin/models/poisson.hpp"
#include "tovrin/parallel.hpp"
#include "test_pool.hpp"

using namespace tovrin;
using fixtures::Row;
using score_fixtures::values_of;
using Params = PoissonModel::FitParams;
using mixture_fixtures::expect_params;
using mixture_fixtures::expect_rel;
using mixture_fixtures::kOrdinary;

namespace {

CountObservation ob(double x, double total, std::uint16_t batch) {
    return mixture_fixtures::ob<PoissonModel>(x, std::log(total), batch);
}

// Six counts in batches 0 and 1; batch 2 has none.
std::vector<CountObservation> three_batches() {
    return {ob(1, 11, 0), ob(2, 21, 1), ob(9, 13, 0), ob(12, 15, 1), ob(1, 9, 0), ob(3, 31, 0)};
}

}  // namespace

// Reference numbers from tests/poisson_reference.py, a plain Python re-statement of the fit
// (`python tests/poisson_reference.py` prints them). Its log-gamma is CPython's, whose last bits may
// differ from the C library's, hence relative tolerances.
TEST(PoissonModel, MatchesTheIndependentReference) {
    const PoissonModel m;
    const auto obs = three_batches();

    const Params init = m.init(obs, 3, 0.25, kOrdinary);
    expect_params(init, {{0.0, 1.3862943611198906, -1.0986122886681098}, 0.25, -1.7147984280919266, 1.3862943611198906},
                  1e-15);

    std::vector<double> r(obs.size(), 0.0);
    const auto step = m.em_cycle(init, obs, r);
    expect_params(step.params,
                  {{0.0, 1.3587762951578934, -0.5101726966782811}, 0.1668474888798195, -2.3032380200817553,
                   1.9269367169759102},
                  1e-12);
    expect_rel(step.log_likelihood, -22.094458465056007, 1e-13);

    const Params fit = em_count::fit_guide(m, std::span<const CountObservation>(obs), 3).em.params;
    expect_params(fit,
                  {{0.0, 1.3776444926239615, -0.4913005432360653}, 0.16813772193624874, -2.322110173523971,
                   1.9487910797715324},
                  1e-9);
    const double want[] = {0.002141163684427738,  4.4293603292493134e-21, 0.9997428059577942,
                           1.6232880852840026e-06, 0.006939897313714027,   7.876100198700442e-07};
    for (std::size_t i = 0; i < obs.size(); ++i) {
        expect_rel(m.posterior(obs[i].count, fit, obs[i].batch, obs[i].covariate), want[i], 1e-6);
    }
}

TEST(PoissonModel, InitStartingValues) {
    const PoissonModel m;
    // Equal counts: ln(1) is below the floor, so delta starts at 0.1.
    std::vector<CountObservation> equal = {ob(4, 10, 0), ob(4, 20, 0), ob(4, 30, 0)};
    EXPECT_EQ(m.init(equal, 1, 0.1, kOrdinary).delta, 0.1);
    EXPECT_EQ(m.init(equal, 1, 0.1, kOrdinary).pi, 0.1);
    EXPECT_EQ(m.init(equal, 1, 0.1, kOrdinary).batch_effects, std::vector<double>{0.0});
    // A batch without observations starts at m_k = 1; the upper median of [1, 1, 9, 3] is 3.
    const Params p = m.init(three_batches(), 3, 0.25, kOrdinary);
    EXPECT_EQ(p.batch_effects[2], std::log(1.0 / 3.0));
    // Clamps: beta0 within ±10, batch effects within ±5.
    std::vector<CountObservation> extreme = {ob(1, 1e9, 0), ob(2e5, 1, 1), ob(3e5, 1, 1)};
    const Params q = m.init(extreme, 2, 0.25, kOrdinary);
    EXPECT_EQ(q.beta0, -10.0);
    EXPECT_EQ(q.batch_effects[1], 5.0);
}

TEST(PoissonModel, BatchWithoutObservationsMovesOnlyWithTheFirstIntercept) {
    const PoissonModel m;
    const auto obs = three_batches();
    const Params init = m.init(obs, 3, 0.25, kOrdinary);
    std::vector<double> r(obs.size(), 0.0);
    const Params next = m.em_cycle(init, obs, r).params;
    // Its intercept η_2 never takes a step, so its effect is the old η_2 over the new η_0.
    EXPECT_EQ(next.batch_effects[2], (init.beta0 + init.batch_effects[2]) - next.beta0);
    EXPECT_NE(next.beta0, init.beta0);
}

TEST(PoissonModel, OrientationFlipKeepsTheGuidePresentComponentHigher) {
    // Reference from tests/poisson_reference.py: the shift stays negative, so the cycle swaps roles.
    const PoissonModel m;
    std::vector<CountObservation> obs = {ob(2, 1, 0), ob(1, 1, 0), ob(9, 1, 0), ob(3, 1, 0), ob(12, 1, 0)};
    std::vector<double> r(obs.size(), 0.0);
    const auto step = m.em_cycle({{0.0}, 0.3, std::log(5.0), -1.5}, obs, r);
    expect_params(step.params, {{0.0}, 0.6959313830335204, 0.45897574888469084, 1.4965983280236344}, 1e-12);
    expect_rel(step.log_likelihood, -15.950543730418348, 1e-13);

    // Without Newton iterations the shift is the received one: a negative delta is flipped exactly.
    const PoissonModel no_newton{.inner_max_iters = 0};
    const Params f = no_newton.em_cycle({{0.0}, 0.3, 1.25, -0.5}, obs, r).params;
    double n_fg = 0.0;
    for (double x : r) n_fg += x;
    EXPECT_EQ(f.delta, 0.5);
    EXPECT_EQ(f.beta0, 1.25 + -0.5);
    EXPECT_EQ(f.pi, 1.0 - n_fg / 5.0);
}

TEST(PoissonModel, WithoutNewtonIterationsOnlyPiChanges) {
    const PoissonModel m{.inner_max_iters = 0};
    const auto obs = three_batches();
    const Params init = m.init(obs, 3, 0.25, kOrdinary);
    std::vector<double> r(obs.size(), 0.0);
    const Params next = m.em_cycle(init, obs, r).params;
    EXPECT_EQ(next.beta0, init.beta0);
    EXPECT_EQ(next.delta, init.delta);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(next.batch_effects[k], init.batch_effects[k]);
    EXPECT_NE(next.pi, init.pi);
}

TEST(PoissonModel, PiStaysWithinItsClamps) {
    const PoissonModel m{.inner_max_iters = 0};
    std::vector<double> r(3, 0.0);
    // Counts far above the background: every responsibility is 1.
    std::vector<CountObservation> high = {ob(150, 1, 0), ob(160, 1, 0), ob(170, 1, 0)};
    const Params all_fg = m.em_cycle({{0.0}, 0.5, 0.0, 5.0}, high, r).params;
    EXPECT_EQ(r, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(all_fg.pi, 0.999999);
    // Counts at the background with an absurd guide-present mean: every responsibility is 0.
    std::vector<CountObservation> low = {ob(1, 1, 0), ob(1, 1, 0), ob(2, 1, 0)};
    const Params all_bg = m.em_cycle({{0.0}, 0.5, 0.0, 30.0}, low, r).params;
    EXPECT_EQ(r, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(all_bg.pi, 1e-6);
}

TEST(PoissonModel, ParamsJsonAndTheRegistryDefaults) {
    EXPECT_EQ(json::serialize(params_json(PoissonModel{})).value(),
              "{\"inner_max_iters\":25,\"max_em_iters\":100,\"min_confidence\":0.800000011920929,\"min_max_count\":2,"
              "\"min_nonzero\":2,\"n_restarts\":5,\"tol\":9.999999974752427e-7}");
    EXPECT_EQ(json::serialize(params_json(PoissonModel{.min_confidence = 0.9f, .n_restarts = 0})).value(),
              "{\"inner_max_iters\":25,\"max_em_iters\":100,\"min_confidence\":0.8999999761581421,\"min_max_count\":2,"
              "\"min_nonzero\":2,\"n_restarts\":0,\"tol\":9.999999974752427e-7}");
}

namespace {

// A screen of `cells` cells: each carries guide (c % guides) with a high count and a few others at
// background, with two batches. Deterministic (a linear congruential sequence).
LoadedInput simulated(std::uint64_t cells, std::uint64_t guides) {
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    };
    std::vector<Row> rows;
    for (std::uint64_t c = 0; c < cells; ++c) {
        std::vector<std::uint32_t> dense(guides, 0);
        dense[c % guides] = 20 + next() % 40;
        for (int j = 0; j < 4; ++j) dense[next() % guides] += next() % 3;
        Row row;
        for (std::uint64_t g = 0; g < guides; ++g) {
            if (dense[g] || next() % 50 == 0) row.emplace_back(g, dense[g]);  // a few stored zeros
        }
        rows.push_back(row);
    }
    LoadedInput input = fixtures::make_input(guides, rows);
    input.covariates.batch.categories = {"a", "b"};
    for (std::uint64_t c = 0; c < cells; ++c) input.covariates.batch.codes[c] = static_cast<std::uint16_t>(c % 3 == 0);
    return input;
}

}  // namespace

TEST(PoissonModel, ScoresAreBitIdenticalForAnyThreadCount) {
    const LoadedInput input = simulated(600, 24);
    auto run = [&](std::size_t threads) {
        Pool pool(threads);
        auto s = PoissonModel{}.score(input, pool).value();
        pool.shutdown();
        return s;
    };
    const ScoreMatrix one = run(1), two = run(2), three = run(3);
    ASSERT_GT(one.nnz(), 600u);
    for (const ScoreMatrix* other : {&two, &three}) {
        ASSERT_EQ(other->nnz(), one.nnz());
        EXPECT_EQ(std::memcmp(other->values->values.data(), one.values->values.data(), one.nnz() * sizeof(float)), 0);
        EXPECT_EQ(values_of<std::uint32_t>(other->indices), values_of<std::uint32_t>(one.indices));
        EXPECT_EQ(values_of<std::uint32_t>(other->indptr), values_of<std::uint32_t>(one.indptr));
        EXPECT_EQ(values_of<std::uint32_t>(other->umi_counts), values_of<std::uint32_t>(one.umi_counts));
    }
    // Every cell's high guide is confidently present; assign is score then decide at min_confidence.
    auto table = PoissonModel{}.assign(input, test_run()).value();
    auto decided = decide_threshold(one, 0.8f).value();
    for (std::int64_t c = 0; c < 600; ++c) {
        EXPECT_EQ(score_fixtures::table_row(table, c), score_fixtures::table_row(decided, c));
        EXPECT_EQ(score_fixtures::table_row(table, c).guide, "g" + std::to_string(c % 24));
    }
}
