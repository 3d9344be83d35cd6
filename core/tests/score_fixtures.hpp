// Small hand-made score matrices and readers of the assignment table for the scoring tests.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "tovrin/models/output.hpp"
#include "tovrin/score.hpp"

namespace score_fixtures {

struct Entry {
    std::uint32_t guide;
    std::uint32_t umi;
    float confidence;
};
using ScoreRow = std::vector<Entry>;

inline tovrin::ScoreMatrix make_score(std::uint64_t n_guides, const std::vector<ScoreRow>& rows,
                                      tovrin::ModelId id = tovrin::ModelId::Poisson) {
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

// One row of the assignment table, as plain values.
struct TableRow {
    bool unassigned = true;
    std::string guide;
    std::uint32_t umi = 0;
    float confidence = 0;
    bool multi = false;
    int detected = 0;

    bool operator==(const TableRow&) const = default;
};

inline TableRow table_row(const tovrin::AssignmentResult& r, std::int64_t i) {
    namespace arrow = tovrin::arrow;
    const auto& c = r.record_batch.columns;
    TableRow v;
    v.unassigned = arrow::bool_value(*c[6], i);
    v.multi = arrow::bool_value(*c[7], i);
    v.detected = arrow::value_at<std::uint8_t>(*c[8], i);
    if (!v.unassigned) {
        v.guide = std::string(arrow::utf8_value(*c[1]->dictionary, arrow::value_at<std::int16_t>(*c[1], i)));
        v.umi = arrow::value_at<std::uint32_t>(*c[3], i);
        v.confidence = arrow::value_at<float>(*c[4], i);
    }
    return v;
}

inline std::vector<std::pair<std::uint64_t, std::uint64_t>> assigned_pairs(const tovrin::AssignmentResult& r) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint64_t c = 0; c + 1 < r.assigned.indptr.size(); ++c) {
        for (std::uint64_t k = r.assigned.indptr[c]; k < r.assigned.indptr[c + 1]; ++k) out.emplace_back(c, r.assigned.indices[k]);
    }
    return out;
}

template <class T>
std::vector<T> values_of(const tovrin::arrow::ArrayPtr& a) {
    const T* p = a->values.as<T>();
    return std::vector<T>(p, p + a->length);
}

}  // namespace score_fixtures
