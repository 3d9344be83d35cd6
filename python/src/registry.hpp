// The registry: the one place where a model name becomes a configured model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "py.hpp"
#include "tovrin/data.hpp"
#include "tovrin/output/output.hpp"
#include "tovrin/parallel.hpp"
#include "tovrin/run_context.hpp"
#include "tovrin/score.hpp"

namespace tovrin::py {

struct ModelRun {
    AssignmentResult result;
    std::string_view model_name;  // the registry's own static text
    std::string params_json;
};

// A setting given by name (any setting the model declares), as the caller wrote it.
struct SettingValue {
    std::string name;
    double number;
    bool whole;  // given as an integer
};

// Runs on `run.pool` (from its job): touches no Python object, and describes failures as Failure values.
// `settings` replace the named settings after the caller's min_confidence and quantile.
std::variant<ModelRun, Failure> run_model(std::string_view model, const LoadedInput& input, const RunContext& run,
                                          std::optional<float> min_confidence, std::optional<float> quantile,
                                          const std::vector<SettingValue>& settings = {});

// Checks named settings against the model's declaration without running anything: the failure a run
// with them would report first, if any.
std::optional<Failure> check_settings(std::string_view model, const std::vector<SettingValue>& settings);

// The scoring stage of a two-stage model, with its defaults replaced by the named settings; runs on
// `pool` like run_model.
std::variant<ScoreMatrix, Failure> score_model(std::string_view model, const LoadedInput& input, Pool& pool,
                                               const std::vector<SettingValue>& settings = {});

// As check_settings, for the scoring stage: the model must be able to score.
std::optional<Failure> check_score_settings(std::string_view model, const std::vector<SettingValue>& settings);

// The model catalogue for Python: a list with one dict per model (name, two_stage, id, uses_batches,
// summary, settings), each setting a dict (name, type, default, argument, meaning).
PyObject* catalogue_table();

}  // namespace tovrin::py
