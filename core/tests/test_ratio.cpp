/*
 * Checks RatioModel on tables of per-cell guide counts. A cell goes to its largest guide only when
 * that guide's share of the row total is strictly above min_fraction, and a tie goes to the lower
 * guide index. The default min_fraction is 0.3f, as ParamsJson prints it. Further cases cover NaN,
 * a minimum of 1, totals past 32 bits and float rounding of the operands.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "table_rows.hpp"
#include "tovrin/json.hpp"
#include "tovrin/models/ratio.hpp"
#include "test_pool.hpp"

using namespace tovrin;
using namespace table_rows;

TEST(RatioModel, TopGuideShareOfTheRowTotal) {
    // With the default 0.3f, four equal shares of 0.25 stay unassigned while a share of 1/3
    // passes. Stored zeros add nothing to a total, so a row holding only zeros assigns nothing.
    check_cases(RatioModel{}, 8,
                {
                    {"no entries", {}, unassigned(), {}},
                    {"only stored zeros", {{0, 0}, {2, 0}}, unassigned(), {}},
                    {"clear top", {{0, 3}, {1, 7}}, assigned("g1", 7, 7.0f / 10.0f), {1}},
                    {"tie keeps the lower guide", {{0, 5}, {1, 5}}, assigned("g0", 5, 0.5f), {0}},
                    {"four equal shares", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, unassigned(), {}},
                    {"single entry", {{6, 2}}, assigned("g6", 2, 1.0f), {6}},
                    {"stored zero counted in no share", {{0, 0}, {5, 3}}, assigned("g5", 3, 1.0f), {5}},
                    {"one third", {{0, 1}, {1, 1}, {2, 1}}, assigned("g0", 1, 1.0f / 3.0f), {0}},
                    // 3 / 10 in floats is 0.3f itself: not strictly greater.
                    {"exactly the minimum", {{0, 3}, {1, 3}, {2, 2}, {3, 2}}, unassigned(), {}},
                    // As floats the operands are 16777216 and 16777218: the fraction is
                    // 0.99999988…, where the exactly rounded 16777217 / 16777218 would be 0.99999994….
                    {"float operands", {{0, 16777217u}, {1, 1u}}, assigned("g0", 16777217u, 0.99999988079071044921875f), {0}},
                });
}

TEST(RatioModel, StrictlyAboveTheMinimum) {
    // 7 / 10 computed in float equals 0.7f, so the raised minimum rejects it, while a lone entry's
    // share of 1.0 still passes.
    check_cases(RatioModel{.min_fraction = 0.7f}, 2,
                {
                    {"equal in float arithmetic", {{0, 3}, {1, 7}}, unassigned(), {}},
                    {"single entry", {{1, 1}}, assigned("g1", 1, 1.0f), {1}},
                });
    // A share is never above 1, so a minimum of 1 leaves the cell unassigned.
    check_cases(RatioModel{.min_fraction = 1.0f}, 2, {{"never above 1", {{1, 1}}, unassigned(), {}}});
    // Every comparison with NaN is false, so no share can pass the minimum.
    check_cases(RatioModel{.min_fraction = std::nanf("")}, 2, {{"NaN assigns nothing", {{1, 1}}, unassigned(), {}}});
}

TEST(RatioModel, RowTotalBeyondThe32BitRange) {
    // 2 × 4294967295 wraps to 4294967294 in 32 bits; the 64-bit total gives the true fraction 0.5.
    check_cases(RatioModel{}, 2,
                {{"two maximal counts", {{0, 4294967295u}, {1, 4294967295u}}, assigned("g0", 4294967295u, 0.5f), {0}}});
}

TEST(RatioModel, DoesNotBuildTheColumnCopy) {
    // Assigning reads only the row form; the count matrix must still have no column copy built
    // afterwards.
    auto input = fixtures::make_input(2, {{{0, 1}}});
    (void)RatioModel{}.assign(input, test_run()).value();
    EXPECT_FALSE(input.counts.has_csc());
}

TEST(RatioModel, ParamsJson) {
    // The float 0.3f widens to the double 0.30000001192092896, which the serializer prints in
    // full. A NaN minimum is written as JSON null.
    EXPECT_EQ(json::serialize(params_json(RatioModel{})).value(), R"({"min_fraction":0.30000001192092896})");
    EXPECT_EQ(json::serialize(params_json(RatioModel{.min_fraction = std::nanf("")})).value(),
              R"({"min_fraction":null})");
}
