/*
 * Checks the binomial count mixture, whose observations are a count out of a cell's total, against
 * reference numbers for its starting parameters, one EM cycle, the full fit and each observation's
 * posterior. Further tests pin down the corners of init: a full share clamped before its logit, a
 * batch with no trials, and intercepts held within ±5. Others check the logistic at extreme
 * arguments, and a cycle started with a negative shift that comes back with delta of at least
 * zero. Expected parameters are written in the order batch effects, pi, beta0, delta.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mixture_fixtures.hpp"
#include "tovrin/models/binomial.hpp"

using namespace tovrin;
using mixture_fixtures::expect_params;
using mixture_fixtures::expect_rel;
using mixture_fixtures::kOrdinary;
using Params = BinomialModel::FitParams;

namespace {

// The fixture's observation builder with the model fixed to BinomialModel; the second argument is
// the number of trials.
CountObservation ob(double x, double trials, std::uint16_t batch) {
    return mixture_fixtures::ob<BinomialModel>(x, trials, batch);
}

// The six counts of the Poisson tests out of their cells' totals; batch 2 has none.
std::vector<CountObservation> three_batches() {
    // Batch 0 gets four observations and batch 1 two; with three batches passed to init, batch 2
    // has none.
    return {ob(1, 10, 0), ob(2, 20, 1), ob(9, 12, 0), ob(12, 14, 1), ob(1, 8, 0), ob(3, 30, 0)};
}

// Log-odds; a share of exactly 1 would give infinity, so the expectations below use
// logit(0.999999).
double logit(double p) { return std::log(p / (1.0 - p)); }

}  // namespace

// Reference numbers from tests/binomial_reference.py (`python tests/binomial_reference.py` prints
// them), a plain re-statement of the model; relative tolerances for CPython's log-gamma.
TEST(BinomialModel, MatchesTheIndependentReference) {
    const BinomialModel m;
    const auto obs = three_batches();

    // Starting weight 0.25 comes back as pi unchanged, and batch 0's effect is 0 in every
    // expectation here.
    const Params init = m.init(obs, 3, 0.25, kOrdinary);
    expect_params(init, {{0.0, 0.8329091229351038, -3.4055357832607536}, 0.25, -1.1895840668738362, 2.460894824741354},
                  1e-14);

    // One responsibility per observation, written by em_cycle.
    std::vector<double> r(obs.size(), 0.0);
    const auto step = m.em_cycle(init, obs, r);
    expect_params(step.params,
                  {{0.0, 0.2875846433500575, -2.3550269460509567}, 0.3315861622343859, -2.240092904083633,
                   3.5258166052482114},
                  1e-11);
    expect_rel(step.log_likelihood, -18.6974133164156, 1e-13);

    // The complete EM over the three batches with m's default settings; its tolerance is looser
    // than that of the single cycle above.
    const Params fit = em_count::fit_guide(m, std::span<const CountObservation>(obs), 3).em.params;
    expect_params(fit,
                  {{0.0, 0.26820581060421955, -2.3452213355221034}, 0.33336408315355204, -2.2498985146124864,
                   3.545821350326531},
                  1e-9);
    // In three_batches order: 9 of 12 and 12 of 14 score near 1, and the low shares score near 0.
    const double want[] = {9.89883210422704e-06, 4.614942542696676e-12, 0.9999991655349731,
                           1.0,                  0.0001754633995005861, 3.8788645621737165e-15};
    for (std::size_t i = 0; i < obs.size(); ++i) {
        expect_rel(m.posterior(obs[i].count, fit, obs[i].batch, obs[i].covariate), want[i], 1e-6);
    }
}

TEST(BinomialModel, InitCorners) {
    const BinomialModel m;
    // A share of 100 % (7 of 7) is clamped to 0.999999 before its logit; batch 2 has no trials and
    // starts from the rate 0.01.
    const std::vector<CountObservation> full = {ob(1, 40, 0), ob(7, 7, 0), ob(2, 50, 1)};
    const Params p = m.init(full, 3, 0.25, kOrdinary);
    expect_params(p, {{0.0, -1.5939337258981348, -3.0109997456847792}, 0.25, -1.5841201044498106, 14.412642085255374},
                  1e-14);
    // A batch without trials starts at logit(0.01) minus the intercept, held to [-5, 5]: about
    // -4.595 - (-1.584) = -3.011.
    EXPECT_EQ(p.batch_effects[2], std::max(-5.0, std::min(5.0, logit(0.01) - p.beta0)));
    const double f_mean = (1.0 / 40.0 + 1.0 + 2.0 / 50.0) / 3.0;
    // The starting shift is the logit of the clamped largest share minus the logit of the mean
    // share, here (0.025 + 1 + 0.04) / 3 = 0.355.
    EXPECT_EQ(p.delta, logit(0.999999) - logit(f_mean));
    // Equal shares: the shift starts at its floor 0.5.
    const std::vector<CountObservation> equal = {ob(2, 10, 0), ob(4, 20, 0), ob(3, 15, 0)};
    // All three shares are 0.2, so the logit difference is 0 and delta is raised to its floor.
    EXPECT_EQ(m.init(equal, 1, 0.1, kOrdinary).delta, 0.5);
    // Intercepts start within ±5.
    const std::vector<CountObservation> extreme = {ob(1, 1e9, 0), ob(1e6, 1e6, 1)};
    const Params q = m.init(extreme, 2, 0.25, kOrdinary);
    // A share of 1 in 1e9 pushes the intercept below -5 and a share of 1 pushes batch 1's effect
    // above 5; both are held at the bound.
    EXPECT_EQ(q.beta0, -5.0);
    EXPECT_EQ(q.batch_effects[1], 5.0);
}

TEST(BinomialModel, LogisticNeverOverflows) {
    // logistic(-800) matches the plain formula, which underflows to exactly 0, and logistic(800)
    // is exactly 1 with no inf/inf NaN. Moderate arguments match exp(x)/(1+exp(x)) below zero and
    // 1/(1+exp(-x)) above, bit for bit.
    EXPECT_EQ(logistic(-800.0), std::exp(-800.0) / (1.0 + std::exp(-800.0)));
    EXPECT_EQ(logistic(-800.0), 0.0);
    EXPECT_EQ(logistic(800.0), 1.0);
    EXPECT_EQ(logistic(0.0), 0.5);
    EXPECT_EQ(logistic(-2.0), std::exp(-2.0) / (1.0 + std::exp(-2.0)));
    EXPECT_EQ(logistic(2.0), 1.0 / (1.0 + std::exp(-2.0)));
}

TEST(BinomialModel, OrientationFlipAndCellsWithoutTrials) {
    const BinomialModel m;
    std::vector<CountObservation> obs;
    for (double x : {2.0, 1.0, 9.0, 3.0, 12.0}) obs.push_back(ob(x, 20, 0));
    std::vector<double> r(obs.size());
    // Starts from background rate 0.2 with a shift of -1.5, so the second component lies below the
    // first; pi returns as 0.75 from 0.3, and delta is nonnegative.
    const auto step = m.em_cycle({{0.0}, 0.3, logit(0.2), -1.5}, obs, r);
    expect_params(step.params, {{0.0}, 0.751220013657818, -2.5079383578869763, 1.819934290692822}, 1e-11);
    expect_rel(step.log_likelihood, -20.519586696478807, 1e-13);
    EXPECT_GE(step.params.delta, 0.0);

    // A cell whose total is 0 has no trials and is excluded, and its posterior is 0.
    EXPECT_TRUE(BinomialModel::excludes_cell(0.0f));
    EXPECT_FALSE(BinomialModel::excludes_cell(1.0f));
    EXPECT_EQ(m.posterior(3, step.params, 0, 0.0), 0.0f);
}
