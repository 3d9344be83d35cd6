/*
 * Checks em_multistart with a scripted EM whose likelihood each test chooses, so the start ladder,
 * the convergence rule and the choice among starts can each be read off the result. run records
 * the weight each start receives and advances a cycle counter at every step. schedule builds the
 * start count, the cycle limit and the tolerance. The kept fit reports its start index,
 * parameters, iteration count, convergence flag and log-likelihood.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "tovrin/fitting/em.hpp"

using namespace tovrin;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A scripted EM: a start's parameters are its weight and the cycles run so far; cycle t of the start
// with weight w reports the log-likelihood ll(w, t).
struct Scripted {
    double weight = 0.0;
    int cycles = 0;
};

// The step reports ll at the cycle count before advancing it, so the first cycle of a start sees t
// = 0.
EmFit<Scripted> run(EmSchedule schedule, std::function<double(double, int)> ll, std::vector<double>* weights = nullptr) {
    return em_multistart(
        schedule,
        [&](std::uint32_t, double w) {
            if (weights) weights->push_back(w);
            return Scripted{w, 0};
        },
        [&](const Scripted& p) { return EmStep<Scripted>{{p.weight, p.cycles + 1}, ll(p.weight, p.cycles)}; });
}

EmSchedule schedule(std::uint32_t n_restarts, std::uint32_t max_iters = 100) {
    // The tolerance is 1e-6 rounded to float and then widened, so it is slightly below 1e-6.
    return {em_start_count(n_restarts), max_iters, static_cast<double>(1e-6f)};
}

}  // namespace

TEST(EmMultistart, StartLadder) {
    std::vector<double> w;
    (void)run(schedule(0), [](double, int) { return -1.0; }, &w);
    EXPECT_EQ(w, (std::vector<double>{0.25}));  // no restarts still makes one start

    w.clear();
    (void)run(schedule(5), [](double, int) { return -1.0; }, &w);
    ASSERT_EQ(w.size(), 5u);
    // Five starts get the weights 1/12 through 5/12.
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(w[i], (i + 1) / 12.0);
    EXPECT_EQ(w[0], (1.0 / 6.0) * 0.5);  // ((i + 1) / (R + 1)) × 0.5, in that order
}

TEST(EmMultistart, Convergence) {
    struct Case {
        const char* what;
        EmSchedule schedule;
        std::function<double(double, int)> ll;
        int cycles;
        bool converged;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // First case traced: the cycles give -100, -50 and -50.00001. The last change is 1e-5 / 50 =
    // 2e-7, below tol, so the third cycle stops the start. In the second case, 0 and then 1e-7
    // differ by 1e-7, measured against a denominator of 1.
    const Case cases[] = {
        {"stops once the relative change is below tol", schedule(1),
         [](double, int t) { return t == 0 ? -100.0 : t == 1 ? -50.0 : -50.00001; }, 3, true},
        {"near 0 the change is absolute (against max(|prev|, 1))", schedule(1), [](double, int t) { return t * 1e-7; },
         2, true},
        {"a NaN likelihood runs to the cycle limit", schedule(1, 7), [](double, int) { return kNaN; }, 7, false},
        {"so does an infinite one", schedule(1, 7), [](double, int) { return -std::numeric_limits<double>::infinity(); },
         7, false},
        {"tol 0 runs every cycle", {1, 9, 0.0}, [](double, int) { return -3.0; }, 9, false},
        {"max_iters 0 keeps the first start's initial parameters", schedule(3, 0), [](double, int) { return 1.0; }, 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EmFit<Scripted> fit = run(c.schedule, c.ll);
        EXPECT_EQ(fit.params.cycles, c.cycles);
        EXPECT_EQ(fit.iterations, static_cast<std::uint32_t>(c.cycles));
        EXPECT_EQ(fit.converged, c.converged);
    }
    // With no cycles run, the first of three starts keeps its initial weight 0.125, and the
    // log-likelihood stays at -inf.
    const EmFit<Scripted> untouched = run(schedule(3, 0), [](double, int) { return 1.0; });
    EXPECT_EQ(untouched.params.weight, 0.125);
    EXPECT_EQ(untouched.log_likelihood, -inf);
    EXPECT_EQ(untouched.start, 0u);
}

TEST(EmMultistart, ChoiceAmongStarts) {
    // Starts with weights 1/12 .. 5/12; the likelihood is a function of the start.
    auto by_start = [](std::vector<double> lls) {
        // Maps a start's weight back to its slot: 3/12 times 12 rounds to 3, which is index 2.
        return [lls](double w, int) { return lls[static_cast<std::size_t>(std::lround(w * 12.0)) - 1]; };
    };
    struct Case {
        const char* what;
        std::vector<double> lls;
        std::uint32_t kept;  // 0-based start
    };
    // In the -inf case both -8 starts tie, and the earlier one, index 2, is kept.
    const Case cases[] = {
        {"the best start", {-5, -3, -4, -9, -3.5}, 1},
        {"ties keep the earlier start", {-5, -3, -3, -3, -3}, 1},
        {"a NaN never replaces", {-5, kNaN, -6, kNaN, -7}, 0},
        {"a kept NaN is never replaced", {kNaN, -1, 0, 5, 9}, 0},
        {"a first start at -inf is replaced by any finite one", {-std::numeric_limits<double>::infinity(), -9, -8, -8, -9},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EmFit<Scripted> fit = run(schedule(5), by_start(c.lls));
        EXPECT_EQ(fit.start, c.kept);
        EXPECT_DOUBLE_EQ(fit.params.weight, (c.kept + 1) / 12.0);
        // The record is the kept start's last cycle: a finite start converges at its second cycle, a
        // NaN one runs to the limit.
        EXPECT_EQ(fit.params.cycles, std::isnan(c.lls[c.kept]) ? 100 : 2);
    }
}
