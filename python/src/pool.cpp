#include "pool.hpp"

#include <sched.h>

#include <string>
#include <thread>

namespace tovrin::py {

std::string n_jobs_out_of_range(const std::string& n_jobs, bool negative) {
    return "worker pool failed to initialise: n_jobs=" + n_jobs +
           (negative ? " is not a number of threads (0 or None for the default, at most "
                     : " is more threads than tovrin will start (at most ") +
           std::to_string(kMaxThreads) + ")";
}

std::size_t default_threads() {
    std::size_t p = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) p = static_cast<std::size_t>(CPU_COUNT(&set));
    if (p == 0) p = std::thread::hardware_concurrency();
    if (p == 0) return 1;
    const std::size_t half = p / 2 > 1 ? p / 2 : 1;
    return half < kMaxThreads ? half : kMaxThreads;
}

std::variant<std::unique_ptr<Pool>, Failure> make_pool(std::optional<std::size_t> n_jobs) {
    const std::size_t threads = n_jobs && *n_jobs != 0 ? *n_jobs : default_threads();
    // Far beyond any machine's processors, more threads only cost memory and start-up time, and a
    // system limit on threads would otherwise be met halfway through a run.
    if (threads > kMaxThreads) return Failure{PyExc_ValueError, n_jobs_out_of_range(std::to_string(threads), false)};
    try {
        return std::make_unique<Pool>(threads);
    } catch (const std::exception& e) {
        return Failure{PyExc_ValueError, std::string("worker pool failed to initialise: ") + e.what()};
    }
}

}  // namespace tovrin::py
