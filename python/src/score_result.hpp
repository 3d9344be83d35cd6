// PyScoreResult: the Python face of a ScoreMatrix, made only by _score and read by _decide.
#pragma once

#include <memory>

#include "py.hpp"
#include "tovrin/score.hpp"

namespace tovrin::py {

// Creates the class; called once from module initialisation. Returns the new type or nullptr.
PyTypeObject* init_score_result_type();

// A new PyScoreResult owning `scores`.
PyObject* wrap_score(ScoreMatrix&& scores);

// The score held by `obj`, shared; empty when `obj` is not a PyScoreResult.
std::shared_ptr<const ScoreMatrix> score_of(PyObject* obj);

}  // namespace tovrin::py
