#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tovrin/models/gauss_threshold.hpp"

using namespace tovrin;
using Params = GaussModel::FitParams;

namespace {

// What the search must reproduce: look at every count from `first` up, in order, and stop at the first
// whose posterior is strictly above the level; 0 when none is.
std::uint32_t walk(const Params& p, double level, std::uint32_t max_count, std::uint32_t first = 1) {
    for (std::uint64_t c = first; c <= max_count; ++c) {
        const auto count = static_cast<std::uint32_t>(c);
        if (GaussModel::count_posterior(p, count) > level) return count;
    }
    return 0;
}

constexpr std::uint32_t kLargest = std::numeric_limits<std::uint32_t>::max();

// The level's log-odds; for a level of 0, those below which the posterior underflows to 0.
double logit(double level) { return level > 0.0 ? std::log(level / (1.0 - level)) : -745.1332191019411; }

// A record whose log-odds at count c0 equals the level's to the last bits the arithmetic allows: the
// means and σ given, π solved for the rest. Whether c0 or a neighbour passes is then decided by
// rounding; over a run of counts when the means all but coincide.
Params meeting_at(double c0, double mu_low, double mu_high, double sigma, double level) {
    const double y = std::log10(c0 + 1.0);
    const double logit_pi = logit(level) - (mu_high - mu_low) * (2.0 * y - mu_low - mu_high) / (2.0 * sigma * sigma);
    return {1.0 / (1.0 + std::exp(-logit_pi)), mu_low, mu_high, sigma};
}

// The record's posterior at count c in extended precision: the test's own check of its cases, which
// does not lean on the search's bounds.
long double exact_posterior(const Params& p, std::uint32_t c) {
    const long double y = std::log10(static_cast<long double>(c) + 1.0L);
    const long double pi = p.pi, lo = p.mu_low, hi = p.mu_high, s = p.sigma;
    const long double log_odds = std::log(pi) - std::log1p(-pi) + (hi - lo) * (2.0L * y - lo - hi) / (2.0L * s * s);
    return 1.0L / (1.0L + std::exp(-log_odds));
}

}  // namespace

// Every record of the grid, every largest count 1 … 3000: the search gives the walk's count. The grid
// takes each parameter to its awkward ends: the high mean above, at and below the low one, σ at the
// M-step's floor of 0.1 and far wider than the points, π at both clamps, levels of 0, 1e-6, 0.5,
// 0.999999 and 0.99999994 (the float just below 1).
TEST(GaussThreshold, MatchesTheWalkForEveryRecordAndLargestCount) {
    const double mu_lows[] = {0.0, 0.3, 2.0};
    const double mu_highs[] = {0.0, 0.3, 1.1, 3.4, 9.6};
    const double sigmas[] = {0.1, 0.45, 3.0, 1e3};
    const double pis[] = {1e-6, 0.5, 0.999999};
    // With each level, the most posteriors a search up to 2^32 − 1 may take. Most crossings cost a few
    // dozen; the band of counts the search must walk around one is wider at a level of 0, where only
    // evaluating tells whether exp underflows, and close to 1, where the log-posterior's rounding is
    // magnified a millionfold in the log-odds: tens of thousands for a crossing among the billions.
    const struct {
        float level;
        std::uint64_t budget;
    } levels[] = {{0.0f, 256}, {1e-6f, 64}, {0.5f, 64}, {0.999999f, 1u << 17}, {0.99999994f, 1u << 17}};
    constexpr std::uint32_t kCounts = 3000;
    int failures = 0;
    for (double mu_low : mu_lows)
        for (double mu_high : mu_highs)
            for (double sigma : sigmas)
                for (double pi : pis)
                    for (const auto [level, budget] : levels) {
                        const Params p{pi, mu_low, mu_high, sigma};
                        const std::uint32_t first = walk(p, level, kCounts);
                        for (std::uint32_t m = 1; m <= kCounts; ++m) {
                            const std::uint32_t want = first != 0 && first <= m ? first : 0;
                            const std::uint32_t got = search_count_threshold(p, level, m).threshold;
                            if (got == want) continue;
                            ADD_FAILURE() << "mu_low " << mu_low << " mu_high " << mu_high << " sigma " << sigma
                                          << " pi " << pi << " level " << level << " max_count " << m << ": " << got
                                          << ", the walk " << want;
                            if (++failures == 10) return;
                        }
                        // Equal means at π = level leave the log-odds flat at the level's: rounding alone
                        // decides at every count, and the walk stops wherever it first lets it.
                        if (mu_low == mu_high && pi == 0.5 && level == 0.5f) continue;
                        // Its cost does not grow with the largest count.
                        const auto far = search_count_threshold(p, level, kLargest);
                        EXPECT_LE(far.posteriors, budget)
                            << mu_low << " " << mu_high << " " << sigma << " " << pi << " " << level;
                        if (first != 0) EXPECT_EQ(far.threshold, first);
                    }
}

// Crossings placed where the posterior meets the level within rounding: the walk's count depends on
// the last bits of each posterior, and the search must still find that very count, also when the
// largest count is 2^32 − 1. The last four have means equal to six digits and more: rounding then
// decides over a run of counts, and at a level close to 1, which magnifies the log-posterior's rounding
// a millionfold in the log-odds, stops the walk thousands of counts before the exact crossing.
TEST(GaussThreshold, MatchesTheWalkWhereRoundingDecides) {
    struct Case {
        double c0, mu_low, mu_high, sigma;
        float level;
    };
    const Case cases[] = {
        {2521, 0.3, 6.29, 0.4, 0.5f},
        {18030, 0.0, 4.593, 1.0, 0.5f},
        {121417, 1.0, 9.175, 0.1, 0.9f},
        {60000, 0.2, 9.268, 0.7, 0.999999f},
        {250000, 0.5, 10.922, 2.0, 1e-6f},
        {99991, 0.3, 9.333, 0.5, 0.99999994f},
        {176592, 0.0, 121.797, 3.0, 0.0f},
        {176592, 0.1, 0.1 + 1e-10, 1.0, 0.5f},
        {40000, 0.3, 0.3 + 2e-11, 0.1, 0.999999f},
        {150000, 2.0, 2.0 + 3e-8, 50.0, 0.5f},
        {100000, 0.0, 1e-6, 0.1, 0.99999994f},
    };
    for (const auto& c : cases) {
        // Nudging π by a few units in the last place moves the meeting across counts; every nudge counts.
        for (int nudge = -4; nudge <= 4; ++nudge) {
            Params p = meeting_at(c.c0, c.mu_low, c.mu_high, c.sigma, c.level);
            for (int k = 0; k < std::abs(nudge); ++k) p.pi = std::nextafter(p.pi, nudge < 0 ? 0.0 : 1.0);
            SCOPED_TRACE(testing::Message() << "c0 " << c.c0 << " mu_high " << c.mu_high << " level " << c.level
                                            << " nudge " << nudge);
            const auto n = static_cast<std::uint32_t>(c.c0) + 4096;
            const std::uint32_t want = walk(p, c.level, n);
            ASSERT_NE(want, 0u);  // the case crosses where it claims
            EXPECT_EQ(search_count_threshold(p, c.level, n).threshold, want);
            EXPECT_EQ(search_count_threshold(p, c.level, kLargest).threshold, want);
        }
    }
}

// Crossings among the billions, where walking from count 1 is out of reach for the test too. Its walk
// starts below the crossing, where the exact posterior lies at least 1e-10 below the level: a thousand
// times what rounding can move a double computation of it, these terms being under 100 each, so no
// earlier count passes, the posterior rising with the count.
TEST(GaussThreshold, FindsTheWalksCountAmongTheBillions) {
    struct Case {
        double c0, mu_low, mu_high, sigma;
        float level;
    };
    const Case cases[] = {
        {1e9, 8.5, 9.557, 0.1, 0.5f},
        {3.3e9, 8.5, 10.082, 0.2, 0.5f},
        {4.2e9, 8.0, 10.476, 0.5, 0.999999f},
        {4294967000, 9.0, 9.633, 0.1, 0.99999994f},
        {4294967000, 0.3, 23.691, 2.0, 1e-6f},
        {2.5e9, 0.2, 17.053, 1.0, 0.5f},
        {4294967290, 9.0, 9.633, 0.1, 0.5f},  // at the very end of the range
        {3e9, 5.0, 5.0 + 1e-5, 1.0, 0.5f},    // rounding decides over a few counts
    };
    for (const auto& c : cases) {
        for (int nudge = -2; nudge <= 2; ++nudge) {
            Params p = meeting_at(c.c0, c.mu_low, c.mu_high, c.sigma, c.level);
            for (int k = 0; k < std::abs(nudge); ++k) p.pi = std::nextafter(p.pi, nudge < 0 ? 0.0 : 1.0);
            SCOPED_TRACE(testing::Message() << "c0 " << c.c0 << " level " << c.level << " nudge " << nudge);
            const auto c0 = static_cast<std::uint32_t>(c.c0);
            std::uint32_t back = 64;
            while (back < (1u << 24) && exact_posterior(p, c0 - back) > c.level - 1e-10L) back *= 2;
            ASSERT_LT(back, 1u << 24);
            const std::uint32_t want = walk(p, c.level, kLargest, c0 - back);
            ASSERT_GT(want, c0 - back);
            const auto far = search_count_threshold(p, c.level, kLargest);
            EXPECT_EQ(far.threshold, want);
            EXPECT_EQ(search_count_threshold(p, c.level, want).threshold, want);
            EXPECT_EQ(search_count_threshold(p, c.level, want - 1).threshold, 0u);
            // Thousands at most, where rounding decides over a run or a level close to 1 magnifies it.
            EXPECT_LE(far.posteriors, 1u << 13);
        }
    }
}

// Levels and records outside the ordinary: the walk's answer all the same.
TEST(GaussThreshold, LevelsAndRecordsAtTheEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Params ordinary{0.1, 0.3, 1.5, 0.2};
    const Params falling{0.1, 1.5, 0.3, 0.2};
    struct Case {
        const char* what;
        Params p;
        double level;
    };
    const Case cases[] = {
        {"a negative level passes count 1", ordinary, -1.0},
        {"minus infinity likewise", ordinary, -inf},
        {"a falling posterior passes count 1 or none", falling, 0.5},
        {"nor falling at a level its count 1 misses", falling, 0.999999},
        {"a level below the least normal", ordinary, 1e-310},
        {"nothing passes a level of 1", ordinary, 1.0},
        {"nor above it", ordinary, inf},
        {"nor a NaN level", ordinary, nan},
        {"a NaN weight", {nan, 0.3, 1.5, 0.2}, 0.5},
        {"a NaN low mean", {0.1, nan, 1.5, 0.2}, 0.5},
        {"a NaN high mean", {0.1, 0.3, nan, 0.2}, 0.5},
        {"a NaN spread", {0.1, 0.3, 1.5, nan}, 0.5},
        {"a weight of 1, outside the clamp", {1.0, 0.3, 1.5, 0.2}, 0.5},
        {"a weight of 0", {0.0, 0.3, 1.5, 0.2}, 0.0},
        {"an infinite high mean", {0.1, 0.3, inf, 0.2}, 0.5},
        {"an infinite low mean", {0.1, -inf, 1.5, 0.2}, 0.5},
        {"an infinite spread", {0.1, 0.3, 1.5, inf}, 0.0},
        {"a spread of 0", {0.1, 0.3, 1.5, 0.0}, 0.5},
        {"a spread so narrow the squares overflow", {0.1, 0.3, 1.5, 1e-160}, 0.5},
        {"a narrow spread whose squares do not", {0.1, 0.3, 1.5, 1e-90}, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::uint32_t m : {0u, 1u, 40u, 3000u}) {
            EXPECT_EQ(search_count_threshold(c.p, c.level, m).threshold, walk(c.p, c.level, m)) << m;
        }
    }
}
