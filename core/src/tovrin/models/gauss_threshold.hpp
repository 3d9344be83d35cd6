// The count threshold of a fitted `gauss` guide: the first count c = 1 … max_count whose posterior of
// the high component is strictly above the level. A walk over every count finds it at a cost that
// grows with the guide's largest count (billions of evaluations for a count near 2^32); this search
// evaluates the posterior only where it can reach the level and finds the walk's very count, rounding
// included. The argument is in gauss_threshold.cpp.
#pragma once

#include <cstdint>

#include "tovrin/models/gauss.hpp"

namespace tovrin {

// The first count c = 1 … max_count with GaussModel::count_posterior(p, c) > level, for any record and
// any level (a NaN level or parameter passes no count).
CountThresholdSearch search_count_threshold(const GaussModel::FitParams& p, double level, std::uint32_t max_count);

}  // namespace tovrin
