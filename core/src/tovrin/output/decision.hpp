// The decision stage: a cell's best passing entry, and the threshold rule that turns any score matrix
// into the assignment table.
#pragma once

#include <cstdint>

#include "tovrin/data.hpp"
#include "tovrin/error.hpp"
#include "tovrin/output/output.hpp"
#include "tovrin/run_context.hpp"
#include "tovrin/score.hpp"

namespace tovrin {

// Collects the passing entries of one cell and keeps the best: highest confidence, then highest count;
// on a full tie the entry offered first (the lower guide, offered in guide order) stays best.
class BestEntry {
public:
    void offer(std::uint64_t guide, std::uint32_t count, float confidence) {
        if (passing_ == 0 || confidence > confidence_ || (confidence == confidence_ && count > count_)) {
            guide_ = guide;
            count_ = count;
            confidence_ = confidence;
        }
        ++passing_;
    }

    [[nodiscard]] std::uint64_t passing() const { return passing_; }

    // The cell's row: the best entry with the multi-infected flag and the (saturated) number of
    // passing guides, or an unassigned row when nothing passed.
    void write_row(AssignmentOutputBuilder& out, const arrow::ArrayData& guide_ids) const {
        if (passing_ == 0) {
            out.append_unassigned(0);
            return;
        }
        out.append_assigned(guide_ids, guide_, count_, passing_ > 1, saturate_u8(passing_), confidence_);
    }

private:
    std::uint64_t passing_ = 0;
    std::uint64_t guide_ = 0;
    std::uint32_t count_ = 0;
    float confidence_ = 0.0f;
};

// Turns a score matrix into the assignment table: an entry passes when its confidence is >=
// min_confidence (NaN never passes); a cell reports its best passing entry and every passing pair is
// recorded; an entry whose count lies below `min_umi` never passes. The score is only read, so it can
// be decided again at other thresholds. A score that breaks its own invariants stops with an
// InternalError instead of being read out of bounds.
Result<AssignmentResult> decide_threshold(const ScoreMatrix& scores, float min_confidence, std::uint32_t min_umi = 0);

}  // namespace tovrin

namespace tovrin {

// The `assign` of a two-stage model: its scoring stage, then the decision at its own min_confidence
// and the call's count floor; the score is dropped afterwards.
template <class M>
Result<AssignmentResult> score_then_decide(const M& model, const LoadedInput& input, const RunContext& run) {
    auto scores = model.score(input, run.pool);
    if (!scores) return fail(std::move(scores.error()));
    auto decided = decide_threshold(*scores, model.min_confidence, run.min_umi);
    if (decided) decided->fits = std::move(scores->fits);
    return decided;
}

}  // namespace tovrin
