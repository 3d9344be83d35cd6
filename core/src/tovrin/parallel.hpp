// The worker pool of one call and the one parallel hook every model uses. The entry point builds the
// pool with the caller's number of threads and hands it down explicitly: a model runs its parallel
// loops on the pool it was given, never on one it finds. Work is split into index ranges; results land
// in their index's slot, so they never depend on how the work was scheduled or on the number of
// threads. The thread library stays behind this header: no model includes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovrin {

// How a caller watches and stops the work of one pool: the engine counts finished work items (per
// guide, per batch) and checks the stop request between them and inside long fits and reads. Neither
// changes any result: work that is stopped is thrown away as a whole.
struct RunControl {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
};

// Thrown on the calling thread when the work was stopped through its RunControl.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("stopped on request") {}
};

// Throws Cancelled when the running job was asked to stop; a cheap check for long sequential loops.
// The job's control is known to every thread that runs part of it (Pool::run and the loops below set
// it), so fits deep inside a loop can check it without being handed the pool.
void cancellation_point();

// Makes `control` the calling thread's control while it lives (for work that runs outside a pool, such
// as a read on a thread of its own), so that cancellation_point() answers to it.
class ControlScope {
public:
    explicit ControlScope(RunControl* control);
    ~ControlScope();
    ControlScope(const ControlScope&) = delete;
    ControlScope& operator=(const ControlScope&) = delete;

private:
    RunControl* saved_;
};

// A non-owning reference to a callable, cheap to pass across the type-erased boundary below.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor): a view, like std::function_ref
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

class Pool {
public:
    // Exactly `threads` threads (at least 1) take part in work submitted through run(). Throws
    // what the thread library throws when the pool cannot be set up.
    explicit Pool(std::size_t threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    [[nodiscard]] std::size_t threads() const { return threads_; }

    // Runs `job` inside the pool; the caller blocks until it returns. Exceptions propagate.
    template <class F>
    auto run(F&& job) -> decltype(job()) {
        using R = decltype(job());
        if constexpr (std::is_void_v<R>) {
            execute([&] { job(); });
        } else {
            std::optional<R> out;
            execute([&] { out.emplace(job()); });
            return std::move(*out);
        }
    }

    // Calls body(begin, end) over consecutive blocks covering [0, n), in parallel on this pool's
    // threads, from inside run() or from outside (it then enters the pool itself). Blocks are split no
    // finer than `grain` indices. Exceptions thrown by body are re-thrown on the calling thread; a
    // block not yet started when a stop is requested is skipped, and Cancelled is thrown at the end.
    void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body);

    // fn(i) for i in [0, n), in parallel, the results returned in index order. Each finished item
    // counts as one unit of progress, and a stop request is honoured between items.
    template <class F>
    auto parallel_map(std::size_t n, F&& fn) -> std::vector<decltype(fn(std::size_t{}))> {
        std::vector<decltype(fn(std::size_t{}))> out(n);
        control_.total.fetch_add(n, std::memory_order_relaxed);
        parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i != end; ++i) {
                if (control_.stop.load(std::memory_order_relaxed)) return;
                out[i] = fn(i);
                control_.done.fetch_add(1, std::memory_order_relaxed);
            }
        });
        return out;
    }

    // Tells the pool's threads they may exit; does not wait for them.
    void shutdown();

    // Progress and the stop request of the work run through this pool; safe from any thread.
    [[nodiscard]] RunControl& control() { return control_; }

private:
    void execute(FunctionRef<void()> job);

    struct Impl;
    std::size_t threads_;
    std::unique_ptr<Impl> impl_;
    RunControl control_;
};

}  // namespace tovrin
