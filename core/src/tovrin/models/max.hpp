// `max`: a cell gets the guide holding its largest count, when that count is unique, non-zero and
// at least a threshold. A tie for the largest count leaves the cell unassigned.
#pragma once

#include <cstdint>

#include "tovrin/models/model.hpp"

namespace tovrin {

struct MaxModel {
    static constexpr ModelInfo info{
        "max", Kind::SingleStage, ModelId{9},
        "the cell's single largest guide count, when unique and non-zero; ties stay unassigned"};

    std::uint32_t umi_threshold = 0;

    static constexpr auto settings() {
        return std::tuple{Setting{"umi_threshold", &MaxModel::umi_threshold, Exposure::Caller,
                                  "smallest count the largest may have"}};
    }

    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

static_assert(AssignmentModel<MaxModel>);

}  // namespace tovrin
