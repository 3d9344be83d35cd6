/*
 * Checks the numeric helpers in tovrin::special: log_sum_exp's stability and its handling of
 * infinities and NaN, the NaN-losing maximum it uses, log_gamma at exact and factorial points, and
 * clamp passing NaN through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tovrin/special.hpp"

using namespace tovrin::special;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Special, LogSumExpIsStableAndLetsNonFiniteValuesThrough) {
    EXPECT_EQ(log_sum_exp(1000.0, 0.0), 1000.0);  // no overflow of e^1000
    EXPECT_EQ(log_sum_exp(-1000.0, -1000.0), -1000.0 + std::log(2.0));
    EXPECT_EQ(log_sum_exp(-kInf, 0.0), 0.0);
    EXPECT_EQ(log_sum_exp(0.0, -kInf), 0.0);
    EXPECT_DOUBLE_EQ(log_sum_exp(std::log(0.25), std::log(0.5)), std::log(0.75));
    // Two empty terms give NaN, not -inf.
    EXPECT_TRUE(std::isnan(log_sum_exp(-kInf, -kInf)));
    EXPECT_TRUE(std::isnan(log_sum_exp(kNaN, 0.0)));
    // The maximum taken inside: a NaN loses to a number, on either side.
    EXPECT_EQ(max_nan_loses(kNaN, -3.0), -3.0);
    EXPECT_EQ(max_nan_loses(-3.0, kNaN), -3.0);
    EXPECT_TRUE(std::isnan(max_nan_loses(kNaN, kNaN)));
}

TEST(Special, LogGammaAndClamp) {
    EXPECT_EQ(log_gamma(1.0), 0.0);
    EXPECT_EQ(log_gamma(2.0), 0.0);
    // log_gamma(11) is log(10!) = log(3628800).
    EXPECT_NEAR(log_gamma(11.0), std::log(3628800.0), 1e-13);
    EXPECT_EQ(clamp(5.0, -3.0, 3.0), 3.0);
    EXPECT_EQ(clamp(-5.0, -3.0, 3.0), -3.0);
    EXPECT_EQ(clamp(0.5, -3.0, 3.0), 0.5);
    // clamp leaves NaN as NaN instead of pinning it to a bound.
    EXPECT_TRUE(std::isnan(clamp(kNaN, -3.0, 3.0)));
}
