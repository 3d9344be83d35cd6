// Builds a score matrix from per-guide fits, for any model that scores the stored counts of the
// guides it fitted: every stored entry (zeros included) of a fitted guide gets a confidence, every
// entry of an unfitted guide is left out, so it can never be assigned.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovrin/data.hpp"
#include "tovrin/error.hpp"
#include "tovrin/json.hpp"
#include "tovrin/parallel.hpp"
#include "tovrin/score.hpp"

namespace tovrin {

// `fitted(g)` says whether guide g has a fit; `confidence(cell, g, count)` scores one stored entry of
// a fitted guide. Fails only when the score would not fit its 32-bit offsets or indices. `params` is
// the model's parameters document, moved into the result. The rows are scored on `pool`.
template <class Fitted, class Confidence>
Result<ScoreMatrix> assemble_scores(const LoadedInput& input, Pool& pool, ModelId id, json::Object params, Fitted&& fitted,
                                    Confidence&& confidence) {
    const CountMatrix& counts = input.counts;
    const std::uint64_t n_cells = counts.n_cells(), n_guides = counts.n_guides();
    if (auto ok = check_score_size(0, n_guides); !ok) return fail(std::move(ok.error()));
    std::vector<char> has_fit(n_guides);
    for (std::uint64_t g = 0; g < n_guides; ++g) has_fit[g] = fitted(g) ? 1 : 0;

    // Row offsets first: the entries of fitted guides, refused before they could wrap 32 bits.
    const auto& row_ptr = counts.indptr();
    const auto& row_guides = counts.indices();
    const auto& row_counts = counts.data();
    std::vector<std::uint32_t> indptr(n_cells + 1, 0);
    std::uint64_t total = 0;
    for (std::uint64_t c = 0; c < n_cells; ++c) {
        for (std::uint64_t k = row_ptr[c]; k < row_ptr[c + 1]; ++k) total += has_fit[row_guides[k]];
        if (auto ok = check_score_size(total, n_guides); !ok) return fail(std::move(ok.error()));
        indptr[c + 1] = static_cast<std::uint32_t>(total);
    }

    // Each cell's entries land at its own offsets, so the rows can be scored in parallel with the
    // same result as one pass in cell order.
    std::vector<float> values(total);
    std::vector<std::uint32_t> umi(total), guides(total);
    pool.parallel_for(n_cells, 1024, [&](std::size_t first, std::size_t last) {
        for (std::uint64_t c = first; c != last; ++c) {
            std::uint64_t pos = indptr[c];
            for (std::uint64_t k = row_ptr[c]; k < row_ptr[c + 1]; ++k) {
                const std::uint64_t g = row_guides[k];
                if (!has_fit[g]) continue;
                const std::uint32_t x = row_counts[k];
                values[pos] = confidence(c, g, x);
                umi[pos] = x;
                guides[pos] = static_cast<std::uint32_t>(g);
                ++pos;
            }
        }
    });

    ScoreMatrix s;
    s.values = float32_array(std::move(values));
    s.umi_counts = uint32_array(std::move(umi));
    s.indices = uint32_array(std::move(guides));
    s.indptr = uint32_array(std::move(indptr));
    s.cell_barcodes = input.covariates.cell_barcodes;
    s.guide_ids = input.guide_ids;
    s.model_params = std::move(params);
    s.model = id;
    return s;
}

}  // namespace tovrin
