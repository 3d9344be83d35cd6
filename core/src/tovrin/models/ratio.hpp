// `ratio`: a cell gets its top guide when that guide holds more than a set fraction of the cell's
// guide counts. The fraction is taken in 32-bit floats and reported as the confidence.
#pragma once

#include "tovrin/models/model.hpp"

namespace tovrin {

struct RatioModel {
    float min_fraction = 0.3f;

    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input) const;
    [[nodiscard]] json::Object params_json() const;
};

static_assert(AssignmentModel<RatioModel>);

}  // namespace tovrin
