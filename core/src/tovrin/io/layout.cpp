/*
 * Finds where an H5AD file keeps its cell and guide indexes, its counts matrix and its batch
 * column, and checks their declared lengths against one another before any of their values is
 * read. probe_layout opens obs and var and follows each group's _index attribute to its index
 * dataset. Only when both indexes declare a length does it go on to probe X (a dense dataset, or a
 * CSR or CSC group) and obs/batch. Each part is kept as its own Result, so one failure does not
 * hide the others. check_lengths then compares the sizes that X and the batch declare with the
 * cell and guide counts and returns the first mismatch.
 */
#include "tovrin/io/layout.hpp"

#include <utility>

#include "tovrin/io/file.hpp"
#include "tovrin/io/format.hpp"
#include "tovrin/io/stored_size.hpp"
#include "tovrin/io/strings.hpp"

namespace tovrin::io {
namespace {

// When the type cannot be fetched the class is H5T_NO_CLASS. The stack is cleared so that a later
// library_error does not report this stale failure.
H5T_class_t element_class(hid_t dset) {
    Handle type(H5Dget_type(dset), H5Tclose);
    const H5T_class_t cls = type.valid() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
    H5Eclear2(H5E_DEFAULT);
    return cls;
}

// An opened dataset with its element class and declared length.
Dataset described(Handle handle, std::string path) {
    Dataset d;
    d.element = element_class(handle.get());
    // A dataset with no declared length leaves length empty, and declared() then reports it as
    // unknown, so the length checks pass over it.
    d.length = dataset_length(handle.get());
    H5Eclear2(H5E_DEFAULT);
    d.handle = std::move(handle);
    d.path = std::move(path);
    return d;
}

}  // namespace

Result<Dataset> probe_dataset(hid_t loc, const char* name, std::string path, const std::string& missing) {
    TOVRIN_TRY(handle, open_dataset(loc, name, missing));
    return described(std::move(handle), std::move(path));
}

// Offsets, indices and codes pass through integers; the library would truncate a float silently.
Result<void> require_integer(const Dataset& d) {
    if (d.element == H5T_FLOAT) return fail(d.path + " must be an integer dataset, found float");
    return {};
}

// Gives nullopt both for a failed probe and for an unknown length, so a dataset whose error is
// already recorded is not reported a second time as a length mismatch.
std::optional<std::uint64_t> declared(const Result<Dataset>& d) {
    if (!d || !d->length) return std::nullopt;
    return *d->length;
}

namespace {

// The dataset that obs's or var's `_index` attribute names.
Result<Dataset> probe_index(hid_t file, const Result<Handle>& group, const std::string& name) {
    // A failed group open is passed through unchanged, so the caller sees the missing /obs or /var
    // rather than a missing attribute.
    if (!group) return fail(group.error());
    hid_t attr_id = H5Aopen(group->get(), format::kIndexAttr, H5P_DEFAULT);
    if (attr_id < 0) return fail(library_error().context("/" + name + " missing _index attribute"));
    Handle attr(attr_id, H5Aclose);
    TOVRIN_TRY_CTX(column, read_scalar_string_attribute(attr.get()), "cannot read /" + name + "/_index attribute");
    // The attribute names a dataset inside the group, so an attribute holding "_index" gives
    // obs/_index, which is opened from the file root through the whole path.
    const std::string path = name + "/" + column;
    return probe_dataset(file, path.c_str(), path, "missing index dataset: /" + path);
}

// The encoding X's group records; rows when it records none.
Result<std::string> x_encoding(hid_t x) {
    // Starts at csr_matrix, which is the answer when the attribute is absent. A failed existence
    // test (a negative result) is also taken as absent.
    std::string encoding(format::kCsrEncoding);
    if (H5Aexists(x, format::kEncodingAttr) > 0) {
        Handle attr(H5Aopen(x, format::kEncodingAttr, H5P_DEFAULT), H5Aclose);
        TOVRIN_TRY_CTX(found, read_scalar_string_attribute(attr.get()), "cannot read the X encoding-type attribute");
        encoding = std::move(found);
    }
    H5Eclear2(H5E_DEFAULT);
    return encoding;
}

// AnnData records the matrix shape on the X group; it may be absent.
Result<std::optional<std::array<std::int64_t, 2>>> x_shape(hid_t x) {
    // Covers both a missing attribute (0) and a failed test (negative). Neither is an error,
    // because the shape is optional.
    if (H5Aexists(x, format::kShapeAttr) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    Handle attr(H5Aopen(x, format::kShapeAttr, H5P_DEFAULT), H5Aclose);
    if (!attr.valid()) return fail(library_error().context("cannot read the X shape attribute"));
    Handle space(H5Aget_space(attr.get()), H5Sclose);
    // Exactly two elements are accepted, such as (n_obs, n_vars); a scalar or a three-element
    // attribute is refused.
    if (!space.valid() || H5Sget_simple_extent_npoints(space.get()) != 2) {
        H5Eclear2(H5E_DEFAULT);
        return fail("the X shape attribute must hold two numbers");
    }
    std::array<std::int64_t, 2> shape{0, 0};
    if (H5Aread(attr.get(), H5T_NATIVE_INT64, shape.data()) < 0) {
        return fail(library_error().context("cannot read the X shape attribute"));
    }
    return shape;
}

Result<XLayout> probe_sparse_x(hid_t file) {
    TOVRIN_TRY(x, open_group(file, format::kX, "missing /X group"));
    TOVRIN_TRY(encoding, x_encoding(x.get()));
    XLayout out;
    // The comparison is exact, byte for byte, so "CSR_matrix" or "csr" falls to the refusal below.
    if (encoding == format::kCsrEncoding) {
        out.form = XForm::Csr;
    } else if (encoding == format::kCscEncoding) {
        out.form = XForm::Csc;
    } else {
        return fail("X is encoded as '" + encoding + "'; " + format::kSupportedX);
    }
    // A bad shape attribute is kept as an error inside out.shape instead of ending the probe, so
    // indptr, indices and data are still looked at.
    out.shape = x_shape(x.get());
    const auto part = [&](const char* name) {
        const std::string path = std::string(format::kX) + "/" + name;
        return probe_dataset(x.get(), name, path, "missing " + path);
    };
    // Each part keeps its own Result, so a missing indptr still leaves indices and data probed and
    // their lengths available to the checks.
    out.indptr = part(format::kIndptr);
    out.indices = part(format::kIndices);
    out.data = part(format::kData);
    return out;
}

Result<XLayout> probe_dense_x(hid_t file) {
    TOVRIN_TRY(x, open_dataset(file, format::kX, "cannot open the X dataset"));
    Handle space(H5Dget_space(x.get()), H5Sclose);
    // An invalid dataspace is given rank -1, which sends it to the library-error branch below.
    const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
    if (rank < 0) return fail(library_error().context("cannot read the X dataset's shape"));
    if (rank != 2) return fail("X is a " + std::to_string(rank) + "-D dataset; " + format::kSupportedX);
    hsize_t dims[2] = {0, 0};
    if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2) {
        return fail(library_error().context("cannot read the X dataset's shape"));
    }
    XLayout out;
    out.form = XForm::Dense;
    out.dense = std::move(x);
    // The first dimension is taken as cells and the second as guides, which is the order
    // check_x_lengths compares them in.
    out.rows = dims[0];
    out.cols = dims[1];
    return out;
}

// X as AnnData writes it: a group of sparse rows or columns, or a dense dataset.
Result<XLayout> probe_x(hid_t file) {
    // An external link is refused by name here, before H5Oget_info_by_name3 would follow it.
    if (auto ok = link_inside(file, format::kX); !ok) return fail(std::move(ok.error()));
    H5O_info2_t info{};
    // Anything that is not a dataset (a missing X included) goes to the group form, whose open names
    // the failure.
    if (H5Oget_info_by_name3(file, format::kX, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
        info.type != H5O_TYPE_DATASET) {
        H5Eclear2(H5E_DEFAULT);
        return probe_sparse_x(file);
    }
    return probe_dense_x(file);
}

Result<BatchLayout> probe_categorical_batch(hid_t obs) {
    TOVRIN_TRY(group, open_group(obs, format::kBatch, "cannot open obs/batch"));
    BatchLayout out;
    // A partial categorical group leaves every cell in one batch.
    if (!has_link(group.get(), format::kCodes) || !has_link(group.get(), format::kCategories)) {
        out.form = BatchForm::Ignored;
        return out;
    }
    const auto part = [&](const char* name) {
        const std::string path = std::string(format::kObs) + "/" + format::kBatch + "/" + name;
        return probe_dataset(group.get(), name, path, "reading " + path);
    };
    out.form = BatchForm::Categorical;
    out.codes = part(format::kCodes);
    out.categories = part(format::kCategories);
    return out;
}

// obs/batch as a categorical group, or a column: of strings (labels), of numbers (not batches), or
// of anything else.
Result<BatchLayout> probe_batch(hid_t obs) {
    BatchLayout out;
    // When there is no obs/batch, the default BatchLayout comes back with no error.
    if (!has_link(obs, format::kBatch)) return out;
    if (auto ok = link_inside(obs, format::kBatch); !ok) return fail(std::move(ok.error()));
    H5O_info2_t info{};
    if (H5Oget_info_by_name3(obs, format::kBatch, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        return fail(library_error().context("cannot open obs/batch"));
    }
    if (info.type == H5O_TYPE_GROUP) return probe_categorical_batch(obs);
    out.form = BatchForm::Ignored;
    // An object that is neither a group nor a dataset, such as a named datatype, leaves the batch
    // Ignored.
    if (info.type != H5O_TYPE_DATASET) return out;
    TOVRIN_TRY(column, open_dataset(obs, format::kBatch, "cannot open obs/batch"));
    switch (element_class(column.get())) {
        case H5T_STRING:
            out.form = BatchForm::Strings;
            // Only string columns keep their open handle and length, for the labels to be read and
            // length-checked later.
            out.labels = described(std::move(column), std::string(format::kObs) + "/" + format::kBatch);
            break;
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_ENUM:
            // Numeric columns are recorded but are not used as batches, so every cell stays in one
            // batch.
            out.form = BatchForm::Numeric;
            break;
        default:
            break;
    }
    return out;
}

std::string cells_mismatch(const std::string& what, std::uint64_t got, std::uint64_t n_cells) {
    return what + " has " + std::to_string(got) + " entries but the file has " + std::to_string(n_cells) + " cells";
}

Result<void> check_sparse_x_lengths(const XLayout& x, std::uint64_t n_cells, std::uint64_t n_guides) {
    const bool csc = x.form == XForm::Csc;
    // CSR has one offset line per cell and CSC one per guide. With 100 cells and 5 guides, indptr
    // must hold 101 entries for CSR or 6 for CSC.
    const std::uint64_t n_lines = csc ? n_guides : n_cells;
    if (const auto indptr = declared(x.indptr); indptr && *indptr != n_lines + 1) {
        return fail(Error("X/indptr length " + std::to_string(*indptr) + " != " + (csc ? "n_guides" : "n_cells") +
                          "+1 (" + std::to_string(n_lines) + "+1)")
                        .context("reading X matrix"));
    }
    const auto indices = declared(x.indices);
    const auto data = declared(x.data);
    // Compared only when both lengths are declared; an unknown length on either side skips the
    // check.
    if (indices && data && *indices != *data) {
        if (csc) {
            return fail(Error("X/data has " + std::to_string(*data) + " entries but X/indices has " +
                              std::to_string(*indices))
                            .context("reading X matrix"));
        }
        // In CountMatrix's words: for rows this is the matrix's own rule, found here before the read.
        return fail("CSR construction failed: invalid structure: \"Number of values and column indices must be the "
                    "same\"");
    }
    // Stored entries are distinct (row, guide) pairs, so there can be no more of them than cells x guides.
    if (indices && static_cast<double>(*indices) > static_cast<double>(n_cells) * static_cast<double>(n_guides)) {
        // The product is taken in double so that it cannot wrap. For 2^33 cells by 2^32 guides a
        // 64-bit product would overflow, while the double holds about 2^65. With 10 cells and 3
        // guides, 31 declared entries are refused.
        return fail(Error("X/indices declares " + std::to_string(*indices) + " stored entries, more than the " +
                          std::to_string(n_cells) + " cells x " + std::to_string(n_guides) + " guides can hold")
                        .context("reading X matrix"));
    }
    return {};
}

Result<void> check_x_lengths(const Result<XLayout>& x, std::uint64_t n_cells, std::uint64_t n_guides) {
    // An X that failed to probe already carries its own error, so there are no lengths to compare.
    if (!x) return {};
    if (x->form != XForm::Dense) return check_sparse_x_lengths(*x, n_cells, n_guides);
    // Dense X must be exactly cells by guides. A transposed 5 x 100 array for 100 cells and 5
    // guides is refused here.
    if (x->rows != n_cells || x->cols != n_guides) {
        return fail(Error("X is " + std::to_string(x->rows) + " x " + std::to_string(x->cols) + " but the file has " +
                          std::to_string(n_cells) + " cells and " + std::to_string(n_guides) + " guides")
                        .context("reading X matrix"));
    }
    return {};
}

Result<void> check_batch_lengths(const Result<BatchLayout>& batch, std::uint64_t n_cells) {
    if (!batch) return {};
    if (batch->form == BatchForm::Strings) {
        const auto n = batch->labels.length;
        if (n && *n != n_cells) return fail(Error(cells_mismatch("obs/batch", *n, n_cells)).context("reading obs/batch"));
        return {};
    }
    if (batch->form != BatchForm::Categorical) return {};
    if (const auto codes = declared(batch->codes); codes && *codes != n_cells) {
        return fail(Error(cells_mismatch("obs/batch/codes", *codes, n_cells)).context("reading obs/batch"));
    }
    // The code width caps the number of categories. A count above kMaxBatches is refused from its
    // declared length, before any category is read.
    if (const auto categories = declared(batch->categories); categories && *categories > kMaxBatches) {
        return fail(Error("obs/batch/categories declares " + std::to_string(*categories) + " categories; " +
                          format::batches_supported())
                        .context("reading obs/batch"));
    }
    return {};
}

}  // namespace

Layout probe_layout(hid_t file) {
    Layout layout;
    const Result<Handle> obs = open_group(file, format::kObs, "missing /obs group");
    layout.obs_index = probe_index(file, obs, format::kObs);
    layout.var_index = probe_index(file, open_group(file, format::kVar, "missing /var group"), format::kVar);
    // Both counts are needed for every later check. If either is missing, X and batch are marked
    // unread and not probed. This also means obs is always valid at the probe_batch call below.
    if (!declared(layout.obs_index) || !declared(layout.var_index)) {
        const Error unread("not looked at: an index of the file cannot be read");
        layout.x = fail(unread);
        layout.batch = fail(unread);
        return layout;
    }
    layout.x = probe_x(file);
    layout.batch = probe_batch(obs->get());
    return layout;
}

Result<void> check_lengths(const Layout& layout) {
    const auto n_cells = declared(layout.obs_index);
    const auto n_guides = declared(layout.var_index);
    if (!n_cells || !n_guides) return {};
    // X is checked before the batch, and only the first failure is returned.
    if (auto ok = check_x_lengths(layout.x, *n_cells, *n_guides); !ok) return ok;
    return check_batch_lengths(layout.batch, *n_cells);
}

}  // namespace tovrin::io
