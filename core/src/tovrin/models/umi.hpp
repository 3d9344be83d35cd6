// `umi`: a guide is detected in a cell when its count reaches a fixed threshold.
#pragma once

#include <cstdint>

#include "tovrin/models/model.hpp"

namespace tovrin {

struct UmiModel {
    static constexpr ModelInfo info{
        "umi", Kind::SingleStage, ModelId{7},
        "every guide whose UMI count reaches a fixed threshold; several guides make a multi-infected cell"};

    std::uint32_t umi_threshold = 5;

    static constexpr auto settings() {
        return std::tuple{Setting{"umi_threshold", &UmiModel::umi_threshold, Exposure::Caller,
                                  "smallest count of a detected guide"}};
    }

    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

static_assert(AssignmentModel<UmiModel>);

}  // namespace tovrin
