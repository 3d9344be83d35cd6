// Small hand-made score matrices and readers of the assignment table for the scoring tests.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "table_rows.hpp"
#include "tovrin/output/output.hpp"
#include "tovrin/score.hpp"

namespace score_fixtures {

struct Entry {
    std::uint32_t guide;
    std::uint32_t umi;
    float confidence;
};
using ScoreRow = std::vector<Entry>;

// Lays the rows out as a score matrix exactly as written: entries are neither sorted nor checked,
// so a test that needs ascending guides must write them that way. indptr gains the running entry
// count after each row. model_params and fits keep their defaults.
inline tovrin::ScoreMatrix make_score(std::uint64_t n_guides, const std::vector<ScoreRow>& rows,
                                      tovrin::ModelId id = tovrin::ModelId{1}) {
    std::vector<float> values;
    std::vector<std::uint32_t> umi, indices, indptr{0};
    for (const auto& row : rows) {
        for (const auto& e : row) {
            values.push_back(e.confidence);
            umi.push_back(e.umi);
            indices.push_back(e.guide);
        }
        indptr.push_back(static_cast<std::uint32_t>(values.size()));
    }
    tovrin::ScoreMatrix s;
    s.values = tovrin::float32_array(std::move(values));
    s.umi_counts = tovrin::uint32_array(std::move(umi));
    s.indices = tovrin::uint32_array(std::move(indices));
    s.indptr = tovrin::uint32_array(std::move(indptr));
    s.cell_barcodes = fixtures::utf8(fixtures::names("cell", rows.size()));
    s.guide_ids = fixtures::utf8(fixtures::names("g", n_guides));
    s.model = id;
    return s;
}

using table_rows::TableRow;

inline TableRow table_row(const tovrin::AssignmentResult& r, std::int64_t i) { return table_rows::read_row(r, i); }

// Reads the (cell, guide) pairs back out of the assigned CSR, in row order. The c + 1 < size test
// yields no pairs for an empty indptr instead of wrapping.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> assigned_pairs(const tovrin::AssignmentResult& r) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint64_t c = 0; c + 1 < r.assigned.indptr.size(); ++c) {
        for (std::uint64_t k = r.assigned.indptr[c]; k < r.assigned.indptr[c + 1]; ++k) out.emplace_back(c, r.assigned.indices[k]);
    }
    return out;
}

template <class T>
std::vector<T> values_of(const tovrin::arrow::ArrayPtr& a) {
    // Copies length elements from the start of the values buffer, so T must match the array's
    // element type.
    const T* p = a->values.as<T>();
    return std::vector<T>(p, p + a->length);
}

}  // namespace score_fixtures
