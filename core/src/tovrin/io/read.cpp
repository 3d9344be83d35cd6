/*
 * Turns an opened guide-count file into a LoadedInput. read_guide_counts and read_h5ad take the
 * lock and open the file read-only. A file with a top-level matrix group and no X goes to
 * read_feature_matrix; otherwise read_h5ad_file probes the layout, runs check_lengths, then reads
 * the obs and var indexes, X and obs/batch in that order. The indexes fix the cell and guide
 * counts that every later reader is measured against. The lengths asserted with expect_checked
 * hold only because check_lengths ran before any read. X of every form ends as compressed sparse
 * rows handed to CountMatrix::try_from_csr.
 */
#include "tovrin/io/read.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "tovrin/io/feature_matrix.hpp"
#include "tovrin/io/file.hpp"
#include "tovrin/io/format.hpp"
#include "tovrin/io/layout.hpp"
#include "tovrin/io/numeric.hpp"
#include "tovrin/io/strings.hpp"

namespace tovrin::io {
namespace {

// A length the checks before the read have already compared (check_lengths): a mismatch here is the
// reader's own fault, and the arrays that follow are indexed on it.
void expect_checked(bool holds, const std::string& what) {
    // Throws instead of returning an error, because reaching it means check_lengths and a reader
    // disagree, not that the file is malformed.
    if (!holds) throw InternalError("the reader's length check missed " + what);
}

// The names in an index; guide ids (`unique`) must not repeat.
Result<arrow::ArrayPtr> read_index(const Result<Dataset>& index, std::size_t bytes_per_string, bool unique = false) {
    // An error from probing the dataset is passed on unchanged; the string class is checked before
    // the length, so a numeric index is refused by its class before anything is read.
    if (!index) return fail(index.error());
    if (auto ok = require_string_class(index->get(), index->path); !ok) return fail(std::move(ok.error()));
    const std::string context = "cannot read index dataset: /" + index->path;
    TOVRIN_TRY_CTX(n, index->length, context);
    TOVRIN_TRY_CTX(strings, read_string_array(index->get(), n, bytes_per_string, index->path), context);
    // Only the var index asks for uniqueness (read_h5ad_file passes true just for it); repeated
    // cell barcodes are not refused here.
    if (unique) {
        if (auto ok = check_unique_guide_ids(*strings, index->path); !ok) return fail(std::move(ok.error()));
    }
    return strings;
}

Result<std::vector<std::uint32_t>> read_x_indices(const Result<Dataset>& indices) {
    if (!indices) return fail(indices.error());
    // A non-integer indices dataset is refused by its class before any element is read.
    if (auto ok = require_integer(*indices); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(n, indices->length, "reading " + indices->path);
    TOVRIN_TRY_CTX(values, read_indices_i32(indices->get(), n), "reading " + indices->path);
    return values;
}

// `n_lines` is the number of rows (CSR) or columns (CSC) the offsets run over.
Result<std::vector<std::uint64_t>> read_x_indptr(const Result<Dataset>& indptr, std::uint64_t n_lines) {
    if (!indptr) return fail(indptr.error());
    if (auto ok = require_integer(*indptr); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(n, indptr->length, "reading " + indptr->path);
    // For 3 cells stored as CSR the offsets must number 4; check_lengths has already compared
    // this, so a mismatch throws rather than failing the file.
    expect_checked(n == n_lines + 1, "X/indptr");
    TOVRIN_TRY_CTX(values, read_offsets_i32(indptr->get(), n), "reading " + indptr->path);
    return values;
}

Result<std::vector<std::uint32_t>> read_x_data(const Result<Dataset>& data) {
    // No integer class is required here, because read_counts_u32 also reads floats and refuses
    // only negative, fractional, non-finite or too large values.
    if (!data) return fail(data.error());
    TOVRIN_TRY_CTX(n, data->length, "reading " + data->path);
    return read_counts_u32(data->get(), n, data->path);
}

// The arrays are moved in as read; unlike read_csc_x, nothing here checks the offsets against the
// indices, and they go as they are to CountMatrix::try_from_csr.
Result<SparseRows> read_csr_x(const XLayout& x, std::uint64_t n_cells) {
    SparseRows out;
    TOVRIN_TRY(indices, read_x_indices(x.indices));
    out.indices = std::move(indices);
    TOVRIN_TRY(indptr, read_x_indptr(x.indptr, n_cells));
    out.indptr = std::move(indptr);
    TOVRIN_TRY(data, read_x_data(x.data));
    out.data = std::move(data);
    return out;
}

// Column-major storage (AnnData's csc_matrix: offsets over guides, cell indices) is checked and
// turned into rows; walking the columns in order leaves every row's guides sorted.
Result<SparseRows> read_csc_x(const XLayout& x, std::uint64_t n_cells, std::uint64_t n_guides) {
    TOVRIN_TRY(cells, read_x_indices(x.indices));
    TOVRIN_TRY(colptr, read_x_indptr(x.indptr, n_guides));
    TOVRIN_TRY(data, read_x_data(x.data));
    const std::uint64_t nnz = cells.size();
    // Only data's length is asserted against the indices; the offsets' last value is compared with
    // nnz by check_offsets.
    expect_checked(data.size() == nnz, "X/data");
    // check_offsets must pass before the walk below: it makes colptr start at 0, never decrease
    // and end at nnz, so every k in colptr[j]..colptr[j+1] indexes cells and data in range.
    if (auto ok = check_offsets(colptr, nnz, "X/indptr", "column"); !ok) return fail(std::move(ok.error()));
    SparseRows out;
    out.indptr.assign(n_cells + 1, 0);
    for (std::size_t k = 0; k < nnz; ++k) {
        // Checked before counting so that indptr[cells[k] + 1] stays within the n_cells + 1 slots;
        // the cast back to int32 shows a stored negative index as written rather than as its
        // unsigned bit pattern.
        if (cells[k] >= n_cells) {
            return fail("X/indices[" + std::to_string(k) + "] = " +
                        std::to_string(static_cast<std::int32_t>(cells[k])) +
                        ": cell index out of range for " + std::to_string(n_cells) + " cells");
        }
        ++out.indptr[cells[k] + 1];
    }
    // Prefix sums turn per-cell counts into row offsets. Example: 3 cells, 2 guides, colptr
    // [0,2,3], cells [0,2,2] give counts [0,1,0,2] and indptr [0,1,1,3].
    for (std::size_t i = 0; i < n_cells; ++i) out.indptr[i + 1] += out.indptr[i];
    out.indices.resize(nnz);
    out.data.resize(nnz);
    // next[i] is the next free slot of row i, starting at that row's offset and advanced on each
    // write.
    std::vector<std::uint64_t> next(out.indptr.begin(), out.indptr.end() - 1);
    // Continuing the example with data [5,1,7]: guide 0 writes cell 0 at slot 0 and cell 2 at slot
    // 1, guide 1 writes cell 2 at slot 2, giving indices [0,0,1] and data [5,1,7].
    for (std::uint64_t j = 0; j < n_guides; ++j) {
        for (std::uint64_t k = colptr[j]; k < colptr[j + 1]; ++k) {
            const std::uint64_t at = next[cells[k]]++;
            out.indices[at] = static_cast<std::uint32_t>(j);
            out.data[at] = data[k];
        }
    }
    return out;
}

// The group's shape attribute, where it has one, must agree with the indexes.
Result<void> check_shape(const XLayout& x, std::uint64_t n_cells, std::uint64_t n_guides) {
    // The shape has three outcomes: a failed read of the attribute is an error, an absent
    // attribute passes, and a present one must match both indexes.
    if (!x.shape) return fail(x.shape.error());
    if (!*x.shape) return {};
    const auto [rows, cols] = **x.shape;
    // Negative extents are refused before the casts, which would otherwise turn -1 into 2^64 - 1.
    if (rows < 0 || cols < 0 || static_cast<std::uint64_t>(rows) != n_cells ||
        static_cast<std::uint64_t>(cols) != n_guides) {
        return fail("X has shape (" + std::to_string(rows) + ", " + std::to_string(cols) + ") but the file has " +
                    std::to_string(n_cells) + " cells and " + std::to_string(n_guides) + " guides");
    }
    return {};
}

Result<SparseRows> read_x(const Result<XLayout>& x, std::uint64_t n_cells, std::uint64_t n_guides) {
    if (!x) return fail(x.error());
    // Dense X gets no shape attribute check; its extent was compared by check_lengths and is only
    // asserted here.
    if (x->form == XForm::Dense) {
        expect_checked(x->rows == n_cells && x->cols == n_guides, "X's extent");
        return read_dense_counts(x->dense.get(), n_cells, n_guides, format::kX);
    }
    // Sparse forms check the shape attribute first, so a mismatched shape is reported before any
    // of X's arrays is read.
    if (auto ok = check_shape(*x, n_cells, n_guides); !ok) return fail(std::move(ok.error()));
    // Every sparse form other than Csr is read as CSC.
    return x->form == XForm::Csr ? read_csr_x(*x, n_cells) : read_csc_x(*x, n_cells, n_guides);
}

// Codes become the cells' batches; a negative code (AnnData's missing value) or one beyond the
// categories is refused.
Result<std::vector<std::uint16_t>> checked_codes(const std::vector<std::int64_t>& codes, std::size_t n_categories) {
    // Checks run in a fixed order: negative, then beyond the supported batch count, then beyond
    // the categories read; with 3 categories code 3 fails the last check, while a code of
    // kMaxBatches fails the second whatever the categories.
    const auto m = static_cast<std::int64_t>(n_categories);
    std::vector<std::uint16_t> out(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t v = codes[i];
        const std::string at = "obs/batch/codes[" + std::to_string(i) + "] = " + std::to_string(v) + ": ";
        if (v < 0) {
            return fail(at + "AnnData uses negative codes for missing values; tovrin cannot fit hierarchical models "
                             "without a batch label for every cell");
        }
        if (v > static_cast<std::int64_t>(kMaxBatches) - 1) {
            return fail(at + "too many batches (" + format::batches_supported() + ")");
        }
        if (v >= m) return fail(at + "code out of range for " + std::to_string(m) + " declared categories");
        // Reached only once v is at least 0, at most kMaxBatches - 1 and below the category count.
        out[i] = static_cast<std::uint16_t>(v);
    }
    return out;
}

Result<BatchLabels> read_categorical_batch(const BatchLayout& batch, std::uint64_t n_cells) {
    // Codes are read and class-checked before the categories are looked at, so an error in codes
    // is reported first.
    if (!batch.codes) return fail(batch.codes.error());
    const Dataset& codes_ds = *batch.codes;
    if (auto ok = require_integer(codes_ds); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(n_codes, codes_ds.length, "reading " + codes_ds.path);
    TOVRIN_TRY_CTX(codes, read_as_i64(codes_ds.get(), n_codes, format::kCodes), "reading " + codes_ds.path);

    if (!batch.categories) return fail(batch.categories.error());
    const Dataset& categories_ds = *batch.categories;
    if (auto ok = require_string_class(categories_ds.get(), categories_ds.path); !ok) {
        return fail(std::move(ok.error()));
    }
    TOVRIN_TRY_CTX(n_categories, categories_ds.length, "reading " + categories_ds.path);
    TOVRIN_TRY_CTX(categories, read_string_vector(categories_ds.get(), n_categories, categories_ds.path),
                   "reading " + categories_ds.path);

    // Asserted only after both datasets are read; check_lengths has already compared it.
    expect_checked(codes.size() == n_cells, "obs/batch/codes");
    BatchLabels labels;
    TOVRIN_TRY(checked, checked_codes(codes, categories.size()));
    labels.codes = std::move(checked);
    labels.categories = std::move(categories);
    return labels;
}

// Labels in order of first appearance become the categories.
Result<BatchLabels> encode_string_batch(const std::vector<std::string>& strings) {
    // Example: labels [L2, L1, L2] give categories [L2, L1] and codes [0, 1, 0].
    BatchLabels labels;
    labels.codes.resize(strings.size());
    // Keys view the caller's strings, which outlive the map, so no label text is copied into it.
    std::unordered_map<std::string_view, std::uint16_t> seen;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        auto it = seen.find(strings[i]);
        if (it == seen.end()) {
            // Checked only when a new label appears: the distinct label after kMaxBatches fails,
            // while repeats of known labels never do.
            if (labels.categories.size() >= kMaxBatches) {
                return fail("obs/batch holds more than " + std::to_string(kMaxBatches) + " distinct labels (" +
                            format::batches_supported() + ")");
            }
            it = seen.emplace(strings[i], static_cast<std::uint16_t>(labels.categories.size())).first;
            labels.categories.push_back(strings[i]);
        }
        labels.codes[i] = it->second;
    }
    return labels;
}

constexpr const char* kNumericBatchNote =
    "obs/batch holds numbers, which are not read as batches, so every cell is in one batch";

Result<BatchLabels> read_batch(const Result<BatchLayout>& batch, std::uint64_t n_cells,
                               std::vector<std::string>& notes) {
    if (!batch) return fail(batch.error());
    // Every form yields one code per cell; only Numeric adds a note, and None and Ignored fall
    // through to a single batch without one.
    switch (batch->form) {
        case BatchForm::Categorical:
            return read_categorical_batch(*batch, n_cells);
        case BatchForm::Strings: {
            const Dataset& column = batch->labels;
            TOVRIN_TRY(n, column.length);
            TOVRIN_TRY(labels, read_string_vector(column.get(), n, column.path));
            expect_checked(labels.size() == n_cells, "obs/batch");
            return encode_string_batch(labels);
        }
        case BatchForm::Numeric:
            // Lane numbers stored as numbers are plainly meant as batches: say that they are not used.
            notes.emplace_back(kNumericBatchNote);
            return BatchLabels::single_batch(n_cells);
        case BatchForm::None:
        case BatchForm::Ignored:
            break;
    }
    return BatchLabels::single_batch(n_cells);
}

// The H5AD layout of an open file.
Result<LoadedInput> read_h5ad_file(hid_t file) {
    // check_lengths must pass before any read, since the expect_checked assertions in the readers
    // rely on it.
    const Layout layout = probe_layout(file);
    if (auto ok = check_lengths(layout); !ok) return fail(std::move(ok.error()));

    TOVRIN_TRY_CTX(barcodes, read_index(layout.obs_index, 24), "reading obs index");
    TOVRIN_TRY_CTX(guides, read_index(layout.var_index, 16, true), "reading var index");
    // The cell and guide counts come from the indexes' lengths; X and obs/batch are then measured
    // against these.
    const auto n_cells = static_cast<std::uint64_t>(barcodes->length);
    const auto n_guides = static_cast<std::uint64_t>(guides->length);

    TOVRIN_TRY_CTX(csr, read_x(layout.x, n_cells, n_guides), "reading X matrix");
    // X's offsets, indices and counts are moved, not copied, into the count matrix, whose
    // construction can still refuse them.
    TOVRIN_TRY(counts, CountMatrix::try_from_csr(n_cells, n_guides, std::move(csr.indptr), std::move(csr.indices),
                                                 std::move(csr.data)));

    // Derived from the assembled matrix, so it reflects counts after any CSC transpose or dense
    // conversion.
    arrow::ArrayPtr total_umi = compute_total_umi(counts);

    // Starts empty; read_batch is the only reader here that adds to it.
    std::vector<std::string> notes;
    TOVRIN_TRY_CTX(batch, read_batch(layout.batch, n_cells, notes), "reading obs/batch");

    return LoadedInput{std::move(counts), Covariates{std::move(batch), std::move(barcodes), std::move(total_umi)},
                       std::move(guides), std::move(notes)};
}

// Opens the file read-only, with the lock held by the caller.
Result<Handle> open_input(const std::string& p) {
    // A C path ends at its first NUL, so a path containing one would name a different file; it is
    // refused before opening.
    if (p.find('\0') != std::string::npos) {
        return fail(Error("the path contains a NUL character").context("cannot open H5AD: " + p));
    }
    TOVRIN_TRY_CTX(file, open_file_readonly(p), "cannot open H5AD: " + p);
    return std::move(file);
}

// A feature-barcode matrix keeps everything in its top-level `matrix` group, where AnnData has X.
bool is_feature_matrix(hid_t file) {
    // An X link means H5AD even if a matrix link also exists, and a matrix that is not a group
    // also means H5AD.
    if (has_link(file, format::kX) || !has_link(file, format::feature_matrix::kMatrix)) return false;
    H5O_info2_t info{};
    const bool group = H5Oget_info_by_name3(file, format::feature_matrix::kMatrix, &info, H5O_INFO_BASIC,
                                            H5P_DEFAULT) >= 0 && info.type == H5O_TYPE_GROUP;
    // Clears the library's error stack whatever the lookup did, so a failed lookup leaves no
    // entries behind.
    H5Eclear2(H5E_DEFAULT);
    return group;
}

}  // namespace

Result<LoadedInput> read_h5ad(std::string_view path) {
    // The guard is declared before the file, so the file is closed while the lock is still held
    // (locals are destroyed in reverse order).
    Hdf5Guard guard;
    TOVRIN_TRY(file, open_input(std::string(path)));
    return read_h5ad_file(file.get());
}

Result<LoadedInput> read_guide_counts(std::string_view path, const ReadOptions& options) {
    Hdf5Guard guard;
    TOVRIN_TRY(file, open_input(std::string(path)));
    if (!is_feature_matrix(file.get())) {
        // Either option on an H5AD file is an error; when both are given, feature_type is the one
        // named.
        if (options.feature_type || options.var_names) {
            return fail(std::string(options.feature_type ? "feature_type" : "var_names") +
                        " applies to a Cell Ranger feature-barcode matrix (a file with a top-level matrix group); " +
                        "this file is read as H5AD");
        }
        return read_h5ad_file(file.get());
    }
    // var_names is validated only on the feature-barcode path, after the H5AD case has returned.
    if (options.var_names && *options.var_names != "id" && *options.var_names != "name") {
        return fail("var_names must be 'id' or 'name', got '" + *options.var_names + "'");
    }
    // Defaults are the guide feature type and the id column; the flag is true only for "name".
    const FeatureSelection selection{options.feature_type.value_or(format::feature_matrix::kGuideType),
                                     options.var_names.value_or("id") == "name"};
    return read_feature_matrix(file.get(), selection);
}

}  // namespace tovrin::io
