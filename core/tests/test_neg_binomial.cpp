#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mixture_fixtures.hpp"
#include "tovrin/models/neg_binomial.hpp"

using namespace tovrin;
using mixture_fixtures::expect_params;
using mixture_fixtures::expect_rel;
using mixture_fixtures::kOrdinary;
using Params = NegBinomialModel::FitParams;

namespace {

CountObservation ob(double x, double covariate, std::uint16_t batch) {
    return mixture_fixtures::ob<NegBinomialModel>(x, covariate, batch);
}

// The six counts of the Poisson tests: batches 0 and 1, batch 2 without any.
std::vector<CountObservation> three_batches() {
    return {ob(1, std::log(11.0), 0), ob(2, std::log(21.0), 1), ob(9, std::log(13.0), 0),
            ob(12, std::log(15.0), 1), ob(1, std::log(9.0), 0),  ob(3, std::log(31.0), 0)};
}

std::vector<CountObservation> at_offset_zero(std::initializer_list<double> counts) {
    std::vector<CountObservation> out;
    for (double x : counts) out.push_back(ob(x, 0.0, 0));
    return out;
}

Params params(std::vector<double> batch_effects, double pi, double beta0, double delta, double log_theta) {
    Params p;
    p.batch_effects = std::move(batch_effects);
    p.pi = pi;
    p.beta0 = beta0;
    p.delta = delta;
    p.log_theta = log_theta;
    return p;
}

const double kLnThetaMax = std::log(static_cast<double>(10000.0f));
const double kLnThetaMin = std::log(static_cast<double>(0.01f));

}  // namespace

// Reference numbers from tests/neg_binomial_reference.py (`python tests/neg_binomial_reference.py`
// prints them), a plain re-statement of the model. Its log-gamma is CPython's and its digamma SciPy's,
// so the last bits may differ: relative tolerances.
TEST(NegBinomialModel, MatchesTheIndependentReference) {
    const NegBinomialModel m;
    const auto obs = three_batches();

    const Params init = m.init(obs, 3, 0.25, kOrdinary);
    expect_params(init, params({0.0, 1.3862943611198906, -1.0986122886681098}, 0.25, -1.7147984280919266,
                               1.3862943611198906, 0),
                  1e-15);
    EXPECT_EQ(init.log_theta, std::log(5.0));

    std::vector<double> r(obs.size(), 0.0);
    const auto step = m.em_cycle(init, obs, r);
    expect_params(step.params,
                  params({0.0, 1.2339621350559207, -0.711630951842392}, 0.16689679341616556, -2.1017797649176444,
                         1.628893311327576, 0),
                  1e-11);
    expect_rel(step.params.log_theta, 1.0643929319074212, 1e-11);
    expect_rel(step.log_likelihood, -17.394064732158427, 1e-13);

    const Params fit = em_count::fit_guide(m, std::span<const CountObservation>(obs), 3).em.params;
    expect_params(fit,
                  params({0.0, 0.11603375109738145, -0.44715149828358713}, 0.33679174793496786, -2.3662592184764493,
                         2.0091450129393444, 0),
                  1e-7);
    EXPECT_EQ(fit.log_theta, kLnThetaMax);
    const double want[] = {0.004817289300262928,   1.7782178474590182e-05, 0.9999270439147949,
                           0.9999982118606567,     0.015987496823072433,   1.493395302532008e-06};
    for (std::size_t i = 0; i < obs.size(); ++i) {
        expect_rel(m.posterior(obs[i].count, fit, obs[i].batch, obs[i].covariate), want[i], 1e-5);
    }
}

TEST(NegBinomialModel, Trigamma) {
    // At 0.5 the recurrence adds 1/0.25 + 1/2.25 + ... + 1/30.25 (six terms), then the series at 6.5.
    double sum = 0.0;
    for (double z = 0.5; z < 6.0; z += 1.0) sum += 1.0 / (z * z);
    EXPECT_EQ(nb_trigamma(0.5), sum + nb_trigamma(6.5));
    expect_rel(nb_trigamma(0.5), 4.934802202073678, 1e-15);
    // At 6 and above the series alone.
    const double w = 6.0, y = 1.0 / 36.0;
    EXPECT_EQ(nb_trigamma(6.0), 1.0 / w + y / 2.0 + (1.0 / w) * y * (1.0 / 6.0 - y * (y / -42.0 + 1.0 / 30.0)));
    expect_rel(nb_trigamma(6.0), 0.18132295885318003, 1e-15);
    expect_rel(nb_trigamma(7.25), 0.14787923373674616, 1e-15);
    EXPECT_TRUE(std::isnan(nb_trigamma(std::nan(""))));
    EXPECT_TRUE(std::isnan(nb_trigamma(-std::numeric_limits<double>::infinity())));  // no endless recurrence
}

TEST(NegBinomialModel, DispersionStaysWithinBoundsAndMovesAtMostOnePerIteration) {
    // Two tight groups of counts, less spread than Poisson: θ runs towards its upper bound.
    const auto obs = at_offset_zero({5, 5, 5, 20, 20});
    const Params start = params({0.0}, 0.4, std::log(5.0), std::log(4.0), std::log(5.0));
    std::vector<double> r(obs.size());
    for (std::uint32_t inner = 0; inner <= 10; ++inner) {
        SCOPED_TRACE(inner);
        const NegBinomialModel m{.inner_max_iters = inner};
        const Params next = m.em_cycle(start, obs, r).params;
        EXPECT_LE(std::fabs(next.log_theta - std::log(5.0)), inner + 1e-12);
        EXPECT_LE(next.log_theta, kLnThetaMax);
        // From θ = 5 the upper bound is more than 7 steps of 1 away.
        if (inner <= 7) EXPECT_LT(next.log_theta, kLnThetaMax);
    }
    const NegBinomialModel m;
    const auto step = m.em_cycle(start, obs, r);
    EXPECT_EQ(step.params.log_theta, kLnThetaMax);
    expect_params(step.params, params({0.0}, 0.435291855659902, 1.634559761701047, 1.2896140631878021, 0), 1e-10);
    expect_rel(step.log_likelihood, -15.897132440362952, 1e-13);

    // Wildly over-dispersed counts pull θ down, never below its bound.
    const auto wild = at_offset_zero({1, 1, 2, 1, 300, 1, 2, 900});
    Params p = params({0.0}, 0.3, 0.0, 1.0, std::log(5.0));
    std::vector<double> rw(wild.size());
    for (int cycle = 0; cycle < 30; ++cycle) {
        p = m.em_cycle(p, wild, rw).params;
        EXPECT_GE(p.log_theta, kLnThetaMin);
        EXPECT_LE(p.log_theta, kLnThetaMax);
    }
}

TEST(NegBinomialModel, EveryInnerRoundIsRun) {
    // No early stop: on a cycle that still moves, one round fewer gives another result, and the
    // result of 25 rounds is the reference's, which runs exactly 25.
    const auto obs = three_batches();
    const NegBinomialModel m;
    const Params init = m.init(obs, 3, 0.25, kOrdinary);
    std::vector<double> r(obs.size());
    const Params a = NegBinomialModel{.inner_max_iters = 24}.em_cycle(init, obs, r).params;
    const Params b = NegBinomialModel{.inner_max_iters = 25}.em_cycle(init, obs, r).params;
    EXPECT_NE(a.log_theta, b.log_theta);
    expect_rel(b.log_theta, 1.0643929319074212, 1e-11);  // the reference runs exactly 25
}

TEST(NegBinomialModel, OrientationFlipKeepsLogTheta) {
    const NegBinomialModel m;
    const auto obs = at_offset_zero({2, 1, 9, 3, 12});
    std::vector<double> r(obs.size());
    const auto step = m.em_cycle(params({0.0}, 0.3, std::log(5.0), -1.5, std::log(5.0)), obs, r);
    expect_params(step.params, params({0.0}, 0.7514529610685221, 0.4951898122349483, 1.3984298652657439, 0), 1e-11);
    expect_rel(step.params.log_theta, 1.2324807101939697, 1e-11);
    EXPECT_GE(step.params.delta, 0.0);

    // Without inner iterations nothing but pi changes, ln θ included, and a negative delta flips exactly.
    const NegBinomialModel none{.inner_max_iters = 0};
    const Params f = none.em_cycle(params({0.0}, 0.3, 1.25, -0.5, 2.0), obs, r).params;
    EXPECT_EQ(f.delta, 0.5);
    EXPECT_EQ(f.beta0, 1.25 + -0.5);
    EXPECT_EQ(f.log_theta, 2.0);
}

TEST(NegBinomialModel, FlatCurvatureLeavesTheDispersion) {
    // No observations: both sums of the dispersion step are 0, within the curvature floor.
    const NegBinomialModel m;
    const Params p = m.em_cycle(params({0.0}, 0.3, 0.0, 1.0, 1.5), {}, {}).params;
    EXPECT_EQ(p.log_theta, 1.5);
}

TEST(NegBinomial, FitRecordsNameTheParametersAtALimit) {
    const NegBinomialModel m;
    auto params = [](double pi, double delta, double log_theta) {
        NegBinomialModel::FitParams p;
        p.pi = pi;
        p.delta = delta;
        p.log_theta = log_theta;
        return p;
    };
    const double lo = std::log(static_cast<double>(0.01f)), hi = std::log(static_cast<double>(10000.0f));
    struct Case {
        NegBinomialModel::FitParams p;
        std::vector<std::string> at_bound;
    };
    const Case cases[] = {
        {params(0.3, 1.0, 1.0), {}},
        {params(1e-6, 1.0, 1.0), {"pi at its floor 1e-06"}},
        {params(0.999999, 0.05, 1.0), {"pi at its ceiling 0.999999", "delta below 0.1"}},
        {params(0.3, 1.0, lo), {"theta at its floor 0.01"}},
        {params(0.3, 1.0, hi), {"theta at its ceiling 10000"}},
        {params(0.3, 1.0, std::nextafter(hi, 0.0)), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(m.at_bound(c.p), c.at_bound);
}
