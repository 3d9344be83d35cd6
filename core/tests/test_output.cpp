#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tovrin/arrow/array.hpp"
#include "tovrin/models/output.hpp"

using tovrin::AssignmentOutputBuilder;
using tovrin::build_assigned_csr;
using tovrin::InternalError;
using U64 = std::vector<std::uint64_t>;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(AssignedCsr, RowsFilledInOnePassIncludingTrailingEmptyRows) {
    auto m = build_assigned_csr({{1, 3}, {1, 7}, {2, 0}}, 5, 8);
    EXPECT_EQ(m.indptr, (U64{0, 0, 2, 3, 3, 3}));
    EXPECT_EQ(m.indices, (U64{3, 7, 0}));
    EXPECT_EQ(m.values, (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(build_assigned_csr({}, 3, 2).indptr, (U64{0, 0, 0, 0}));
    EXPECT_EQ(build_assigned_csr({}, 0, 2).indptr, (U64{0}));
}

TEST(AssignedCsr, BrokenWriterInvariantsStopWithoutOutOfBoundsAccess) {
    const Pairs bad[] = {{{3, 0}}, {{0, 2}}, {{1, 0}, {0, 1}}, {{0, 1}, {0, 1}}, {{0, 1}, {0, 0}}};
    for (const auto& pairs : bad) {
        try {
            build_assigned_csr(pairs, 3, 2);
            ADD_FAILURE() << "accepted a broken pair list";
        } catch (const InternalError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("assigned CSR from sorted unique triples cannot fail", 0), 0u);
        }
    }
}

TEST(AssignmentOutputBuilder, ColumnsOfAssignedAndUnassignedRows) {
    AssignmentOutputBuilder b(3, 4, "umi");
    b.append_assigned("gA", 7, true, 2, 0.5f);
    b.append_unassigned(3);
    b.append_assigned("gA", 9, false, 1, 1.0f);
    b.assigned_pairs = {{2, 1}, {0, 3}, {2, 1}, {0, 1}};  // unsorted, one duplicate
    auto r = std::move(b).finish(fixtures::utf8({"a", "b", "c"}), false).value();
    const auto& cols = r.record_batch.columns;
    ASSERT_EQ(cols.size(), 9u);
    EXPECT_EQ(r.record_batch.num_rows, 3);
    // guide_id: one dictionary value, both assigned rows carry key 0, the middle row is null.
    EXPECT_EQ(cols[1]->dictionary->length, 1);
    EXPECT_EQ(tovrin::arrow::utf8_value(*cols[1]->dictionary, 0), "gA");
    EXPECT_EQ(cols[1]->null_count, 1);
    EXPECT_FALSE(cols[1]->is_valid(1));
    EXPECT_EQ(tovrin::arrow::value_at<std::int16_t>(*cols[1], 2), 0);
    EXPECT_EQ(cols[2]->null_count, 3);  // target_gene
    EXPECT_EQ(cols[2]->dictionary->length, 0);
    EXPECT_EQ(tovrin::arrow::value_at<std::uint32_t>(*cols[3], 2), 9u);
    EXPECT_FALSE(cols[3]->is_valid(1));
    EXPECT_EQ(tovrin::arrow::value_at<float>(*cols[4], 0), 0.5f);
    EXPECT_EQ(cols[5]->dictionary->length, 1);
    EXPECT_EQ(tovrin::arrow::utf8_value(*cols[5]->dictionary, 0), "umi");
    EXPECT_TRUE(tovrin::arrow::bool_value(*cols[6], 1));
    EXPECT_TRUE(tovrin::arrow::bool_value(*cols[7], 0));
    EXPECT_FALSE(tovrin::arrow::bool_value(*cols[7], 1));
    EXPECT_EQ(tovrin::arrow::value_at<std::uint8_t>(*cols[8], 1), 3);
    EXPECT_EQ(r.assigned.indptr, (U64{0, 2, 2, 3}));
    EXPECT_EQ(r.assigned.indices, (U64{1, 3, 1}));
}

TEST(AssignmentOutputBuilder, EmptyTableKeepsTheModelName) {
    AssignmentOutputBuilder b(0, 4, "max");
    auto r = std::move(b).finish(fixtures::utf8({}), true).value();
    EXPECT_EQ(r.record_batch.num_rows, 0);
    EXPECT_EQ(tovrin::arrow::utf8_value(*r.record_batch.columns[5]->dictionary, 0), "max");
    EXPECT_EQ(r.assigned.indptr, (U64{0}));
}

TEST(AssignmentOutputBuilder, WrongRowCountIsAnErrorNotAShortTable) {
    AssignmentOutputBuilder b(3, 1, "umi");
    b.append_unassigned(0);
    b.append_unassigned(0);
    auto r = std::move(b).finish(fixtures::utf8({"a", "b", "c"}), true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to build output RecordBatch");
    EXPECT_EQ(r.error().render(),
              "failed to build output RecordBatch: Invalid: Number of rows in column 1 did not match batch: 2 vs 3");
}

TEST(AssignmentOutputBuilder, MoreGuideIdsThanInt16KeysIsAClearError) {
    const std::uint64_t n = 32769;
    AssignmentOutputBuilder ok(n - 1, n, "umi");
    for (std::uint64_t i = 0; i + 1 < n; ++i) ok.append_assigned("g" + std::to_string(i), 1, false, 1, 1.0f);
    auto fine = std::move(ok).finish(fixtures::utf8(fixtures::names("c", n - 1)), true);
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->record_batch.columns[1]->dictionary->length, 32768);

    AssignmentOutputBuilder b(n, n, "umi");
    for (std::uint64_t i = 0; i < n; ++i) b.append_assigned("g" + std::to_string(i), 1, false, 1, 1.0f);
    auto r = std::move(b).finish(fixtures::utf8(fixtures::names("c", n)), true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to build guide_id column");
    EXPECT_NE(r.error().render().find("more than 32768 distinct guide ids"), std::string::npos);
}
