#include "tovrin/io/read.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovrin/arrow/builder.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {
namespace {

struct IndexDataset {
    Handle dset;
    std::string path;
};

Result<IndexDataset> open_index(hid_t file, const std::string& name) {
    TOVRIN_TRY(group, open_group(file, name.c_str(), "missing /" + name + " group"));
    hid_t attr_id = H5Aopen(group.get(), "_index", H5P_DEFAULT);
    if (attr_id < 0) return fail(library_error().context("/" + name + " missing _index attribute"));
    Handle attr(attr_id, H5Aclose);
    TOVRIN_TRY_CTX(column, read_scalar_string_attribute(attr.get()), "cannot read /" + name + "/_index attribute");
    std::string path = name + "/" + column;
    TOVRIN_TRY(dset, open_dataset(file, path.c_str(), "missing index dataset: /" + path));
    return IndexDataset{std::move(dset), std::move(path)};
}

// The names in `name`'s index; guide ids (`unique`) must not repeat.
Result<arrow::ArrayPtr> read_index(hid_t file, const std::string& name, std::size_t bytes_per_string,
                                   bool unique = false) {
    TOVRIN_TRY(index, open_index(file, name));
    if (auto ok = require_string_class(index.dset.get(), index.path); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(strings, read_string_array(index.dset.get(), bytes_per_string, index.path),
                   "cannot read index dataset: /" + index.path);
    if (unique) {
        if (auto ok = check_unique_guide_ids(*strings, index.path); !ok) return fail(std::move(ok.error()));
    }
    return strings;
}

using CsrArrays = SparseRows;

std::string indptr_length_error(std::uint64_t length, std::uint64_t n_lines, const char* lines) {
    return "X/indptr length " + std::to_string(length) + " != " + lines + "+1 (" + std::to_string(n_lines) + "+1)";
}

std::string dense_shape_error(const hsize_t dims[2], std::uint64_t n_cells, std::uint64_t n_guides) {
    return "X is " + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + " but the file has " +
           std::to_string(n_cells) + " cells and " + std::to_string(n_guides) + " guides";
}

Result<std::vector<std::uint32_t>> read_x_indices(hid_t x) {
    TOVRIN_TRY(indices_ds, open_dataset(x, "indices", "missing X/indices"));
    // Offsets and indices pass through integers; the library would truncate a float silently.
    if (auto ok = require_integer_class(indices_ds.get(), "X/indices"); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(indices, read_indices_i32(indices_ds.get()), "reading X/indices");
    return indices;
}

// `n_lines` is the number of rows (CSR) or columns (CSC) the offsets run over.
Result<std::vector<std::uint64_t>> read_x_indptr(hid_t x, std::uint64_t n_lines, const char* lines) {
    TOVRIN_TRY(indptr_ds, open_dataset(x, "indptr", "missing X/indptr"));
    if (auto ok = require_integer_class(indptr_ds.get(), "X/indptr"); !ok) return fail(std::move(ok.error()));
    // The declared length is checked before the offsets are read, so a file that declares a huge
    // offsets array is refused without allocating it.
    TOVRIN_TRY_CTX(length, dataset_length(indptr_ds.get()), "reading X/indptr");
    if (length != n_lines + 1) return fail(indptr_length_error(length, n_lines, lines));
    TOVRIN_TRY_CTX(indptr, read_offsets_i32(indptr_ds.get()), "reading X/indptr");
    return indptr;
}

Result<std::vector<std::uint32_t>> read_x_data(hid_t x) {
    TOVRIN_TRY(data_ds, open_dataset(x, "data", "missing X/data"));
    return read_counts_u32(data_ds.get(), "X/data");
}

Result<CsrArrays> read_csr_x(hid_t x, std::uint64_t n_cells) {
    CsrArrays out;
    TOVRIN_TRY(indices, read_x_indices(x));
    out.indices = std::move(indices);
    TOVRIN_TRY(indptr, read_x_indptr(x, n_cells, "n_cells"));
    out.indptr = std::move(indptr);
    TOVRIN_TRY(data, read_x_data(x));
    out.data = std::move(data);
    return out;
}

// Column-major storage (AnnData's csc_matrix: offsets over guides, cell indices) is checked and
// turned into rows; walking the columns in order leaves every row's guides sorted.
Result<CsrArrays> read_csc_x(hid_t x, std::uint64_t n_cells, std::uint64_t n_guides) {
    TOVRIN_TRY(cells, read_x_indices(x));
    TOVRIN_TRY(colptr, read_x_indptr(x, n_guides, "n_guides"));
    TOVRIN_TRY(data, read_x_data(x));
    const std::uint64_t nnz = cells.size();
    if (data.size() != nnz) {
        return fail("X/data has " + std::to_string(data.size()) + " entries but X/indices has " + std::to_string(nnz));
    }
    for (std::size_t j = 0; j < colptr.size(); ++j) {
        const bool ok = j == 0 ? colptr[0] == 0 : colptr[j] >= colptr[j - 1] && colptr[j] <= nnz;
        if (!ok || (j + 1 == colptr.size() && colptr[j] != nnz)) {
            return fail("X/indptr[" + std::to_string(j) + "] = " +
                        std::to_string(static_cast<std::int64_t>(colptr[j])) +
                        ": column offsets must start at 0, never decrease and end at the " + std::to_string(nnz) +
                        " entries");
        }
    }
    CsrArrays out;
    out.indptr.assign(n_cells + 1, 0);
    for (std::size_t k = 0; k < nnz; ++k) {
        if (cells[k] >= n_cells) {
            return fail("X/indices[" + std::to_string(k) + "] = " +
                        std::to_string(static_cast<std::int32_t>(cells[k])) +
                        ": cell index out of range for " + std::to_string(n_cells) + " cells");
        }
        ++out.indptr[cells[k] + 1];
    }
    for (std::size_t i = 0; i < n_cells; ++i) out.indptr[i + 1] += out.indptr[i];
    out.indices.resize(nnz);
    out.data.resize(nnz);
    std::vector<std::uint64_t> next(out.indptr.begin(), out.indptr.end() - 1);
    for (std::uint64_t j = 0; j < n_guides; ++j) {
        for (std::uint64_t k = colptr[j]; k < colptr[j + 1]; ++k) {
            const std::uint64_t at = next[cells[k]]++;
            out.indices[at] = static_cast<std::uint32_t>(j);
            out.data[at] = data[k];
        }
    }
    return out;
}

constexpr const char* kSupportedX = "supported: csr_matrix, csc_matrix or a dense 2-D array";

// AnnData records the matrix shape on the X group; where it is there it must agree with the indexes.
Result<void> check_shape(hid_t x, std::uint64_t n_cells, std::uint64_t n_guides) {
    if (H5Aexists(x, "shape") <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return {};
    }
    Handle attr(H5Aopen(x, "shape", H5P_DEFAULT), H5Aclose);
    if (!attr.valid()) return fail(library_error().context("cannot read the X shape attribute"));
    Handle space(H5Aget_space(attr.get()), H5Sclose);
    std::int64_t shape[2] = {0, 0};
    if (!space.valid() || H5Sget_simple_extent_npoints(space.get()) != 2) {
        H5Eclear2(H5E_DEFAULT);
        return fail("the X shape attribute must hold two numbers");
    }
    if (H5Aread(attr.get(), H5T_NATIVE_INT64, shape) < 0) {
        return fail(library_error().context("cannot read the X shape attribute"));
    }
    if (shape[0] < 0 || shape[1] < 0 || static_cast<std::uint64_t>(shape[0]) != n_cells ||
        static_cast<std::uint64_t>(shape[1]) != n_guides) {
        return fail("X has shape (" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) +
                    ") but the file has " +
                    std::to_string(n_cells) + " cells and " + std::to_string(n_guides) + " guides");
    }
    return {};
}

// X as AnnData writes it: a csr_matrix group (also taken when the encoding is not recorded), a
// csc_matrix group, or a dense cells x guides dataset.
Result<CsrArrays> read_x(hid_t file, std::uint64_t n_cells, std::uint64_t n_guides) {
    H5O_info2_t info{};
    if (auto ok = link_inside(file, "X"); !ok) return fail(std::move(ok.error()));
    // Anything that is not a dataset (a missing X included) goes to the group form, whose open names
    // the failure.
    if (H5Oget_info_by_name3(file, "X", &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 || info.type != H5O_TYPE_DATASET) {
        H5Eclear2(H5E_DEFAULT);
        TOVRIN_TRY(x, open_group(file, "X", "missing /X group"));
        std::string encoding = "csr_matrix";
        if (H5Aexists(x.get(), "encoding-type") > 0) {
            Handle attr(H5Aopen(x.get(), "encoding-type", H5P_DEFAULT), H5Aclose);
            TOVRIN_TRY_CTX(found, read_scalar_string_attribute(attr.get()),
                           "cannot read the X encoding-type attribute");
            encoding = std::move(found);
        }
        H5Eclear2(H5E_DEFAULT);
        if (encoding != "csr_matrix" && encoding != "csc_matrix") {
            return fail("X is encoded as '" + encoding + "'; " + kSupportedX);
        }
        if (auto ok = check_shape(x.get(), n_cells, n_guides); !ok) return fail(std::move(ok.error()));
        return encoding == "csr_matrix" ? read_csr_x(x.get(), n_cells) : read_csc_x(x.get(), n_cells, n_guides);
    }
    TOVRIN_TRY(x, open_dataset(file, "X", "cannot open the X dataset"));
    Handle space(H5Dget_space(x.get()), H5Sclose);
    const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
    if (rank < 0) return fail(library_error().context("cannot read the X dataset's shape"));
    if (rank != 2) return fail("X is a " + std::to_string(rank) + "-D dataset; " + kSupportedX);
    return read_dense_counts(x.get(), n_cells, n_guides, "X");
}

std::string length_mismatch(const std::string& what, std::size_t got, std::uint64_t n_cells) {
    return what + " has " + std::to_string(got) + " entries but the file has " + std::to_string(n_cells) + " cells";
}

Result<BatchLabels> read_categorical_batch(hid_t batch, std::uint64_t n_cells) {
    TOVRIN_TRY(codes_ds, open_dataset(batch, "codes", "reading obs/batch/codes"));
    if (auto ok = require_integer_class(codes_ds.get(), "obs/batch/codes"); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(codes, read_as_i64(codes_ds.get(), "codes"), "reading obs/batch/codes");

    TOVRIN_TRY(categories_ds, open_dataset(batch, "categories", "reading obs/batch/categories"));
    if (auto ok = require_string_class(categories_ds.get(), "obs/batch/categories"); !ok) {
        return fail(std::move(ok.error()));
    }
    TOVRIN_TRY_CTX(categories, read_string_vector(categories_ds.get(), "obs/batch/categories"),
                   "reading obs/batch/categories");

    if (codes.size() != n_cells) return fail(length_mismatch("obs/batch/codes", codes.size(), n_cells));

    const auto m = static_cast<std::int64_t>(categories.size());
    BatchLabels labels;
    labels.codes.resize(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t v = codes[i];
        const std::string at = "obs/batch/codes[" + std::to_string(i) + "] = " + std::to_string(v) + ": ";
        if (v < 0) {
            return fail(at + "AnnData uses negative codes for missing values; tovrin cannot fit hierarchical models "
                             "without a batch label for every cell");
        }
        if (v > static_cast<std::int64_t>(kMaxBatches) - 1) {
            return fail(at + "too many batches (tovrin supports up to " + std::to_string(kMaxBatches) +
                        " distinct batches per dataset)");
        }
        if (v >= m) {
            return fail(at + "code out of range for " + std::to_string(m) + " declared categories");
        }
        labels.codes[i] = static_cast<std::uint16_t>(v);
    }
    labels.categories = std::move(categories);
    return labels;
}

// Labels in order of first appearance become the categories.
Result<BatchLabels> encode_string_batch(const std::vector<std::string>& strings, std::uint64_t n_cells) {
    if (strings.size() != n_cells) return fail(length_mismatch("obs/batch", strings.size(), n_cells));
    BatchLabels labels;
    labels.codes.resize(strings.size());
    std::unordered_map<std::string_view, std::uint16_t> seen;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        auto it = seen.find(strings[i]);
        if (it == seen.end()) {
            if (labels.categories.size() >= kMaxBatches) {
                return fail("obs/batch holds more than " + std::to_string(kMaxBatches) +
                            " distinct labels (tovrin supports up to " + std::to_string(kMaxBatches) +
                            " distinct batches per dataset)");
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

Result<BatchLabels> read_batch(hid_t file, std::uint64_t n_cells, std::vector<std::string>& notes) {
    TOVRIN_TRY(obs, open_group(file, "obs", "missing /obs"));
    if (!has_link(obs.get(), "batch")) return BatchLabels::single_batch(n_cells);
    if (auto ok = link_inside(obs.get(), "batch"); !ok) return fail(std::move(ok.error()));
    H5O_info2_t info{};
    if (H5Oget_info_by_name3(obs.get(), "batch", &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        return fail(library_error().context("cannot open obs/batch"));
    }
    if (info.type == H5O_TYPE_GROUP) {
        TOVRIN_TRY(group, open_group(obs.get(), "batch", "cannot open obs/batch"));
        if (has_link(group.get(), "codes") && has_link(group.get(), "categories")) {
            return read_categorical_batch(group.get(), n_cells);
        }
        // A partial categorical group leaves every cell in one batch.
        return BatchLabels::single_batch(n_cells);
    }
    if (info.type != H5O_TYPE_DATASET) return BatchLabels::single_batch(n_cells);

    // A string column, variable-length or fixed-length; a column of numbers is not a batch label and
    // leaves every cell in one batch.
    TOVRIN_TRY(dset, open_dataset(obs.get(), "batch", "cannot open obs/batch"));
    Handle type(H5Dget_type(dset.get()), H5Tclose);
    const H5T_class_t cls = type.valid() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
    H5Eclear2(H5E_DEFAULT);
    if (cls != H5T_STRING) {
        // Lane numbers stored as numbers are plainly meant as batches: say that they are not used.
        if (cls == H5T_INTEGER || cls == H5T_FLOAT || cls == H5T_ENUM) notes.emplace_back(kNumericBatchNote);
        return BatchLabels::single_batch(n_cells);
    }
    TOVRIN_TRY(labels, read_string_vector(dset.get(), "obs/batch"));
    return encode_string_batch(labels, n_cells);
}

// The length of `name` in `loc` when it is a dataset the file backs; anything else is left to the read,
// which names what is wrong with it.
std::optional<std::uint64_t> declared_length(hid_t loc, const char* name) {
    if (!has_link(loc, name)) return std::nullopt;
    auto dset = open_dataset(loc, name, "");
    if (!dset) return std::nullopt;
    auto n = dataset_length(dset->get());
    H5Eclear2(H5E_DEFAULT);
    if (!n) return std::nullopt;
    return *n;
}

Result<void> check_x_lengths(hid_t file, std::uint64_t n_cells, std::uint64_t n_guides) {
    if (!has_link(file, "X") || !link_inside(file, "X")) return {};
    H5O_info2_t info{};
    if (H5Oget_info_by_name3(file, "X", &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return {};
    }
    if (info.type == H5O_TYPE_DATASET) {
        auto x = open_dataset(file, "X", "");
        if (!x) return {};
        Handle space(H5Dget_space(x->get()), H5Sclose);
        hsize_t dims[2] = {0, 0};
        if (space.valid() && H5Sget_simple_extent_ndims(space.get()) == 2 &&
            H5Sget_simple_extent_dims(space.get(), dims, nullptr) == 2 && (dims[0] != n_cells || dims[1] != n_guides)) {
            return fail(Error(dense_shape_error(dims, n_cells, n_guides)).context("reading X matrix"));
        }
        H5Eclear2(H5E_DEFAULT);
        return {};
    }
    auto x = open_group(file, "X", "");
    if (!x) return {};
    bool csc = false;
    if (H5Aexists(x->get(), "encoding-type") > 0) {
        Handle attr(H5Aopen(x->get(), "encoding-type", H5P_DEFAULT), H5Aclose);
        auto encoding = read_scalar_string_attribute(attr.get());
        csc = encoding && *encoding == "csc_matrix";
    }
    H5Eclear2(H5E_DEFAULT);
    const auto indptr = declared_length(x->get(), "indptr");
    const std::uint64_t n_lines = csc ? n_guides : n_cells;
    if (indptr && *indptr != n_lines + 1) {
        return fail(Error(indptr_length_error(*indptr, n_lines, csc ? "n_guides" : "n_cells")).context("reading X matrix"));
    }
    const auto indices = declared_length(x->get(), "indices");
    const auto data = declared_length(x->get(), "data");
    if (indices && data && *indices != *data) {
        if (csc) {
            return fail(Error("X/data has " + std::to_string(*data) + " entries but X/indices has " +
                              std::to_string(*indices))
                            .context("reading X matrix"));
        }
        return fail("CSR construction failed: invalid structure: \"Number of values and column indices must be the "
                    "same\"");
    }
    // Stored entries are distinct (row, guide) pairs, so there can be no more of them than cells x guides.
    if (indices && static_cast<double>(*indices) > static_cast<double>(n_cells) * static_cast<double>(n_guides)) {
        return fail(Error("X/indices declares " + std::to_string(*indices) + " stored entries, more than the " +
                          std::to_string(n_cells) + " cells x " + std::to_string(n_guides) + " guides can hold")
                        .context("reading X matrix"));
    }
    return {};
}

Result<void> check_batch_lengths(hid_t file, std::uint64_t n_cells) {
    if (!has_link(file, "obs") || !link_inside(file, "obs")) return {};
    auto obs = open_group(file, "obs", "");
    if (!obs || !has_link(obs->get(), "batch") || !link_inside(obs->get(), "batch")) return {};
    H5O_info2_t info{};
    if (H5Oget_info_by_name3(obs->get(), "batch", &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return {};
    }
    if (info.type == H5O_TYPE_DATASET) {
        auto dset = open_dataset(obs->get(), "batch", "");
        if (!dset) return {};
        Handle type(H5Dget_type(dset->get()), H5Tclose);
        const bool strings = type.valid() && H5Tget_class(type.get()) == H5T_STRING;
        H5Eclear2(H5E_DEFAULT);
        const auto n = strings ? declared_length(obs->get(), "batch") : std::nullopt;
        if (n && *n != n_cells) return fail(Error(length_mismatch("obs/batch", *n, n_cells)).context("reading obs/batch"));
        return {};
    }
    auto batch = open_group(obs->get(), "batch", "");
    if (!batch || !has_link(batch->get(), "codes") || !has_link(batch->get(), "categories")) return {};
    const auto codes = declared_length(batch->get(), "codes");
    if (codes && *codes != n_cells) {
        return fail(Error(length_mismatch("obs/batch/codes", *codes, n_cells)).context("reading obs/batch"));
    }
    const auto categories = declared_length(batch->get(), "categories");
    if (categories && *categories > kMaxBatches) {
        return fail(Error("obs/batch/categories declares " + std::to_string(*categories) +
                          " categories; tovrin supports up to " + std::to_string(kMaxBatches) +
                          " distinct batches per dataset")
                        .context("reading obs/batch"));
    }
    return {};
}

// Every length the file declares is compared with the others before any values are read, so an
// inconsistent file is refused at the cost of its headers, not after reading what it holds.
Result<void> check_declared_lengths(hid_t file) {
    auto index_length = [&](const char* name) -> std::optional<std::uint64_t> {
        auto index = open_index(file, name);
        H5Eclear2(H5E_DEFAULT);
        if (!index) return std::nullopt;
        auto n = dataset_length(index->dset.get());
        H5Eclear2(H5E_DEFAULT);
        return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
    };
    const auto n_cells = index_length("obs");
    const auto n_guides = index_length("var");
    if (!n_cells || !n_guides) return {};
    if (auto ok = check_x_lengths(file, *n_cells, *n_guides); !ok) return ok;
    return check_batch_lengths(file, *n_cells);
}

}  // namespace

Result<LoadedInput> read_h5ad(std::string_view path) {
    Hdf5Guard guard;
    const std::string p(path);
    if (p.find('\0') != std::string::npos) {
        return fail(Error("the path contains a NUL character").context("cannot open H5AD: " + p));
    }
    TOVRIN_TRY_CTX(file, open_file_readonly(p), "cannot open H5AD: " + p);
    if (auto ok = check_declared_lengths(file.get()); !ok) return fail(std::move(ok.error()));

    TOVRIN_TRY_CTX(barcodes, read_index(file.get(), "obs", 24), "reading obs index");
    TOVRIN_TRY_CTX(guides, read_index(file.get(), "var", 16, true), "reading var index");
    const auto n_cells = static_cast<std::uint64_t>(barcodes->length);
    const auto n_guides = static_cast<std::uint64_t>(guides->length);

    TOVRIN_TRY_CTX(csr, read_x(file.get(), n_cells, n_guides), "reading X matrix");
    TOVRIN_TRY(counts, CountMatrix::try_from_csr(n_cells, n_guides, std::move(csr.indptr), std::move(csr.indices),
                                                 std::move(csr.data)));

    arrow::ArrayPtr total_umi = compute_total_umi(counts);

    std::vector<std::string> notes;
    TOVRIN_TRY_CTX(batch, read_batch(file.get(), n_cells, notes), "reading obs/batch");

    return LoadedInput{std::move(counts), Covariates{std::move(batch), std::move(barcodes), std::move(total_umi)},
                       std::move(guides), std::move(notes)};
}

}  // namespace tovrin::io
