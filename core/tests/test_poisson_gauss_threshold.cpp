#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tovrin/models/poisson_gauss_threshold.hpp"

using namespace tovrin;
using Params = PoissonGaussModel::FitParams;

namespace {

// What the search must reproduce: look at every count from 1 up, in order, and stop at the first
// whose posterior is strictly above the level; 0 when none is.
std::uint32_t walk(const Params& p, double level, std::uint32_t max_count) {
    for (std::uint64_t c = 1; c <= max_count; ++c) {
        const auto count = static_cast<std::uint32_t>(c);
        if (PoissonGaussModel::count_posterior(p, count) > level) return count;
    }
    return 0;
}

constexpr std::uint32_t kLargest = std::numeric_limits<std::uint32_t>::max();

// A record whose log-odds at count c0 equals the level's to the last bits the arithmetic allows: λ
// and σ given, μ placed above c0 so that the Gaussian catches up with the Poisson tail there, and π
// solved for the rest. Whether c0 or c0 + 1 passes is then decided by rounding.
Params meeting_at(double c0, double lambda, double sigma, double logit_pi, double level) {
    const double logit_level = level > 0.0 ? std::log(level / (1.0 - level)) : -745.1332191019411;
    const double poisson_tail = -(c0 * std::log(lambda) - lambda - std::lgamma(c0 + 1.0));
    const double without_z = logit_pi + kLogNormalConstant - std::log(sigma) + poisson_tail;
    const double mu = c0 + sigma * std::sqrt(2.0 * (without_z - logit_level));
    const double z = (c0 - mu) / sigma;
    const double rest = kLogNormalConstant - std::log(sigma) - 0.5 * (z * z) + poisson_tail;
    return {1.0 / (1.0 + std::exp(rest - logit_level)), lambda, mu, sigma};
}

// A record whose log-odds peaks at count b (its increment vanishes there) at the level's log-odds plus
// `offset`: the Gaussian is centred far below b and wide enough to keep up with the Poisson tail, so
// both terms run into millions there and, for a level close to 1, rounding decides over a run of
// counts around the peak. k is the slope (x − μ)/σ² at b.
Params grazing_at(double b, double k, double offset, double level) {
    const double variance = b * 2.0 * (std::exp(-k) - 1.0 + k) / (k * k);
    const double sigma = std::sqrt(variance);
    const double mu = b - k * variance;
    const double lambda = (b + 1.0) * std::exp(-(2.0 * (b - mu) + 1.0) / (2.0 * variance));
    const double z = (b - mu) / sigma;
    const double rest =
        kLogNormalConstant - std::log(sigma) - 0.5 * (z * z) - (b * std::log(lambda) - lambda - std::lgamma(b + 1.0));
    const double logit_pi = std::log(level / (1.0 - level)) - rest + offset;
    return {1.0 / (1.0 + std::exp(-logit_pi)), lambda, mu, sigma};
}

}  // namespace

// Every record of the grid, every largest count 1 … 2000: the search gives the walk's count. The grid
// takes each parameter to its awkward ends: a Gaussian below the Poisson mean, σ at the M-step's floor
// of 1 and below it, σ far wider than the counts, π at both clamps, levels of 0, 1e-6, 0.5, 0.999999
// and 0.99999994 (the float just below 1).
TEST(PoissonGaussThreshold, MatchesTheWalkForEveryRecordAndLargestCount) {
    const double lambdas[] = {1e-6, 0.3, 2.0, 40.0, 1000.0};
    const double mus[] = {0.0, 0.5, 3.0, 25.0, 1500.0};
    const double sigmas[] = {0.05, 1.0, 6.0, 60.0, 1e4};
    const double pis[] = {1e-6, 0.5, 0.999999};
    const float levels[] = {0.0f, 1e-6f, 0.5f, 0.999999f, 0.99999994f};
    constexpr std::uint32_t kCounts = 2000;
    int failures = 0;
    for (double lambda : lambdas)
        for (double mu : mus)
            for (double sigma : sigmas)
                for (double pi : pis)
                    for (float level : levels) {
                        const Params p{pi, lambda, mu, sigma};
                        const std::uint32_t first = walk(p, level, kCounts);
                        for (std::uint32_t m = 1; m <= kCounts; ++m) {
                            const std::uint32_t want = first != 0 && first <= m ? first : 0;
                            const std::uint32_t got = search_count_threshold(p, level, m).threshold;
                            if (got == want) continue;
                            ADD_FAILURE() << "lambda " << lambda << " mu " << mu << " sigma " << sigma << " pi " << pi
                                          << " level " << level << " max_count " << m << ": " << got << ", the walk "
                                          << want;
                            if (++failures == 10) return;
                        }
                        // Its cost does not grow with the largest count.
                        const auto far = search_count_threshold(p, level, kLargest);
                        EXPECT_LE(far.posteriors, 64u)
                            << lambda << " " << mu << " " << sigma << " " << pi << " " << level;
                        if (first != 0) EXPECT_EQ(far.threshold, first);
                    }
}

// Crossings far out, placed where the posterior meets the level within rounding: the walk's count
// depends on the last bits of each posterior, and the search must still find that very count, also
// when the largest count is 2^32 − 1.
TEST(PoissonGaussThreshold, MatchesTheWalkWhereRoundingDecides) {
    struct Case {
        double c0, lambda, sigma, logit_pi;
        float level;
    };
    const Case cases[] = {
        {2521, 0.8, 40, 0.0, 0.5f},          {18030, 3.0, 1.0, -9.0, 0.5f},    {121417, 0.01, 900, 5.0, 0.9f},
        {176592, 12.0, 3000, 8.0, 0.0f},     {60000, 1.5, 15, 13.0, 0.999999f}, {250000, 40.0, 1e4, -13.0, 1e-6f},
        {99991, 2.5, 250, 10.0, 0.99999994f},
    };
    for (const auto& c : cases) {
        // Nudging π by a few units in the last place moves the meeting across counts; every nudge counts.
        for (int nudge = -4; nudge <= 4; ++nudge) {
            Params p = meeting_at(c.c0, c.lambda, c.sigma, c.logit_pi, c.level);
            for (int k = 0; k < std::abs(nudge); ++k) p.pi = std::nextafter(p.pi, nudge < 0 ? 0.0 : 1.0);
            SCOPED_TRACE(testing::Message() << "c0 " << c.c0 << " level " << c.level << " nudge " << nudge);
            const auto n = static_cast<std::uint32_t>(c.c0) + 64;
            const std::uint32_t want = walk(p, c.level, n);
            ASSERT_GE(want, static_cast<std::uint32_t>(c.c0) - 1);  // the case is what it claims
            EXPECT_EQ(search_count_threshold(p, c.level, n).threshold, want);
            const auto far = search_count_threshold(p, c.level, kLargest);
            EXPECT_EQ(far.threshold, want);
            EXPECT_LE(far.posteriors, 64u);
        }
    }
}

// A peak of the log-odds grazing a level close to 1 at counts in the hundreds of thousands: the walk
// stops somewhere in a run of counts whose posteriors differ from the level by rounding only, or
// nowhere; the search must stop at the same count.
TEST(PoissonGaussThreshold, MatchesTheWalkWhereAPeakGrazesTheLevel) {
    struct Case {
        double b, k, offset;
        float level;
    };
    const Case cases[] = {
        {774239, 4.0, -1e-5, 0.999999f}, {705058, 4.0, -7e-5, 0.999999f},  {537049, 4.3, -2e-5, 0.999999f},
        {652405, 3.0, 6e-5, 0.999999f},  {620353, 4.0, 0.0, 0.99999994f}, {400000, 2.5, 0.0, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "peak " << c.b << " offset " << c.offset << " level " << c.level);
        const Params p = grazing_at(c.b, c.k, c.offset, c.level);
        const auto n = static_cast<std::uint32_t>(c.b + 2.0 * std::sqrt(c.b));
        const std::uint32_t want = walk(p, c.level, n);
        EXPECT_EQ(search_count_threshold(p, c.level, n).threshold, want);
        EXPECT_EQ(search_count_threshold(p, c.level, kLargest).threshold, want);
    }
}

// Levels and records outside the ordinary: the walk's answer all the same.
TEST(PoissonGaussThreshold, LevelsAndRecordsAtTheEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Params ordinary{0.1, 2.0, 30.0, 5.0};
    struct Case {
        const char* what;
        Params p;
        double level;
    };
    const Case cases[] = {
        {"a negative level passes count 1", ordinary, -1.0},
        {"minus infinity likewise", ordinary, -inf},
        {"nothing passes a level of 1", ordinary, 1.0},
        {"nor above it", ordinary, inf},
        {"nor a NaN level", ordinary, nan},
        {"a NaN weight", {nan, 2.0, 30.0, 5.0}, 0.5},
        {"a NaN mean", {0.1, 2.0, nan, 5.0}, 0.5},
        {"a NaN spread", {0.1, 2.0, 30.0, nan}, 0.5},
        {"a NaN Poisson mean", {0.1, nan, 30.0, 5.0}, 0.5},
        {"a weight of 1, outside the clamp", {1.0, 2.0, 30.0, 5.0}, 0.5},
        {"a weight of 0", {0.0, 2.0, 30.0, 5.0}, 0.0},
        {"an infinite spread", {0.1, 2.0, 30.0, inf}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::uint32_t m : {0u, 1u, 40u, 3000u}) {
            EXPECT_EQ(search_count_threshold(c.p, c.level, m).threshold, walk(c.p, c.level, m)) << m;
        }
    }
}
