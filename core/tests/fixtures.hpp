// Small in-memory inputs for the model and output tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tovrin/arrow/builder.hpp"
#include "tovrin/data.hpp"

namespace fixtures {

using Row = std::vector<std::pair<std::uint64_t, std::uint32_t>>;  // (guide, count), ascending guide

inline tovrin::arrow::ArrayPtr utf8(const std::vector<std::string>& values) {
    tovrin::arrow::Utf8Builder b;
    for (const auto& v : values) b.append(v);
    return b.finish().value();
}

// Each name is the prefix followed by its index, so names("g", 3) gives g0, g1, g2.
inline std::vector<std::string> names(const char* prefix, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// Turns rows of (guide, count) pairs into a loaded input. indptr starts at 0 and gains the running
// entry count after each row, so rows {(0,3)}, {}, {(1,2),(2,5)} give 0, 1, 1, 3. The cells are
// named cell0 onward and the guides g0 onward, all in a single batch, with totals computed from
// the counts.
inline tovrin::LoadedInput make_input(std::uint64_t n_guides, const std::vector<Row>& rows) {
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint32_t> indices, data;
    for (const auto& row : rows) {
        for (auto [g, x] : row) {
            indices.push_back(static_cast<std::uint32_t>(g));
            data.push_back(x);
        }
        indptr.push_back(indices.size());
    }
    auto counts = tovrin::CountMatrix::try_from_csr(rows.size(), n_guides, indptr, indices, data).value();
    auto totals = tovrin::compute_total_umi(counts);
    return tovrin::LoadedInput{
        std::move(counts),
        tovrin::Covariates{tovrin::BatchLabels::single_batch(rows.size()), utf8(names("cell", rows.size())), totals},
        utf8(names("g", n_guides))};
}

}  // namespace fixtures
