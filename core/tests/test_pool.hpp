// The worker pool the model tests run on. Models take their pool explicitly; two threads, so that the
// tests exercise the parallel paths. Never destroyed: the thread library's workers may outlive main.
#pragma once

#include <cstdint>

#include "tovrin/parallel.hpp"
#include "tovrin/run_context.hpp"

inline tovrin::Pool& test_pool() {
    static tovrin::Pool* pool = new tovrin::Pool(2);
    return *pool;
}

// A call on the test pool, with the count floor `min_umi` (none by default).
inline tovrin::RunContext test_run(std::uint32_t min_umi = 0) { return {test_pool(), min_umi}; }
