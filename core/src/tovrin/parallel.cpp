#include "tovrin/parallel.hpp"

#include <climits>
#include <stdexcept>
#include <string>

namespace tovrin {

Pool::Pool(std::size_t threads) : threads_(threads < 1 ? 1 : threads) {
    if (threads_ > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("cannot start " + std::to_string(threads_) + " threads");
    }
    using oneapi::tbb::global_control;
    if (threads_ > global_control::active_value(global_control::max_allowed_parallelism)) {
        allowance_ = std::make_unique<global_control>(global_control::max_allowed_parallelism, threads_);
    }
    // One slot is the submitting thread's own; the others are filled by worker threads.
    arena_ = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(threads_), 1);
    arena_->initialize();
}

}  // namespace tovrin
