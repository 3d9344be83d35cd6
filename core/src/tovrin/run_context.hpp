// The call's side of a model run.
#pragma once

#include <cstdint>

#include "tovrin/parallel.hpp"

namespace tovrin {

// What a call gives a model besides its input and its own settings: the pool its parallel work runs
// on, and the caller's count floor. A pair whose count lies below `min_umi` is not called, whatever
// its confidence (0, the default, is no floor). The floor belongs to the call, not to the model: it
// is none of the model's settings and leaves its parameters document as it is.
struct RunContext {
    Pool& pool;
    std::uint32_t min_umi = 0;
};

}  // namespace tovrin
