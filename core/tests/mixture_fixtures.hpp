// Observations and comparisons for the count-mixture model tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tovrin/fitting/count_mixture.hpp"

namespace mixture_fixtures {

// One observation as the framework makes it for model M: count, covariate, the model's constant term.
template <class M>
tovrin::CountObservation ob(double x, double covariate, std::uint16_t batch) {
    return {x, covariate, M::log_norm(x, covariate), batch};
}

inline void expect_rel(double got, double want, double rel) {
    EXPECT_NEAR(got, want, rel * std::max(std::fabs(want), 1e-300)) << "want " << want;
}

inline void expect_params(const tovrin::CountMixtureParams& got, const tovrin::CountMixtureParams& want, double rel) {
    ASSERT_EQ(got.batch_effects.size(), want.batch_effects.size());
    for (std::size_t k = 0; k < want.batch_effects.size(); ++k) expect_rel(got.batch_effects[k], want.batch_effects[k], rel);
    expect_rel(got.pi, want.pi, rel);
    expect_rel(got.beta0, want.beta0, rel);
    expect_rel(got.delta, want.delta, rel);
}

inline constexpr auto kOrdinary = tovrin::count_mixture::Start::Ordinary;

}  // namespace mixture_fixtures
