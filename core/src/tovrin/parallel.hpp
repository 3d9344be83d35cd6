// The worker pool of one call and the one parallel hook every model uses. Work is split into index
// ranges; results land in their index's slot, so they never depend on how the work was scheduled or
// on the number of threads. The thread library stays behind this header: no model includes it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovrin {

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

    // Tells the pool's threads they may exit; does not wait for them.
    void shutdown();

private:
    void execute(FunctionRef<void()> job);

    struct Impl;
    std::size_t threads_;
    std::unique_ptr<Impl> impl_;
};

// Calls body(begin, end) over consecutive blocks covering [0, n), in parallel on the pool that is
// currently running the caller (the thread library's default pool when there is none). Blocks are
// split no finer than `grain` indices. Exceptions thrown by body are re-thrown on the calling thread.
void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body);

// fn(i) for i in [0, n), in parallel, the results returned in index order.
template <class F>
auto parallel_map(std::size_t n, F&& fn) -> std::vector<decltype(fn(std::size_t{}))> {
    std::vector<decltype(fn(std::size_t{}))> out(n);
    parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) out[i] = fn(i);
    });
    return out;
}

}  // namespace tovrin
