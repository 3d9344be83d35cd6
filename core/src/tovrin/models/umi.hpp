// `umi`: a guide is detected in a cell when its count reaches a fixed threshold.
#pragma once

#include <cstdint>

#include "tovrin/models/model.hpp"

namespace tovrin {

struct UmiModel {
    std::uint32_t umi_threshold = 5;

    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input) const;
    [[nodiscard]] json::Object params_json() const;
};

static_assert(AssignmentModel<UmiModel>);

}  // namespace tovrin
