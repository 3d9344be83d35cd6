// `ratio`: a cell gets its top guide when that guide holds more than a set fraction of the cell's
// guide counts. The fraction is taken in 32-bit floats and reported as the confidence.
#pragma once

#include "tovrin/models/model.hpp"

namespace tovrin {

struct RatioModel {
    static constexpr ModelInfo info{
        "ratio", Kind::SingleStage, ModelId{8},
        "the cell's top guide when it holds more than a set fraction of the cell's guide counts"};

    float min_fraction = 0.3f;

    static constexpr auto settings() {
        return std::tuple{Setting{"min_fraction", &RatioModel::min_fraction, Exposure::Caller,
                                  "share of the cell's guide counts the top guide must exceed"}};
    }

    [[nodiscard]] Result<AssignmentResult> assign(const LoadedInput& input, const RunContext& run) const;
};

static_assert(AssignmentModel<RatioModel>);

}  // namespace tovrin
