// `max`: a cell gets the guide holding its largest count, when that count is unique, non-zero and
// at least a threshold. A tie for the largest count leaves the cell unassigned.
#pragma once

#include <cstdint>

#include "tovrin/models/model.hpp"

namespace tovrin {

struct MaxModel {
    std::uint32_t umi_threshold = 0;

    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input) const;
    [[nodiscard]] json::Object params_json() const;
};

static_assert(AssignmentModel<MaxModel>);

}  // namespace tovrin
