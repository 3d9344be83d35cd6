// The worker-pool policy of every call: n_jobs threads, or half the machine's parallelism.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "py.hpp"
#include "tovrin/parallel.hpp"

namespace tovrin::py {

std::size_t default_threads();
std::variant<std::unique_ptr<Pool>, Failure> make_pool(std::optional<std::size_t> n_jobs);

}  // namespace tovrin::py
