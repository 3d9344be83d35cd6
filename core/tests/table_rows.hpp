// Reading an assignment table back row by row, and checking a model against a table of expected
// rows: each case is one cell's counts with the row and the pairs the model must give it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tovrin/output/output.hpp"
#include "test_pool.hpp"

namespace table_rows {

struct TableRow {
    bool unassigned = true;
    std::string guide;  // "" when null
    std::uint32_t umi = 0;
    float confidence = 0.0f;
    bool multi = false;
    std::uint8_t detected = 0;

    bool operator==(const TableRow&) const = default;
};

inline TableRow read_row(const tovrin::AssignmentResult& r, std::int64_t i) {
    namespace arrow = tovrin::arrow;
    const auto& c = r.record_batch.columns;
    TableRow v;
    v.unassigned = arrow::bool_value(*c[6], i);
    v.multi = arrow::bool_value(*c[7], i);
    v.detected = arrow::value_at<std::uint8_t>(*c[8], i);
    EXPECT_EQ(c[1]->is_valid(i), !v.unassigned);
    EXPECT_EQ(c[3]->is_valid(i), !v.unassigned);
    EXPECT_EQ(c[4]->is_valid(i), !v.unassigned);
    EXPECT_FALSE(c[2]->is_valid(i));
    if (!v.unassigned) {
        v.guide = std::string(arrow::utf8_value(*c[1]->dictionary, arrow::value_at<std::int16_t>(*c[1], i)));
        v.umi = arrow::value_at<std::uint32_t>(*c[3], i);
        v.confidence = arrow::value_at<float>(*c[4], i);
    }
    return v;
}

// Guide indices of cell i in the assigned-pairs matrix.
inline std::vector<std::uint64_t> pairs_of(const tovrin::AssignmentResult& r, std::uint64_t i) {
    const auto& a = r.assigned;
    return {a.indices.begin() + static_cast<std::ptrdiff_t>(a.indptr[i]),
            a.indices.begin() + static_cast<std::ptrdiff_t>(a.indptr[i + 1])};
}

// One cell's row, bit for bit in the confidence, and its pairs.
inline void expect_row(const tovrin::AssignmentResult& r, std::int64_t cell, const TableRow& want,
                       const std::vector<std::uint64_t>& pairs) {
    const TableRow got = read_row(r, cell);
    EXPECT_EQ(got.unassigned, want.unassigned);
    EXPECT_EQ(got.guide, want.guide);
    EXPECT_EQ(got.umi, want.umi);
    EXPECT_EQ(got.confidence, want.confidence);
    EXPECT_EQ(got.multi, want.multi);
    EXPECT_EQ(got.detected, want.detected);
    EXPECT_EQ(pairs_of(r, static_cast<std::uint64_t>(cell)), pairs);
}

// One cell in which guides 0 .. n-1 all have `count`.
inline fixtures::Row same_count(std::uint64_t n_guides, std::uint32_t count) {
    fixtures::Row row;
    for (std::uint64_t g = 0; g < n_guides; ++g) row.emplace_back(g, count);
    return row;
}

struct Case {
    const char* what;
    fixtures::Row counts;
    TableRow row;
    std::vector<std::uint64_t> pairs;
};

inline TableRow assigned(const char* guide, std::uint32_t umi, float confidence, bool multi = false,
                         std::uint8_t detected = 1) {
    return TableRow{false, guide, umi, confidence, multi, detected};
}
inline TableRow unassigned(std::uint8_t detected = 0) { return TableRow{true, "", 0, 0.0f, false, detected}; }

// Runs `model` on one input made of every case's counts (one cell per case) and checks each row,
// bit for bit in the confidence, and each cell's pairs.
template <class M>
void check_cases(const M& model, std::uint64_t n_guides, const std::vector<Case>& cases) {
    std::vector<fixtures::Row> rows;
    for (const auto& c : cases) rows.push_back(c.counts);
    auto input = fixtures::make_input(n_guides, rows);
    auto r = model.assign(input, test_run()).value();
    ASSERT_EQ(r.record_batch.num_rows, static_cast<std::int64_t>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        expect_row(r, static_cast<std::int64_t>(i), cases[i].row, cases[i].pairs);
    }
}

}  // namespace table_rows
