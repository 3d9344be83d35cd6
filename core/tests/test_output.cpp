/*
 * Tests the output stage. build_assigned_csr turns (row, column) pairs, which must be sorted and
 * unique, into a CSR matrix of ones and throws InternalError otherwise. AssignmentOutputBuilder
 * takes one append per row in row order; finish then consumes it with a string column of one entry
 * per row and returns a nine-column record batch plus the CSR built from its assigned_pairs, or an
 * error. DictionaryBuilder's key widening is checked at the int8 and int16 limits.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tovrin/arrow/array.hpp"
#include "tovrin/output/output.hpp"

using tovrin::AssignmentOutputBuilder;
using tovrin::build_assigned_csr;
using tovrin::InternalError;
using U64 = std::vector<std::uint64_t>;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(AssignedCsr, RowsFilledInOnePassIncludingTrailingEmptyRows) {
    // Rows 1, 1 and 2 out of 5: row 0 holds none, row 1 two, row 2 one, so indptr runs 0, 0, 2, 3
    // and repeats 3 for the empty rows 3 and 4; 8 is the column count.
    auto m = build_assigned_csr({{1, 3}, {1, 7}, {2, 0}}, 5, 8);
    EXPECT_EQ(m.indptr, (U64{0, 0, 2, 3, 3, 3}));
    EXPECT_EQ(m.indices, (U64{3, 7, 0}));
    EXPECT_EQ(m.values, (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(build_assigned_csr({}, 3, 2).indptr, (U64{0, 0, 0, 0}));
    EXPECT_EQ(build_assigned_csr({}, 0, 2).indptr, (U64{0}));
}

TEST(AssignedCsr, BrokenWriterInvariantsStopWithoutOutOfBoundsAccess) {
    // Against 3 rows and 2 columns each list breaks one rule: row 3 out of range, column 2 out of
    // range, rows descending, a repeated pair, columns descending within a row. rfind at position
    // 0 tests that the message starts with the given text.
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
    // Rows 0 and 2 take the same id and row 1 is unassigned with the value 3, which reappears in
    // column 8; count, float and flag land in columns 3, 4 and 7.
    b.append_assigned("gA", 7, true, 2, 0.5f);
    b.append_unassigned(3);
    b.append_assigned("gA", 9, false, 1, 1.0f);
    // finish sorts the pairs and drops the duplicate: row 0 gets columns 1 and 3, row 1 none, row
    // 2 column 1, hence indptr 0, 2, 2, 3.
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

// Three rows declared but two appended: finish returns an error naming the mismatched column
// rather than a two-row table.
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

// 32,768 distinct ids is the most 16-bit keys index; one more widens the keys to 32 bits, the rows
// written before the switch keeping their keys.
TEST(AssignmentOutputBuilder, GuideIdKeysWidenPastTheInt16Range) {
    using tovrin::arrow::TypeId;
    // 32,768 ids use keys 0 to 32767, the int16 maximum; the 32,769th needs key 32768, so keys
    // become int32 and the value buffer holds n + 1 rows of 4 bytes instead of 2.
    for (const std::uint64_t n : {std::uint64_t{32768}, std::uint64_t{32769}}) {
        AssignmentOutputBuilder b(n + 1, n, "umi");
        for (std::uint64_t i = 0; i < n; ++i) b.append_assigned("g" + std::to_string(i), 1, false, 1, 1.0f);
        b.append_assigned("g0", 2, false, 1, 1.0f);  // a repeated id after the switch
        auto r = std::move(b).finish(fixtures::utf8(fixtures::names("c", n + 1)), true);
        ASSERT_TRUE(r.has_value()) << r.error().render();
        const auto& guide_id = *r->record_batch.columns[1];
        const bool wide = n > 32768;
        EXPECT_EQ(guide_id.type.index, wide ? TypeId::Int32 : TypeId::Int16);
        EXPECT_EQ(r->record_batch.schema[1].type.index, guide_id.type.index);
        EXPECT_EQ(guide_id.values.size(), (n + 1) * (wide ? 4u : 2u));
        EXPECT_EQ(guide_id.dictionary->length, static_cast<std::int64_t>(n));
        const auto key = [&](std::int64_t row) -> std::int64_t {
            return wide ? tovrin::arrow::value_at<std::int32_t>(guide_id, row)
                        : tovrin::arrow::value_at<std::int16_t>(guide_id, row);
        };
        // Row 32767 holds the last key 16 bits can store; with 32,769 ids it was written before
        // the switch and must read back unchanged.
        for (const std::int64_t row : {std::int64_t{0}, std::int64_t{32767}, static_cast<std::int64_t>(n) - 1}) {
            EXPECT_EQ(key(row), row);
        }
        EXPECT_EQ(key(static_cast<std::int64_t>(n)), 0);
        EXPECT_EQ(tovrin::arrow::utf8_value(*guide_id.dictionary, static_cast<std::int64_t>(n) - 1),
                  "g" + std::to_string(n - 1));
    }
}

TEST(DictionaryBuilder, KeysOutsideTheWidestTypeAreAnErrorNotWrapped) {
    using tovrin::arrow::DictionaryBuilder;
    using tovrin::arrow::TypeId;
    // With int8 keys alone, the 129th value would need key 128, past the int8 maximum of 127:
    // last_key reports -1 and finish fails rather than wrapping.
    DictionaryBuilder b(TypeId::Int8);
    for (int i = 0; i < 129; ++i) b.append("v" + std::to_string(i));
    EXPECT_EQ(b.last_key(), -1);
    auto r = b.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), "more than 128 distinct values for a dictionary with int8 keys");

    // Given int16 as the wider type, the same 129 values widen; append_null adds a null without
    // changing last_key, which stays 128.
    DictionaryBuilder widening(TypeId::Int8, TypeId::Int16);
    for (int i = 0; i < 129; ++i) widening.append("v" + std::to_string(i));
    widening.append_null();
    EXPECT_EQ(widening.last_key(), 128);
    auto ok = widening.finish();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)->type.index, TypeId::Int16);
    EXPECT_EQ(tovrin::arrow::value_at<std::int16_t>(**ok, 128), 128);
    EXPECT_EQ((*ok)->null_count, 1);
}
