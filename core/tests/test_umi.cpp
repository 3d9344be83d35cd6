/*
 * Tests UmiModel, which assigns by raw UMI count. A guide passes when its count reaches the
 * threshold, and the top guide is the highest count, with ties going to the lower index. Every
 * passing guide is recorded as a pair, and the confidence is 1.0 in each case. check_cases runs
 * each row through the model over the given number of guides.
 */
#include <gtest/gtest.h>

#include "table_rows.hpp"
#include "tovrin/models/umi.hpp"
#include "test_pool.hpp"

using namespace tovrin;
using namespace table_rows;

namespace {

// The expected pairs when guides 0 to n-1 all pass.
std::vector<std::uint64_t> first_guides(std::uint64_t n) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t g = 0; g < n; ++g) out.push_back(g);
    return out;
}

}  // namespace

TEST(UmiModel, ThresholdTopGuideAndAllPassingPairs) {
    // The default threshold is 5: a count of 5 passes and 4 does not.
    check_cases(UmiModel{}, 300,
                {
                    {"no entries", {}, unassigned(), {}},
                    {"count equal to the threshold passes", {{0, 5}}, assigned("g0", 5, 1.0f), {0}},
                    {"nothing passes", {{0, 4}, {3, 2}}, unassigned(), {}},
                    {"tie keeps the lower guide", {{1, 7}, {2, 9}, {4, 9}}, assigned("g2", 9, 1.0f, true, 3),
                     {1, 2, 4}},
                    {"only passing guides are paired", {{0, 2}, {5, 6}, {8, 30}}, assigned("g8", 30, 1.0f, true, 2),
                     {5, 8}},
                    {"300 passing guides saturate", same_count(300, 6), assigned("g0", 6, 1.0f, true, 255),
                     first_guides(300)},
                });
}

TEST(UmiModel, ZeroThresholdPassesStoredZeros) {
    // With a threshold of 0, explicitly stored zero counts pass.
    check_cases(UmiModel{.umi_threshold = 0}, 2,
                {{"stored zeros", {{0, 0}, {1, 0}}, assigned("g0", 0, 1.0f, true, 2), {0, 1}}});
}

TEST(UmiModel, NoCellsGivesAnEmptyTable) {
    auto input = fixtures::make_input(3, {});
    auto r = UmiModel{}.assign(input, test_run()).value();
    EXPECT_EQ(r.record_batch.num_rows, 0);
    EXPECT_EQ(r.assigned.indptr, (std::vector<std::uint64_t>{0}));
}
