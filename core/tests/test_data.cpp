/*
 * Exercises tovrin's count matrix and batch labels. CountMatrix::try_from_csr takes cell-major
 * offsets, guide indices and counts, and returns either a matrix or an error. The error's rendered
 * text names the first structural check that failed, and the table pins those texts word for word.
 * A guide-major copy is requested through csc(); it is absent before the first call, and
 * concurrent callers must all receive the same object. BatchLabels maps each cell to a category
 * code, and cells_by_batch groups cell indices by code.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tovrin/data.hpp"

using tovrin::BatchLabels;
using tovrin::CountMatrix;
using U64 = std::vector<std::uint64_t>;
using U32 = std::vector<std::uint32_t>;

// Each bad case breaks one rule. For example, indptr {0, 100, 1} with one stored entry is reported
// as non-monotonic offsets. Index -1 becomes 4294967295 as a uint32, which fails the bound check
// against 3 guides.
TEST(CountMatrix, RefusesMalformedStructureWithTheFirstFailedCheck) {
    struct Case {
        const char* name;
        std::uint64_t n_cells, n_guides;
        U64 indptr;
        U32 indices, data;
        const char* error;  // empty: valid
    };
    const Case cases[] = {
        {"valid", 2, 3, {0, 2, 3}, {0, 2, 1}, {1, 2, 3}, ""},
        {"no rows", 0, 3, {0}, {}, {}, ""},
        {"offsets too short", 2, 3, {0, 1}, {0}, {1},
         "CSR construction failed: invalid structure: \"Length of row offset array is not equal to nrows + 1.\""},
        {"first offset not 0", 1, 3, {1, 1}, {0}, {1},
         "CSR construction failed: invalid structure: \"First or last row offset is inconsistent with format specification.\""},
        {"last offset not nnz", 1, 3, {0, 1}, {0, 1}, {1, 1},
         "CSR construction failed: invalid structure: \"First or last row offset is inconsistent with format specification.\""},
        {"decreasing offsets", 2, 3, {0, 2, 1}, {0}, {1},
         "CSR construction failed: invalid structure: \"Row offsets are not monotonically increasing.\""},
        {"offset past nnz", 2, 3, {0, 100, 1}, {0}, {1},
         "CSR construction failed: invalid structure: \"Row offsets are not monotonically increasing.\""},
        {"index equal to n_guides", 1, 3, {0, 1}, {3}, {1},
         "CSR construction failed: index out of bounds: \"Column indices are out of bounds.\""},
        {"negative index kept as its bit pattern", 1, 3, {0, 1}, {static_cast<std::uint32_t>(-1)}, {1},
         "CSR construction failed: index out of bounds: \"Column indices are out of bounds.\""},
        {"duplicate", 1, 3, {0, 2}, {1, 1}, {1, 1},
         "CSR construction failed: duplicate entry: \"Matrix data contains duplicate entries.\""},
        {"unsorted", 1, 3, {0, 2}, {2, 1}, {1, 1},
         "CSR construction failed: invalid structure: \"Column indices are not monotonically increasing (sorted) within each row.\""},
        {"bound tested before order", 1, 3, {0, 2}, {2, 5}, {1, 1},
         "CSR construction failed: index out of bounds: \"Column indices are out of bounds.\""},
        {"data length", 1, 3, {0, 2}, {0, 1}, {1},
         "CSR construction failed: invalid structure: \"Number of values and column indices must be the same\""},
    };
    for (const auto& c : cases) {
        auto m = CountMatrix::try_from_csr(c.n_cells, c.n_guides, c.indptr, c.indices, c.data);
        // An empty expected text marks a case that must construct. The "no rows" case shows that
        // zero cells with offsets {0} are accepted.
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(m.has_value()) << c.name;
        } else {
            // ASSERT ends this case before error() is read from a result that holds a matrix.
            ASSERT_FALSE(m.has_value()) << c.name;
            EXPECT_EQ(m.error().render(), c.error) << c.name;
        }
    }
}

TEST(CountMatrix, ColumnCopyListsCellsInAscendingOrder) {
    // 4 cells x 3 guides; cell 2 empty; a stored zero stays stored.
    auto m = CountMatrix::try_from_csr(4, 3, {0, 2, 3, 3, 6}, {0, 2, 2, 0, 1, 2}, {5, 0, 7, 1, 2, 3}).value();
    EXPECT_FALSE(m.has_csc());
    const auto& csc = m.csc();
    // Traced: guide 0 holds cells 0 (5) and 3 (1), guide 1 holds cell 3 (2), and guide 2 holds
    // cells 0 (0), 1 (7) and 3 (3). So the offsets are 0, 2, 3, 6, and within each guide the cells
    // rise.
    EXPECT_EQ(csc.indptr, (U64{0, 2, 3, 6}));
    EXPECT_EQ(csc.indices, (U32{0, 3, 3, 0, 1, 3}));
    EXPECT_EQ(csc.data, (U32{5, 1, 2, 0, 7, 3}));
    auto totals = tovrin::compute_total_umi(m);
    const float* t = totals->values.as<float>();
    // Totals are row sums: cell 0 is 5 + 0, and cell 2 has no entries and gets 0.
    EXPECT_EQ(std::vector<float>(t, t + 4), (std::vector<float>{5, 7, 0, 6}));
}

TEST(CountMatrix, ColumnCopyIsBuiltOnceForConcurrentRequests) {
    const std::uint64_t n_cells = 20000, n_guides = 50;
    U64 indptr{0};
    U32 indices, data;
    for (std::uint64_t c = 0; c < n_cells; ++c) {
        // Cell c holds every seventh guide starting from c % 7, so cell 0 has guides 0, 7, ..., 49
        // and rows vary in length.
        for (std::uint64_t g = c % 7; g < n_guides; g += 7) {
            indices.push_back(static_cast<std::uint32_t>(g));
            data.push_back(static_cast<std::uint32_t>(c + g));
        }
        // The running size closes each row, giving n_cells + 1 offsets that start at 0.
        indptr.push_back(indices.size());
    }
    auto m = CountMatrix::try_from_csr(n_cells, n_guides, indptr, indices, data).value();
    std::vector<const tovrin::CscCopy*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &m.csc(); });
    for (auto& t : threads) t.join();
    // Every thread must see the one shared copy's address, not a build of its own.
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
    // The copy's last offset must equal the total number of stored entries.
    EXPECT_EQ(seen[0]->indptr.back(), indices.size());
}

TEST(BatchLabels, SingleBatchAndCellsByBatch) {
    auto one = BatchLabels::single_batch(3);
    EXPECT_EQ(one.codes, (std::vector<std::uint16_t>{0, 0, 0}));
    EXPECT_EQ(one.categories, (std::vector<std::string>{"0"}));
    EXPECT_EQ(one.cells_by_batch(), (std::vector<U64>{{0, 1, 2}}));

    BatchLabels three{{1, 0, 1}, {"a", "b", "c"}};
    // Codes index categories: cells 0 and 2 carry code 1, and category "c", which has no cells,
    // still gets an empty list.
    EXPECT_EQ(three.cells_by_batch(), (std::vector<U64>{{1}, {0, 2}, {}}));
}
