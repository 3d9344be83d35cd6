// Errors of the core: plain values carrying a message and the chain of causes beneath it.
// Each layer adds one fixed context line; only the Python binding turns them into exceptions.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first, the innermost description last

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> under) : message(std::move(msg)), causes(std::move(under)) {}

    // Wraps this error under a new outer context: the old message becomes the first cause.
    [[nodiscard]] Error context(std::string outer) && {
        std::vector<std::string> chain;
        chain.reserve(causes.size() + 1);
        chain.push_back(std::move(message));
        for (auto& c : causes) chain.push_back(std::move(c));
        return Error(std::move(outer), std::move(chain));
    }
    [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    // The message followed by each cause, each introduced by ": ".
    [[nodiscard]] std::string render() const {
        std::string out = message;
        for (const auto& c : causes) {
            out += ": ";
            out += c;
        }
        return out;
    }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Propagation: binds `var` to the value of `expr` (a Result<T>), or returns its error from the
// enclosing function, wrapped under the context `ctx` (evaluated only on failure).
#define TOVRIN_TRY_CTX(var, expr, ctx)                                                        \
    auto var##_or = (expr);                                                                   \
    if (!var##_or) return ::tovrin::fail(std::move(var##_or.error()).context(ctx));           \
    auto var = std::move(*var##_or)

// The same without a context of its own.
#define TOVRIN_TRY(var, expr)                                                                 \
    auto var##_or = (expr);                                                                   \
    if (!var##_or) return ::tovrin::fail(std::move(var##_or.error()));                        \
    auto var = std::move(*var##_or)

// A broken invariant of the engine itself (never bad input): the binding reports it through
// its BaseException-derived class instead of an ordinary Python error.
class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace tovrin
