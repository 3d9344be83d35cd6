/*
 * Tests the quantile model, which for each guide ranks the fractions (count over the cell's total)
 * of the cells where that guide has a nonzero count. quantile_rank turns that cell count and the
 * quantile into a rank k, and thresholds gives each guide its k-th largest fraction, or nothing
 * when k is 0. assign then passes each counted entry whose fraction reaches its guide's threshold
 * and reports one guide per cell. Row checks go through the table_rows helpers check_cases and
 * expect_row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "table_rows.hpp"
#include "tovrin/json.hpp"
#include "tovrin/models/quantiles.hpp"
#include "tovrin/parallel.hpp"
#include "test_pool.hpp"

using namespace tovrin;
using namespace table_rows;
using fixtures::Row;

namespace {

// Computes a fraction in double and rounds it once to float, the form of the confidences expected
// in rows.
float f32(double x) { return static_cast<float>(x); }

}  // namespace

// The rank is floor(n × q): 9 × 0.1 floors to 0 and 10 × 0.1 to 1. A quantile of 0, below 0 or NaN
// gives 0, and the rank never exceeds n.
TEST(QuantilesModel, Rank) {
    EXPECT_EQ(quantile_rank(100, 0.1f), 10u);  // floor(10.0000001…)
    EXPECT_EQ(quantile_rank(5, 0.1f), 0u);
    EXPECT_EQ(quantile_rank(9, 0.1f), 0u);
    EXPECT_EQ(quantile_rank(10, 0.1f), 1u);
    EXPECT_EQ(quantile_rank(7, 1.0f), 7u);
    EXPECT_EQ(quantile_rank(0, 1.0f), 0u);
    EXPECT_EQ(quantile_rank(4, 0.0f), 0u);
    EXPECT_EQ(quantile_rank(4, -0.5f), 0u);
    EXPECT_EQ(quantile_rank(4, std::nanf("")), 0u);
    // Above 1 the rank is limited to n.
    EXPECT_EQ(quantile_rank(2, 1.6f), 2u);
    EXPECT_EQ(quantile_rank(4, std::numeric_limits<float>::infinity()), 4u);
    EXPECT_EQ(quantile_rank(4, std::numeric_limits<float>::max()), 4u);
}

// With quantile 1 every guide's threshold is its smallest fraction, so every counted entry passes
// and the rows show the choice of the reported guide alone.
TEST(QuantilesModel, EveryCountedEntryPassesAtQuantileOne) {
    // Each of 300 guides counts 1, so every fraction is 1/300 and all pass. The row's
    // passing-guide count stops at 255, while the assigned pairs still list all 300.
    Row many;
    for (std::uint64_t g = 0; g < 300; ++g) many.emplace_back(g, 1);
    std::vector<std::uint64_t> all(300);
    for (std::uint64_t g = 0; g < 300; ++g) all[g] = g;
    check_cases(QuantilesModel{.quantile = 1.0f}, 300,
                {
                    {"no entries", {}, unassigned(), {}},
                    {"only stored zeros", {{0, 0}, {3, 0}}, unassigned(), {}},
                    {"stored zero never passes", {{2, 0}, {3, 5}}, assigned("g3", 5, 1.0f), {3}},
                    {"two guides", {{0, 6}, {1, 3}}, assigned("g0", 6, f32(6.0 / 9.0), true, 2), {0, 1}},
                    {"largest fraction later", {{0, 1}, {1, 3}}, assigned("g1", 3, 0.75f, true, 2), {0, 1}},
                    {"full tie keeps the lower guide", {{4, 2}, {5, 2}}, assigned("g4", 2, 0.5f, true, 2), {4, 5}},
                    // Total 2^29 + 2^27 (the +1 is lost in the float total); both fractions round to
                    // 0.4f, and the larger count is reported.
                    {"same float confidence, larger count",
                     {{6, 268435456u}, {7, 268435457u}, {8, 134217728u}},
                     assigned("g7", 268435457u, 0.4f, true, 3),
                     {6, 7, 8}},
                    {"300 passing guides saturate", many, assigned("g0", 1, f32(1.0 / 300.0), true, 255), all},
                });
}

// Each guide's k comes from the cells where it is counted: guides 0 and 1 have 100 cells (k = 10),
// guide 3 has 9 (k = 0), and guides 4 and 5 have 10 (k = 1).
TEST(QuantilesModel, ThresholdIsTheKthLargestFraction) {
    std::vector<Row> rows;
    // Cells 0–99: guide 0 rises from 1/101 to 100/200, guide 1 falls from 100/101 to 100/200.
    for (std::uint32_t i = 0; i < 100; ++i) rows.push_back({{0, i + 1}, {1, 100}});
    for (int i = 0; i < 5; ++i) rows.push_back({{2, 1}});   // 100–104: guide 2 in 5 cells, k = 0
    for (int i = 0; i < 9; ++i) rows.push_back({{3, 1}});   // 105–113: guide 3 in 9 cells, k = 0
    for (std::uint32_t j = 0; j < 10; ++j) rows.push_back({{4, j + 1}, {5, 10}, {6, 0}});  // 114–123, k = 1
    auto input = fixtures::make_input(7, rows);
    const QuantilesModel model{.quantile = 0.1f};

    const auto t = model.thresholds(input, test_pool());
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0], 91.0 / 191.0);   // 10th largest of (i+1)/(i+101): i = 90
    EXPECT_EQ(t[1], 100.0 / 110.0);  // 10th largest of 100/(i+101): i = 9
    EXPECT_FALSE(t[2].has_value());
    EXPECT_FALSE(t[3].has_value());
    EXPECT_EQ(t[4], 0.5);  // largest of (j+1)/(j+11)
    EXPECT_EQ(t[5], 10.0 / 11.0);
    EXPECT_FALSE(t[6].has_value());  // stored zeros only: no counted cell

    // assign leaves the column form of the counts built on the input, as the next check shows.
    auto r = model.assign(input, test_run()).value();
    EXPECT_TRUE(input.counts.has_csc());
    ASSERT_EQ(r.record_batch.num_rows, 124);
    auto expect_row = [&](std::int64_t cell, const TableRow& want, std::vector<std::uint64_t> pairs) {
        SCOPED_TRACE("cell " + std::to_string(cell));
        table_rows::expect_row(r, cell, want, pairs);
    };
    // Guide 1's fraction 100/(i+101) reaches 100/110 only for i < 10, and guide 0's (i+1)/(i+101)
    // reaches 91/191 only for i ≥ 90. Cells in between pass neither guide.
    for (std::uint32_t i = 0; i < 100; ++i) {
        if (i < 10) {
            expect_row(i, assigned("g1", 100, f32(100.0 / (i + 101))), {1});
        } else if (i >= 90) {
            expect_row(i, assigned("g0", i + 1, f32((i + 1.0) / (i + 101))), {0});
        } else {
            expect_row(i, unassigned(), {});
        }
    }
    for (std::int64_t c = 100; c < 114; ++c) expect_row(c, unassigned(), {});
    // Cell 114 (j = 0) puts guide 5 at exactly 10/11 and cell 123 (j = 9) puts guide 4 at exactly
    // 0.5. Every cell between them falls below both thresholds.
    expect_row(114, assigned("g5", 10, f32(10.0 / 11.0)), {5});
    for (std::int64_t c = 115; c < 123; ++c) expect_row(c, unassigned(), {});
    expect_row(123, assigned("g4", 10, 0.5f), {4});
}

// Guide 1 is counted only in cells b and e, so k = 1 and its threshold is e's fraction 1. Cell b's
// halves therefore fail for both guides.
TEST(QuantilesModel, FractionsTiedAtTheThresholdAllPass) {
    // Guide 0 in four cells with fractions 1, 1, 1, 1/2; quantile 0.5 gives k = 2, threshold 1.
    check_cases(QuantilesModel{.quantile = 0.5f}, 2,
                {
                    {"a", {{0, 3}}, assigned("g0", 3, 1.0f), {0}},
                    {"b", {{0, 1}, {1, 1}}, unassigned(), {}},
                    {"c", {{0, 2}}, assigned("g0", 2, 1.0f), {0}},
                    {"d", {{0, 7}}, assigned("g0", 7, 1.0f), {0}},
                    {"e", {{1, 5}}, assigned("g1", 5, 1.0f), {1}},
                });
}

// A rank of 0 leaves every guide without a threshold, so no cell gets an assignment.
TEST(QuantilesModel, OutOfRangeQuantiles) {
    const std::vector<Row> rows{{{0, 6}, {1, 3}}, {{0, 1}}, {{1, 2}}};
    auto input = fixtures::make_input(2, rows);
    for (float q : {0.0f, -1.0f, std::nanf("")}) {
        auto r = QuantilesModel{.quantile = q}.assign(input, test_run()).value();
        for (std::int64_t c = 0; c < 3; ++c) EXPECT_TRUE(read_row(r, c).unassigned) << q;
        EXPECT_TRUE(r.assigned.indices.empty());
    }
    // Above 1 acts as 1: every counted entry passes.
    for (float q : {1.6f, std::numeric_limits<float>::infinity()}) {
        auto r = QuantilesModel{.quantile = q}.assign(input, test_run()).value();
        // The pairs are cell 0's guides 0 and 1, then cell 1's guide 0 and cell 2's guide 1.
        EXPECT_EQ(r.assigned.indices, (std::vector<std::uint64_t>{0, 1, 0, 1})) << q;
    }
}

TEST(QuantilesModel, NoCellsGivesAnEmptyTable) {
    auto input = fixtures::make_input(3, {});
    auto r = QuantilesModel{}.assign(input, test_run()).value();
    EXPECT_EQ(r.record_batch.num_rows, 0);
    // With no cells the row offsets hold only the leading zero.
    EXPECT_EQ(r.assigned.indptr, (std::vector<std::uint64_t>{0}));
}

// Only the thresholds are compared, across pools of 1, 3 and 8 threads.
TEST(QuantilesModel, SameResultForAnyNumberOfThreads) {
    // A deterministic scramble of counts over many guides, with stored zeros and ties.
    const std::uint64_t n_guides = 257;
    std::vector<Row> rows;
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    for (int c = 0; c < 3000; ++c) {
        Row row;
        for (std::uint64_t g = 0; g < n_guides; ++g) {
            if (next() % 16 == 0) row.emplace_back(g, static_cast<std::uint32_t>(next() % 6));
        }
        rows.push_back(row);
    }
    auto input = fixtures::make_input(n_guides, rows);
    const QuantilesModel model{.quantile = 0.2f};
    auto run_with = [&](std::size_t threads) {
        Pool pool(threads);
        return model.thresholds(input, pool);
    };
    const auto one = run_with(1);
    EXPECT_EQ(run_with(3), one);
    EXPECT_EQ(run_with(8), one);
    // At least half the guides need a threshold, so the equality covers real values and not mostly
    // empty ones.
    std::size_t present = 0;
    for (const auto& t : one) present += t.has_value();
    EXPECT_GT(present, n_guides / 2);
}

TEST(QuantilesModel, ParamsJson) {
    // The float quantile is widened to double before writing, so 0.1f appears with its full double
    // digits and NaN is written as null.
    EXPECT_EQ(json::serialize(params_json(QuantilesModel{})).value(), R"({"quantile":0.10000000149011612})");
    EXPECT_EQ(json::serialize(params_json(QuantilesModel{.quantile = 0.25f})).value(), R"({"quantile":0.25})");
    EXPECT_EQ(json::serialize(params_json(QuantilesModel{.quantile = std::nanf("")})).value(), R"({"quantile":null})");
}
