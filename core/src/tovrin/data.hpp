// The in-memory input: the count matrix with its once-built column copy, per-cell covariates and
// batch labels, and the guide ids. Read once, then shared read-only by every model and worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovrin/arrow/array.hpp"
#include "tovrin/error.hpp"

namespace tovrin {

// The column-major copy of a CountMatrix: the entries of guide g are positions indptr[g] up to
// indptr[g+1], in ascending cell order. Cell indices are held in 32 bits (half the width halves the
// second-largest array of a fit); building the copy of a matrix with more cells than they can
// index is refused.
struct CscCopy {
    std::vector<std::uint64_t> indptr;   // n_guides + 1
    std::vector<std::uint32_t> indices;  // cell index of each entry
    std::vector<std::uint32_t> data;     // count of each entry
};

class CountMatrix {
public:
    // Validates the compressed-sparse-row arrays and takes them over; see the checks in data.cpp.
    // Guide indices are held in 32 bits: the file format stores them as 32-bit integers, and half
    // the width halves the largest array of a screen.
    static Result<CountMatrix> try_from_csr(std::uint64_t n_cells, std::uint64_t n_guides,
                                            std::vector<std::uint64_t> indptr, std::vector<std::uint32_t> indices,
                                            std::vector<std::uint32_t> data);

    [[nodiscard]] std::uint64_t n_cells() const { return n_cells_; }
    [[nodiscard]] std::uint64_t n_guides() const { return n_guides_; }
    [[nodiscard]] std::uint64_t nnz() const { return indices_.size(); }
    [[nodiscard]] const std::vector<std::uint64_t>& indptr() const { return indptr_; }
    [[nodiscard]] const std::vector<std::uint32_t>& indices() const { return indices_; }
    [[nodiscard]] const std::vector<std::uint32_t>& data() const { return data_; }
    // Hand the counts or indices over to a new owner; the matrix is then no longer usable.
    std::vector<std::uint32_t> take_data() && { return std::move(data_); }
    std::vector<std::uint32_t> take_indices() && { return std::move(indices_); }

    // Built on the first request, at most once even when requested from several threads at once;
    // every caller gets the same copy.
    [[nodiscard]] const CscCopy& csc() const;
    [[nodiscard]] bool has_csc() const { return lazy_->built.load(std::memory_order_acquire); }

private:
    struct Lazy {
        std::once_flag once;
        std::atomic<bool> built{false};
        CscCopy copy;
    };

    CountMatrix() = default;

    std::uint64_t n_cells_ = 0;
    std::uint64_t n_guides_ = 0;
    std::vector<std::uint64_t> indptr_;
    std::vector<std::uint32_t> indices_;
    std::vector<std::uint32_t> data_;
    std::unique_ptr<Lazy> lazy_ = std::make_unique<Lazy>();
};

// Batch of every cell as a position in `categories`. Every code is below categories.size() and
// below 65535.
struct BatchLabels {
    std::vector<std::uint16_t> codes;
    std::vector<std::string> categories;

    static BatchLabels single_batch(std::uint64_t n_cells);
    // One list per category, in category order, of the cells in that batch in ascending order.
    [[nodiscard]] std::vector<std::vector<std::uint64_t>> cells_by_batch() const;
};

inline constexpr std::uint64_t kMaxBatches = 65535;

struct Covariates {
    BatchLabels batch;
    arrow::ArrayPtr cell_barcodes;  // Utf8, n_cells, no nulls
    arrow::ArrayPtr total_umi;      // Float32, n_cells, no nulls

    [[nodiscard]] const float* total_umi_values() const { return total_umi->values.as<float>(); }
};

struct LoadedInput {
    CountMatrix counts;
    Covariates covariates;
    arrow::ArrayPtr guide_ids;  // Utf8, n_guides, no nulls
    // What the reader took differently from what a user may expect, said for people (for example a
    // numeric batch column that is not read as batches); the caller passes them on as warnings.
    std::vector<std::string> notes;
    // Each guide's target gene where the file names targets (one text per guide, empty for a guide
    // without one); absent when it names none.
    std::optional<std::vector<std::string>> guide_targets;

    [[nodiscard]] std::uint64_t n_cells() const { return counts.n_cells(); }
    [[nodiscard]] std::uint64_t n_guides() const { return counts.n_guides(); }
};

// Per-cell totals: each stored count converted to float and summed in float, in storage order.
arrow::ArrayPtr compute_total_umi(const CountMatrix& counts);

// Refuses the first guide id that repeats an earlier one, as "<what>[j] = 'id' repeats <what>[i]":
// the calls name guides by id, so two guides under one name would merge into one in the output.
Result<void> check_unique_guide_ids(const arrow::ArrayData& ids, const std::string& what);

}  // namespace tovrin
