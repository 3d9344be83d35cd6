// `quantiles`: one threshold per guide, the fraction of the cell total that the top `quantile` share
// of the guide's counted cells reach; a cell is assigned every guide whose fraction reaches the
// guide's threshold, and its row names the one with the largest fraction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tovrin/models/model.hpp"

namespace tovrin {

struct QuantilesModel {
    static constexpr ModelInfo info{
        "quantiles", Kind::SingleStage, ModelId{6},
        "per-guide thresholds on the guide's share of each cell's UMIs, set at a quantile"};

    float quantile = 0.1f;

    static constexpr auto settings() {
        return std::tuple{Setting{"quantile", &QuantilesModel::quantile, Exposure::Caller,
                                  "top share of a guide's counted cells that sets its threshold"}};
    }

    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;

    // The threshold of every guide, in guide order; absent for a guide that is never assigned.
    // Computed in parallel over the guides on the pool running the caller.
    [[nodiscard]] std::vector<std::optional<double>> thresholds(const LoadedInput& input, Pool& pool) const;
};

static_assert(AssignmentModel<QuantilesModel>);

// How many of a guide's n counted cells set its threshold: floor(n × quantile) in doubles, with a
// negative or NaN product giving 0, and never more than n (a quantile above 1 then acts as 1).
std::uint64_t quantile_rank(std::uint64_t n, float quantile);

}  // namespace tovrin
