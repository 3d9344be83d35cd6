// The worker pool of one call and the parallel map over guides. Results land in their index's slot,
// so they never depend on how the work was scheduled or on the number of threads.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tovrin {

class Pool {
public:
    // Exactly `threads` threads (at least 1) take part in work submitted through run(). Throws
    // what the thread library throws when the pool cannot be set up.
    explicit Pool(std::size_t threads);

    [[nodiscard]] std::size_t threads() const { return threads_; }

    // Runs `job` inside the pool; the caller blocks until it returns. Exceptions propagate.
    template <class F>
    decltype(auto) run(F&& job) {
        return arena_->execute(std::forward<F>(job));
    }

    // Tells the pool's threads they may exit; does not wait for them.
    void shutdown() { arena_->terminate(); }

private:
    std::size_t threads_;
    // Lifts the thread library's process-wide cap (the machine's processors) while this pool lives,
    // so that a pool asked for more threads gets them, silently.
    std::unique_ptr<oneapi::tbb::global_control> allowance_;
    std::unique_ptr<oneapi::tbb::task_arena> arena_;
};

// Calls fn(i) for i in [0, n) in parallel on the pool that is currently running the caller (or
// inline when there is none) and returns the results in index order. Exceptions thrown by fn are
// re-thrown on the calling thread.
template <class F>
auto parallel_map(std::size_t n, F&& fn) -> std::vector<decltype(fn(std::size_t{}))> {
    using R = decltype(fn(std::size_t{}));
    std::vector<R> out(n);
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = fn(i);
                              });
    return out;
}

}  // namespace tovrin
