#include "tovrin/fitting/ordered_sums.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrin {
namespace {

// W running sums over a block whose rows are W doubles; per point, one plain addition per column, in
// point order. With SSE2 the sums live in W / 2 registers for the whole pass (written with intrinsics:
// left to itself the compiler keeps them in memory); the additions are the same either way.
template <std::size_t W>
void block_sums(const std::vector<std::uint32_t>& id, const double* block, double* out) {
#if defined(__SSE2__)
    constexpr std::size_t kRegisters = W / 2;
    __m128d s[kRegisters];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kRegisters; ++v) s[v] = _mm_setzero_pd();
    for (const std::uint32_t j : id) {
        const double* r = block + static_cast<std::size_t>(j) * W;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kRegisters; ++v) s[v] = _mm_add_pd(s[v], _mm_loadu_pd(r + 2 * v));
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kRegisters; ++v) _mm_storeu_pd(out + 2 * v, s[v]);
#else
    double sum[W] = {};
    for (const std::uint32_t j : id) {
        const double* row = block + static_cast<std::size_t>(j) * W;
        for (std::size_t k = 0; k < W; ++k) sum[k] += row[k];
    }
    std::copy(sum, sum + W, out);
#endif
}

}  // namespace

void ColumnTable::reset(std::size_t rows, std::size_t columns) {
    // Each point's row is read whole, so a narrow block where the columns allow: 8 doubles are one
    // cache line. Wider sets of columns take blocks of 16 (eight registers of sums).
    const std::size_t width = columns <= 8 ? 8 : 16;
    const std::size_t blocks = std::max<std::size_t>((columns + width - 1) / width, 1);
    if (width != width_ || blocks != blocks_ || rows != rows_) values_.assign(rows * blocks * width, 0.0);
    width_ = width;
    rows_ = rows;
    blocks_ = blocks;
    sums_.resize(blocks_ * width_);
}

void ColumnTable::sum(const std::vector<std::uint32_t>& id) {
    for (std::size_t b = 0; b < blocks_; ++b) {
        const double* block = values_.data() + b * rows_ * width_;
        double* out = sums_.data() + b * width_;
        if (width_ == 8) {
            block_sums<8>(id, block, out);
        } else {
            block_sums<16>(id, block, out);
        }
    }
}

}  // namespace tovrin
