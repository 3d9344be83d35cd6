#include "tovrin/output/decision.hpp"

#include <string>

namespace tovrin {
namespace {

template <class T>
const T* entries(const arrow::ArrayPtr& a, arrow::TypeId type, std::uint64_t length, const char* what) {
    if (!a || !(a->type == arrow::DataType::of(type)) || static_cast<std::uint64_t>(a->length) != length ||
        a->values.size() < length * sizeof(T)) {
        throw InternalError(std::string("score matrix ") + what + " does not match its entries");
    }
    return a->values.as<T>();
}

}  // namespace

Result<AssignmentResult> decide_threshold(const ScoreMatrix& scores, float min_confidence, std::uint32_t min_umi) {
    if (!scores.values || !scores.umi_counts || !scores.indices || !scores.indptr || !scores.guide_ids) {
        throw InternalError("score matrix is missing an array");
    }
    const std::uint64_t n_cells = scores.n_cells();
    const std::uint64_t n_guides = scores.n_guides();
    const std::uint64_t nnz = scores.nnz();
    const float* confidence = entries<float>(scores.values, arrow::TypeId::Float32, nnz, "values");
    const std::uint32_t* umi = entries<std::uint32_t>(scores.umi_counts, arrow::TypeId::UInt32, nnz, "umi_counts");
    const std::uint32_t* guide = entries<std::uint32_t>(scores.indices, arrow::TypeId::UInt32, nnz, "indices");
    const std::uint32_t* indptr = entries<std::uint32_t>(
        scores.indptr, arrow::TypeId::UInt32, static_cast<std::uint64_t>(scores.indptr->length), "indptr");
    const arrow::ArrayData& guide_ids = *scores.guide_ids;

    AssignmentOutputBuilder out(n_cells, n_guides, model_name(scores.model));
    if (n_cells > 0 && (indptr[0] != 0 || indptr[n_cells] != nnz)) {
        throw InternalError("score matrix row offsets do not span its entries");
    }
    // The pairs are reserved at their final number: grown by doubling instead, the copy made at the
    // last growth would hold the old and the new array at once, up to three times the pairs'
    // size, at the moment the score, the input and the table all exist.
    std::uint64_t passing = 0;
    for (std::uint64_t k = 0; k < nnz; ++k) passing += confidence[k] >= min_confidence ? 1 : 0;
    out.assigned_pairs.reserve(passing);
    for (std::uint64_t c = 0; c < n_cells; ++c) {
        const std::uint64_t begin = indptr[c], end = indptr[c + 1];
        if (end < begin || end > nnz) throw InternalError("score matrix row offsets decrease");
        BestEntry best;
        for (std::uint64_t k = begin; k < end; ++k) {
            if (guide[k] >= n_guides) throw InternalError("score matrix guide index beyond its guides");
            // Written as a negated comparison so that a NaN, on either side, never passes.
            if (!(confidence[k] >= min_confidence) || umi[k] < min_umi) continue;
            out.assigned_pairs.emplace_back(c, guide[k]);
            best.offer(guide[k], umi[k], confidence[k]);
        }
        best.write_row(out, guide_ids);
    }
    return std::move(out).finish(scores.cell_barcodes, true);
}

}  // namespace tovrin
