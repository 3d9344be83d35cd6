/*
 * Checks MaxModel's rule through table_rows::check_cases: a cell goes, with a posterior of 1, to
 * the guide holding the strictly largest count once that count reaches umi_threshold. A tie at the
 * largest leaves the cell unassigned with the number of tied guides, which saturates at 255, and
 * stored zeros never assign. Further tests cover an input with no cells, that assign builds no
 * column copy of the counts, and the parameters' JSON.
 */
#include <gtest/gtest.h>

#include "table_rows.hpp"
#include "tovrin/json.hpp"
#include "tovrin/models/max.hpp"
#include "test_pool.hpp"

using namespace tovrin;
using namespace table_rows;

TEST(MaxModel, UniqueLargestCountWins) {
    check_cases(MaxModel{}, 300,
                {
                    {"no entries", {}, unassigned(), {}},
                    {"only stored zeros", {{1, 0}, {4, 0}}, unassigned(), {}},
                    {"unique largest", {{2, 3}, {5, 1}}, assigned("g2", 3, 1.0f), {2}},
                    {"largest last", {{0, 1}, {1, 2}, {9, 8}}, assigned("g9", 8, 1.0f), {9}},
                    {"stored zero beside the largest", {{0, 0}, {3, 1}}, assigned("g3", 1, 1.0f), {3}},
                    {"tie for the largest", {{0, 4}, {1, 4}, {7, 2}}, unassigned(2), {}},
                    {"tie below the largest does not matter", {{0, 2}, {1, 2}, {7, 5}}, assigned("g7", 5, 1.0f), {7}},
                    {"300 tied guides saturate", same_count(300, 6), unassigned(255), {}},
                    {"254 tied guides", same_count(254, 6), unassigned(254), {}},
                    {"largest count of the 32-bit range", {{0, 4294967295u}, {1, 4294967294u}},
                     assigned("g0", 4294967295u, 1.0f), {0}},
                });
}

TEST(MaxModel, ThresholdOnTheLargestCount) {
    // The threshold is inclusive: 10 assigns, 9 does not. A tie at 10 reports its 2 guides, a tie
    // at 9 reports none, so ties are only counted once the threshold is met.
    check_cases(MaxModel{.umi_threshold = 10}, 3,
                {
                    {"below", {{0, 9}}, unassigned(), {}},
                    {"at", {{0, 10}}, assigned("g0", 10, 1.0f), {0}},
                    {"tie at the threshold", {{0, 10}, {2, 10}}, unassigned(2), {}},
                    {"tie below the threshold", {{0, 9}, {2, 9}}, unassigned(), {}},
                });
}

TEST(MaxModel, NoCellsGivesAnEmptyTable) {
    auto input = fixtures::make_input(3, {});
    auto r = MaxModel{}.assign(input, test_run()).value();
    EXPECT_EQ(r.record_batch.num_rows, 0);
    EXPECT_EQ(r.assigned.indptr, (std::vector<std::uint64_t>{0}));
}

TEST(MaxModel, DoesNotBuildTheColumnCopy) {
    auto input = fixtures::make_input(2, {{{0, 1}}});
    (void)MaxModel{}.assign(input, test_run()).value();
    EXPECT_FALSE(input.counts.has_csc());
}

TEST(MaxModel, ParamsJson) {
    EXPECT_EQ(json::serialize(params_json(MaxModel{})).value(), R"({"umi_threshold":0})");
    EXPECT_EQ(json::serialize(params_json(MaxModel{.umi_threshold = 7})).value(), R"({"umi_threshold":7})");
}
