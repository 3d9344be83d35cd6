#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tovrin/models/umi.hpp"

using namespace tovrin;
using fixtures::Row;
using U64 = std::vector<std::uint64_t>;

namespace {

struct RowView {
    bool unassigned;
    std::string guide;
    std::uint32_t umi;
    bool multi;
    std::uint8_t detected;
};

RowView row(const AssignmentResult& r, std::int64_t i) {
    const auto& c = r.record_batch.columns;
    RowView v{arrow::bool_value(*c[6], i), "", 0, arrow::bool_value(*c[7], i), arrow::value_at<std::uint8_t>(*c[8], i)};
    if (!v.unassigned) {
        v.guide = std::string(arrow::utf8_value(*c[1]->dictionary, arrow::value_at<std::int16_t>(*c[1], i)));
        v.umi = arrow::value_at<std::uint32_t>(*c[3], i);
        EXPECT_EQ(arrow::value_at<float>(*c[4], i), 1.0f);
    }
    return v;
}

}  // namespace

TEST(UmiModel, ThresholdTopGuideAndAllPassingPairs) {
    Row many;
    for (std::uint64_t g = 0; g < 300; ++g) many.emplace_back(g, 6);
    auto input = fixtures::make_input(300, {
                                               {{0, 5}},                    // exactly the threshold
                                               {{0, 4}, {3, 2}},            // nothing passes
                                               {{1, 7}, {2, 9}, {4, 9}},    // tie keeps the lower guide
                                               {},                          // no entries
                                               many,                        // saturates at 255
                                           });
    auto r = UmiModel{}.assign(input).value();
    auto r0 = row(r, 0);
    EXPECT_FALSE(r0.unassigned);
    EXPECT_EQ(r0.guide, "g0");
    EXPECT_EQ(r0.umi, 5u);
    EXPECT_FALSE(r0.multi);
    EXPECT_EQ(r0.detected, 1);
    EXPECT_TRUE(row(r, 1).unassigned);
    EXPECT_EQ(row(r, 1).detected, 0);
    auto r2 = row(r, 2);
    EXPECT_EQ(r2.guide, "g2");
    EXPECT_EQ(r2.umi, 9u);
    EXPECT_TRUE(r2.multi);
    EXPECT_EQ(r2.detected, 3);
    EXPECT_TRUE(row(r, 3).unassigned);
    EXPECT_EQ(row(r, 4).detected, 255);
    EXPECT_TRUE(row(r, 4).multi);

    EXPECT_EQ(r.assigned.indptr[0], 0u);
    EXPECT_EQ(r.assigned.indptr[1], 1u);
    EXPECT_EQ(r.assigned.indptr[2], 1u);
    EXPECT_EQ(r.assigned.indptr[3], 4u);
    EXPECT_EQ(r.assigned.indptr[5], 304u);
    EXPECT_EQ(U64(r.assigned.indices.begin() + 1, r.assigned.indices.begin() + 4), (U64{1, 2, 4}));
}

TEST(UmiModel, ZeroThresholdPassesStoredZeros) {
    auto input = fixtures::make_input(2, {{{0, 0}, {1, 0}}});
    auto r = UmiModel{.umi_threshold = 0}.assign(input).value();
    EXPECT_EQ(row(r, 0).detected, 2);
    EXPECT_EQ(row(r, 0).guide, "g0");
    EXPECT_EQ(r.assigned.indices, (U64{0, 1}));
}

TEST(UmiModel, NoCellsGivesAnEmptyTable) {
    auto input = fixtures::make_input(3, {});
    auto r = UmiModel{}.assign(input).value();
    EXPECT_EQ(r.record_batch.num_rows, 0);
    EXPECT_EQ(r.assigned.indptr, (U64{0}));
}
