// Conversion of Python arguments; each failure raises "argument '<name>': ..." as TypeError, except
// an n_jobs integer out of range, which is the worker pool's ValueError.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "py.hpp"

namespace tovrin::py {

// A file path given as str. `utf8` is empty when the text cannot be encoded as UTF-8; `display` is
// the text as the caller passed it, for messages.
struct PathArg {
    std::optional<std::string> utf8;
    std::string display;
};

bool to_path(PyObject* obj, const char* name, PathArg& out);
bool to_str(PyObject* obj, const char* name, std::string& out);
bool to_optional_f32(PyObject* obj, const char* name, std::optional<float>& out);
bool to_f32(PyObject* obj, const char* name, float& out);
// None, or a whole number of threads from 0 (the default pool) to kMaxThreads; any other integer, of any
// size, is refused as ValueError before any work.
// A whole number from 0 to 4294967295 (anything with __index__; a bool is refused).
bool to_u32(PyObject* obj, const char* name, std::uint32_t& out);
bool to_n_jobs(PyObject* obj, const char* name, std::optional<std::size_t>& out);

}  // namespace tovrin::py
