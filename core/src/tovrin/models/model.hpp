// What every assignment model offers. Models are plain records of their settings (declared as in
// settings.hpp); the registry calls the concrete types directly, so these concepts document and
// check the interface.
#pragma once

#include <concepts>

#include "tovrin/data.hpp"
#include "tovrin/error.hpp"
#include "tovrin/output/output.hpp"
#include "tovrin/run_context.hpp"
#include "tovrin/models/settings.hpp"
#include "tovrin/score.hpp"

namespace tovrin {

template <class M>
concept AssignmentModel = DeclaredModel<M> && requires(const M& m, const LoadedInput& input, const RunContext& run) {
    { m.assign(input, run) } -> std::same_as<Result<AssignmentResult>>;
};

// The two-stage models: their scoring stage alone, whose ScoreMatrix can be decided at any threshold.
template <class M>
concept TwoStage = AssignmentModel<M> && requires(const M& m, const LoadedInput& input, Pool& pool) {
    { m.score(input, pool) } -> std::same_as<Result<ScoreMatrix>>;
};

}  // namespace tovrin
