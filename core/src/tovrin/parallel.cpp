#include "tovrin/parallel.hpp"

#include <pthread.h>

#include <climits>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tovrin {

namespace {
// Set on the threads that run a pool's work, for as long as they run it, so that cancellation_point()
// answers to the pool's control.
thread_local RunControl* t_control = nullptr;

// Starts `n` threads with the thread library's stack size, holds them until all are running, then
// lets them finish. The library starts its workers later, from its own threads, where a failed start
// cannot be caught and ends the process; asking the system first turns that into an error here.
void check_threads_can_start(std::size_t n, std::size_t stack_size) {
    std::latch release(1);
    std::vector<pthread_t> started;
    started.reserve(n);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
    int err = 0;
    for (std::size_t i = 0; i < n && err == 0; ++i) {
        pthread_t t;
        err = pthread_create(
            &t, &attr,
            [](void* latch) -> void* {
                static_cast<std::latch*>(latch)->wait();
                return nullptr;
            },
            &release);
        if (err == 0) started.push_back(t);
    }
    pthread_attr_destroy(&attr);
    release.count_down();
    for (pthread_t t : started) pthread_join(t, nullptr);
    if (err != 0) {
        throw std::runtime_error("cannot start " + std::to_string(n + 1) + " threads: " + std::strerror(err) + " (" +
                                 std::to_string(started.size() + 1) + " could be started)");
    }
}

}  // namespace

void cancellation_point() {
    if (t_control && t_control->stop.load(std::memory_order_relaxed)) throw Cancelled();
}

ControlScope::ControlScope(RunControl* control) : saved_(t_control) { t_control = control; }
ControlScope::~ControlScope() { t_control = saved_; }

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
        check_threads_can_start(threads_ - 1, global_control::active_value(global_control::thread_stack_size));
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

void Pool::parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
    RunControl* control = &control_;
    auto stopped = [control] { return control->stop.load(std::memory_order_relaxed); };
    // Entering the arena from a thread already inside it runs the loop in place.
    impl_->arena->execute([&] {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain < 1 ? 1 : grain),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                      if (stopped()) return;
                                      ControlScope scope(control);
                                      body(r.begin(), r.end());
                                  });
    });
    if (stopped()) throw Cancelled();
}

}  // namespace tovrin
