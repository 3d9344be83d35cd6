#include "tovrin/parallel.hpp"

#include <climits>
#include <stdexcept>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tovrin {

namespace {
// Set on the thread that runs a pool's job, for as long as it runs it; parallel_for hands the pointer
// to the workers it uses.
thread_local RunControl* t_control = nullptr;
}  // namespace

RunControl* current_control() { return t_control; }

void cancellation_point() {
    if (t_control && t_control->stop.load(std::memory_order_relaxed)) throw Cancelled();
}

struct Pool::Impl {
    // Lifts the thread library's process-wide cap (the machine's processors) while this pool lives,
    // so that a pool asked for more threads gets them, silently.
    std::unique_ptr<oneapi::tbb::global_control> allowance;
    std::unique_ptr<oneapi::tbb::task_arena> arena;
};

Pool::Pool(std::size_t threads) : threads_(threads < 1 ? 1 : threads), impl_(std::make_unique<Impl>()) {
    if (threads_ > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("cannot start " + std::to_string(threads_) + " threads");
    }
    using oneapi::tbb::global_control;
    if (threads_ > global_control::active_value(global_control::max_allowed_parallelism)) {
        impl_->allowance = std::make_unique<global_control>(global_control::max_allowed_parallelism, threads_);
    }
    // One slot is the submitting thread's own; the others are filled by worker threads.
    impl_->arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(threads_), 1);
    impl_->arena->initialize();
}

Pool::~Pool() = default;

void Pool::shutdown() { impl_->arena->terminate(); }

void Pool::execute(FunctionRef<void()> job) {
    impl_->arena->execute([&] {
        RunControl* outer = t_control;
        t_control = &control_;
        try {
            job();
        } catch (...) {
            t_control = outer;
            throw;
        }
        t_control = outer;
    });
}

void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
    RunControl* control = t_control;
    auto stopped = [control] { return control && control->stop.load(std::memory_order_relaxed); };
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain < 1 ? 1 : grain),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  if (!stopped()) body(r.begin(), r.end());
                              });
    if (stopped()) throw Cancelled();
}

}  // namespace tovrin
