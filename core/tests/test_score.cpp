/*
 * Tests the score-size limit and decide_threshold. decide_threshold turns a score into a table
 * with one row per cell, plus a CSR of assigned cell–guide pairs. A score holds, for each cell, a
 * row of guide entries, each with a UMI count and a confidence. Scores are built with make_score,
 * and results are read back through table_row and assigned_pairs. The tests cover the pass rule,
 * tie-breaking of the top guide, the saturating detected count, that the score is only read, and
 * that inconsistent offsets or arrays throw InternalError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "score_fixtures.hpp"
#include "tovrin/output/decision.hpp"

using namespace tovrin;
using namespace score_fixtures;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

namespace {
// Used both as a confidence and as a threshold, where it must never satisfy the comparison.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
}

TEST(ScoreSize, RefusesWhatThirtyTwoBitOffsetsCannotAddress) {
    // The limit is inclusive for both arguments: kMaxScoreEntries passes and one more, rendered as
    // 4294967296, is refused, so kMaxScoreEntries is 4294967295.
    EXPECT_TRUE(check_score_size(kMaxScoreEntries, kMaxScoreEntries).has_value());
    auto entries = check_score_size(kMaxScoreEntries + 1, 3);
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().render(),
              "the score matrix would hold 4294967296 entries, more than its 32-bit offsets can address");
    // The second argument is checked on its own, and its message names guides instead of entries.
    auto guides = check_score_size(0, kMaxScoreEntries + 1);
    ASSERT_FALSE(guides.has_value());
    EXPECT_NE(guides.error().render().find("4294967296 guides"), std::string::npos);
}

// Every rule of the decision on one cell: the row written and the pairs recorded.
TEST(DecideThreshold, DecisionRulesForOneCell) {
    // 300 guides, each with one UMI at confidence 0.9: all pass, the tie on both keys picks g0,
    // and the count of passing guides exceeds what the detected column holds.
    ScoreRow many;
    for (std::uint32_t g = 0; g < 300; ++g) many.push_back({g, 1, 0.9f});
    struct Case {
        const char* what;
        ScoreRow row;
        float threshold;
        // Fields in order: unassigned flag, top guide, its UMIs, its confidence, multi-infected
        // flag, detected count; a default TableRow is the unassigned row.
        TableRow expect;
        // Guide indices recorded as pairs for the cell, in guide order.
        std::vector<std::uint64_t> pairs;
    };
    const Case cases[] = {
        {"no stored entries", {}, 0.5f, {}, {}},
        {"all below: detected 0, not the stored count", {{0, 5, 0.2f}, {2, 9, 0.49f}}, 0.5f, {}, {}},
        {"equal to the threshold passes", {{1, 4, 0.5f}}, 0.5f, {false, "g1", 4, 0.5f, false, 1}, {1}},
        {"highest confidence wins", {{0, 50, 0.7f}, {1, 2, 0.95f}}, 0.5f, {false, "g1", 2, 0.95f, true, 2}, {0, 1}},
        {"tie on confidence: more UMIs", {{0, 3, 0.9f}, {1, 8, 0.9f}}, 0.5f, {false, "g1", 8, 0.9f, true, 2}, {0, 1}},
        {"tie on both: lower guide", {{0, 8, 0.9f}, {3, 8, 0.9f}}, 0.5f, {false, "g0", 8, 0.9f, true, 2}, {0, 3}},
        {"only passing pairs are recorded",
         {{0, 1, 0.1f}, {1, 1, 0.8f}, {2, 1, 0.3f}, {3, 1, 0.6f}},
         0.5f,
         {false, "g1", 1, 0.8f, true, 2},
         {1, 3}},
        {"NaN never passes", {{0, 9, kNaN}, {1, 1, 0.6f}}, 0.5f, {false, "g1", 1, 0.6f, false, 1}, {1}},
        {"NaN threshold passes nothing", {{0, 9, 1.0f}}, kNaN, {}, {}},
        {"threshold 0 takes non-negative entries", {{0, 0, 0.0f}}, 0.0f, {false, "g0", 0, 0.0f, false, 1}, {0}},
        {"threshold above 1 takes nothing", {{0, 9, 1.0f}}, 1.5f, {}, {}},
        {"a negative threshold is used unchanged", {{0, 9, -0.25f}}, -0.5f, {false, "g0", 9, -0.25f, false, 1}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is a single cell over 300 guides, so guide indices name g0 to g299.
        auto r = decide_threshold(make_score(300, {c.row}), c.threshold).value();
        ASSERT_EQ(r.record_batch.num_rows, 1);
        EXPECT_EQ(table_row(r, 0), c.expect);
        std::vector<std::uint64_t> guides;
        for (auto [cell, g] : assigned_pairs(r)) guides.push_back(g);
        EXPECT_EQ(guides, c.pairs);
    }

    // The detected count saturates, the multi-infected flag does not.
    auto r = decide_threshold(make_score(300, {many}), 0.5f).value();
    // 300 passing guides give a detected count of 255, while all 300 pairs are still recorded.
    EXPECT_EQ(table_row(r, 0), (TableRow{false, "g0", 1, 0.9f, true, 255}));
    EXPECT_EQ(r.assigned.indices.size(), 300u);
}

TEST(DecideThreshold, RowsPairsAndModelNameAcrossCells) {
    // Four cells over four guides, scored by ModelId{2}; at 0.8, cell 2 passes g0 (0.99) and g3
    // (0.85), and cell 3's 0.1 fails.
    auto s = make_score(4, {{{2, 7, 0.9f}}, {}, {{0, 1, 0.99f}, {3, 2, 0.85f}}, {{1, 5, 0.1f}}}, ModelId{2});
    auto r = decide_threshold(s, 0.8f).value();
    ASSERT_EQ(r.record_batch.num_rows, 4);
    EXPECT_EQ(table_row(r, 0).guide, "g2");
    EXPECT_TRUE(table_row(r, 1).unassigned);
    EXPECT_EQ(table_row(r, 2).guide, "g0");
    EXPECT_TRUE(table_row(r, 3).unassigned);
    EXPECT_EQ(assigned_pairs(r), (Pairs{{0, 2}, {2, 0}, {2, 3}}));
    // The offsets count pairs per cell: 1, 0, 2, 0.
    EXPECT_EQ(r.assigned.indptr, (std::vector<std::uint64_t>{0, 1, 1, 3, 3}));
    // The barcodes are the score's own array, and the model column names the scoring model.
    EXPECT_EQ(r.record_batch.columns[0], s.cell_barcodes);
    const auto& model = *r.record_batch.columns[5];
    EXPECT_EQ(arrow::utf8_value(*model.dictionary, 0), "neg_binomial");
    EXPECT_EQ(model.dictionary->length, 1);

    // The score is only read: deciding again gives the same table, a lower threshold only adds pairs.
    auto again = decide_threshold(s, 0.8f).value();
    auto lower = decide_threshold(s, 0.05f).value();
    EXPECT_EQ(assigned_pairs(again), assigned_pairs(r));
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(table_row(again, i), table_row(r, i));
    // At 0.05 only cell 3's g1 (0.1) is added; the other pairs stay as they were.
    EXPECT_EQ(assigned_pairs(lower), (Pairs{{0, 2}, {2, 0}, {2, 3}, {3, 1}}));
}

TEST(DecideThreshold, NoCells) {
    // An empty offsets array and a lone 0 both describe zero cells.
    for (std::vector<std::uint32_t> indptr : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{0}}) {
        auto s = make_score(3, {});
        s.indptr = uint32_array(std::move(indptr));
        auto r = decide_threshold(s, 0.5f).value();
        EXPECT_EQ(r.record_batch.num_rows, 0);
        // The table keeps all nine columns even with no rows.
        EXPECT_EQ(r.record_batch.columns.size(), 9u);
        EXPECT_EQ(r.assigned.indptr, (std::vector<std::uint64_t>{0}));
    }
}

TEST(DecideThreshold, BrokenScoreStopsWithoutReadingOutOfBounds) {
    // Guide index 2 with only two guides.
    auto guide_out_of_range = make_score(2, {{{2, 1, 0.9f}}});
    // An inconsistent score throws InternalError instead of returning an error value.
    EXPECT_THROW((void)decide_threshold(guide_out_of_range, 0.5f), InternalError);
    auto offsets_past_entries = make_score(2, {{{0, 1, 0.9f}}});
    // The offsets end at 5 while only one entry is stored.
    offsets_past_entries.indptr = uint32_array({0, 5});
    EXPECT_THROW((void)decide_threshold(offsets_past_entries, 0.5f), InternalError);
    auto decreasing = make_score(2, {{{0, 1, 0.9f}}, {}, {}});
    // The offsets go from 1 back to 0.
    decreasing.indptr = uint32_array({0, 1, 0, 1});
    EXPECT_THROW((void)decide_threshold(decreasing, 0.5f), InternalError);
    auto short_counts = make_score(2, {{{0, 1, 0.9f}}});
    // The UMI counts are shorter than the stored entries.
    short_counts.umi_counts = uint32_array({});
    EXPECT_THROW((void)decide_threshold(short_counts, 0.5f), InternalError);
}
