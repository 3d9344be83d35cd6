// The count mixtures evaluate their means once per (batch, covariate) pair or per batch rather than
// once per observation; that must give the very bits of an evaluation per observation. These tests
// re-state the per-observation cycles plainly and compare bit for bit, over chained cycles on a guide
// with several batches and repeated totals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "mixture_fixtures.hpp"
#include "tovrin/models/binomial.hpp"
#include "tovrin/models/poisson.hpp"
#include "tovrin/special.hpp"

using namespace tovrin;
using mixture_fixtures::kOrdinary;

namespace {

// Ambient 1-3 counts and a few high ones, three batches, totals drawn from a small set so that pairs
// repeat. The same seed gives the same guide.
template <class M>
std::vector<CountObservation> guide(unsigned seed, bool log_covariate) {
    // A fixed seed fixes every draw, so each seed yields the same 400 observations on every run.
    std::mt19937 rng(seed);
    std::vector<CountObservation> obs;
    for (int i = 0; i < 400; ++i) {
        const double total = 2.0 + static_cast<double>(rng() % 60);
        // About one draw in five gives a high count of 5 to 44, capped at the total; the rest are
        // ambient counts of 1 to 3.
        const double x = (rng() % 5 == 0) ? std::min(total, 5.0 + static_cast<double>(rng() % 40)) : 1.0 + rng() % 3;
        // An ambient count of 3 can exceed a total of 2, so the total is raised to the count,
        // keeping the count no larger than the trials.
        const double total_kept = std::max(total, x);
        const auto batch = static_cast<std::uint16_t>(rng() % 3);
        // Poisson cycles use log(total + 1) as the covariate; binomial cycles use the total itself
        // as the trials.
        obs.push_back(mixture_fixtures::ob<M>(x, log_covariate ? std::log(total_kept + 1.0) : total_kept, batch));
    }
    return obs;
}

// Compares 64-bit patterns, so a differing last bit or the sign of a zero fails where == would
// pass.
void expect_same_bits(const CountMixtureParams& a, const CountMixtureParams& b) {
    ASSERT_EQ(a.batch_effects.size(), b.batch_effects.size());
    for (std::size_t k = 0; k < a.batch_effects.size(); ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.batch_effects[k]), std::bit_cast<std::uint64_t>(b.batch_effects[k]));
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.pi), std::bit_cast<std::uint64_t>(b.pi));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.beta0), std::bit_cast<std::uint64_t>(b.beta0));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.delta), std::bit_cast<std::uint64_t>(b.delta));
}

// The Poisson cycle with every mean and logarithm evaluated per observation.
EmStep<CountMixtureParams> poisson_per_observation(const PoissonModel& model, const CountMixtureParams& params,
                                                   std::span<const CountObservation> obs, std::span<double> resp) {
    // The additions are grouped as (be + beta0) and (be + shift); the model's per-pair evaluation
    // must round the same way for the bits to agree.
    const double shift = params.beta0 + params.delta;
    const auto e = count_mixture::e_step(params.pi, obs, resp, [&](std::size_t, const CountObservation& o) {
        const double be = params.batch_effects[o.batch];
        const double mu0 = std::exp(o.covariate + (be + params.beta0));
        const double mu1 = std::exp(o.covariate + (be + shift));
        return std::pair{o.count * std::log(mu0) - mu0 - o.log_norm, o.count * std::log(mu1) - mu1 - o.log_norm};
    });
    // Refits intercept, batch effects and delta by Newton steps. The callback gives, for one
    // observation at predictor eta and shift d, each component's residual count - mu and its
    // weight mu, which is the Poisson variance.
    count_mixture::MeanNewton m(params);
    m.iterate(obs, resp, model.inner_max_iters, [](std::size_t, const CountObservation& o, double eta, double d) {
        const double mu0 = std::exp(o.covariate + eta);
        const double mu1 = std::exp(o.covariate + (d + eta));
        return count_mixture::MeanTerms{o.count - mu0, o.count - mu1, mu0, mu1};
    });
    CountMixtureParams next;
    // Fills next from the Newton state, the foreground total n_fg and the number of observations.
    m.finish(next, e.n_fg, obs.size());
    return {std::move(next), e.log_likelihood};
}

// The binomial cycle with every probability and logarithm evaluated per observation.
EmStep<CountMixtureParams> binomial_per_observation(const BinomialModel& model, const CountMixtureParams& params,
                                                    std::span<const CountObservation> obs, std::span<double> resp) {
    const double shift = params.beta0 + params.delta;
    const auto e = count_mixture::e_step(params.pi, obs, resp, [&](std::size_t, const CountObservation& o) {
        const double be = params.batch_effects[o.batch];
        // These probabilities depend only on the batch, which lets the model share them per batch;
        // here they are recomputed for every observation.
        const double p0 = logistic(be + params.beta0);
        const double p1 = logistic(be + shift);
        const double n = o.covariate, x = o.count;
        return std::pair{o.log_norm + x * std::log(p0) + (n - x) * std::log(1.0 - p0),
                         o.log_norm + x * std::log(p1) + (n - x) * std::log(1.0 - p1)};
    });
    count_mixture::MeanNewton m(params);
    m.iterate(obs, resp, model.inner_max_iters, [](std::size_t, const CountObservation& o, double eta, double d) {
        const double n = o.covariate;
        const double p0 = logistic(eta);
        const double p1 = logistic(eta + d);
        // Residual x - n p and weight n p (1 - p), the binomial variance, for each component.
        return count_mixture::MeanTerms{o.count - n * p0, o.count - n * p1, n * p0 * (1.0 - p0), n * p1 * (1.0 - p1)};
    });
    CountMixtureParams next;
    m.finish(next, e.n_fg, obs.size());
    return {std::move(next), e.log_likelihood};
}

template <class M, class Plain>
void expect_cycles_identical(const M& model, std::span<const CountObservation> obs, Plain&& plain) {
    // Two starting weights, each chained through 30 cycles in which both sides feed back their own
    // output, so one differing bit would spread into later cycles.
    for (const double weight : {0.1, 0.3}) {
        SCOPED_TRACE(weight);
        // b starts as an exact copy of a, so any later difference comes from the cycles alone.
        CountMixtureParams a = model.init(obs, 3, weight, kOrdinary), b = a;
        std::vector<double> ra(obs.size()), rb(obs.size());
        for (int cycle = 0; cycle < 30; ++cycle) {
            SCOPED_TRACE(cycle);
            const auto sa = model.em_cycle(a, obs, ra);
            const auto sb = plain(model, b, obs, rb);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(sa.log_likelihood), std::bit_cast<std::uint64_t>(sb.log_likelihood));
            // ASSERT stops at the first differing responsibility instead of reporting all 400.
            for (std::size_t i = 0; i < obs.size(); ++i) ASSERT_EQ(std::bit_cast<std::uint64_t>(ra[i]), std::bit_cast<std::uint64_t>(rb[i]));
            expect_same_bits(sa.params, sb.params);
            a = sa.params;
            b = sb.params;
        }
    }
}

}  // namespace

TEST(CountMixtureEvaluation, PoissonPerPairIsPerObservationBitForBit) {
    const PoissonModel model;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // The log covariate matches the Poisson model's exp(covariate + eta) means.
        const auto obs = guide<PoissonModel>(seed, true);
        expect_cycles_identical(model, obs, poisson_per_observation);
    }
}

TEST(CountMixtureEvaluation, BinomialPerBatchIsPerObservationBitForBit) {
    const BinomialModel model;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const auto obs = guide<BinomialModel>(seed, false);
        expect_cycles_identical(model, obs, binomial_per_observation);
    }
}

TEST(CountMixtureEvaluation, GroupsAreTheDistinctBatchCovariatePairs) {
    const auto obs = guide<PoissonModel>(7, true);
    count_mixture::CovariateGroups groups;
    std::vector<std::uint32_t> order;
    // Each observation gets the index of its (batch, covariate) group, and each group stores its
    // batch and covariate once.
    groups.build(obs, order);
    ASSERT_EQ(groups.group_of.size(), obs.size());
    for (std::size_t i = 0; i < obs.size(); ++i) {
        const std::uint32_t g = groups.group_of[i];
        ASSERT_LT(g, groups.size());
        EXPECT_EQ(groups.batch[g], obs[i].batch);
        EXPECT_EQ(groups.covariate[g], obs[i].covariate);
    }
    for (std::size_t g = 1; g < groups.size(); ++g) {  // ascending by (batch, covariate), so distinct
        EXPECT_TRUE(groups.batch[g - 1] < groups.batch[g] ||
                    (groups.batch[g - 1] == groups.batch[g] && groups.covariate[g - 1] < groups.covariate[g]));
    }
    EXPECT_LT(groups.size(), obs.size());  // the fixture's totals repeat
    groups.build({}, order);  // reused for a guide without observations
    // Both the group list and the per-observation map are emptied rather than left over from the
    // 400-observation build.
    EXPECT_EQ(groups.size(), 0u);
    EXPECT_TRUE(groups.group_of.empty());
}

// log_sum_exp may skip the exponential of the larger argument minus itself, which is exactly 1.
// Over every pair of these values it must still give the plain formula's bits, including signed
// zeros, an exp underflow near -745, and infinities.
TEST(CountMixtureEvaluation, LogSumExpSkipsOnlyTheExactOne) {
    // The plain formula, both exponentials evaluated.
    auto plain = [](double a, double b) {
        const double m = special::max_nan_loses(a, b);
        return m + std::log(std::exp(a - m) + std::exp(b - m));
    };
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const double values[] = {0.0, -0.0, 1.5, -3.25, -745.0, 700.0, 1e-300, inf, -inf, nan};
    for (double a : values) {
        for (double b : values) {
            SCOPED_TRACE(testing::Message() << a << ", " << b);
            const double want = plain(a, b), got = special::log_sum_exp(a, b);
            // For example, inf with inf gives inf - inf = NaN in the plain form; any NaN is
            // accepted then, since NaN payloads need not agree.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got));
            } else {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want));
            }
        }
    }
}
