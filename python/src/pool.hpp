// The worker-pool policy of every call: n_jobs threads, or half the machine's parallelism.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "py.hpp"
#include "tovrin/parallel.hpp"

namespace tovrin::py {

// The most threads one call may ask for; a larger n_jobs is a ValueError before any thread starts.
inline constexpr std::size_t kMaxThreads = 1024;

// The refusal of an n_jobs outside 0 to kMaxThreads, naming the value as the caller wrote it.
std::string n_jobs_out_of_range(const std::string& n_jobs, bool negative);

std::size_t default_threads();
std::variant<std::unique_ptr<Pool>, Failure> make_pool(std::optional<std::size_t> n_jobs);

}  // namespace tovrin::py
