#include "tovrin/io/read.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "tovrin/arrow/builder.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {
namespace {

Result<arrow::ArrayPtr> read_index(hid_t file, const std::string& name, std::size_t bytes_per_string) {
    TOVRIN_TRY_CTX(group, open_group(file, name.c_str()), "missing /" + name + " group");
    hid_t attr_id = H5Aopen(group.get(), "_index", H5P_DEFAULT);
    if (attr_id < 0) return fail(library_error().context("/" + name + " missing _index attribute"));
    Handle attr(attr_id, H5Aclose);
    TOVRIN_TRY_CTX(column, read_scalar_string_attribute(attr.get()), "cannot read /" + name + "/_index attribute");
    const std::string path = name + "/" + column;
    TOVRIN_TRY_CTX(dset, open_dataset(file, path.c_str()), "missing index dataset: /" + path);
    TOVRIN_TRY_CTX(strings, read_string_array(dset.get(), bytes_per_string), "cannot read index dataset: /" + path);
    return strings;
}

struct CsrArrays {
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> data;
};

Result<CsrArrays> read_csr_x(hid_t file, std::uint64_t n_cells) {
    TOVRIN_TRY_CTX(x, open_group(file, "X"), "missing /X group");
    CsrArrays out;

    TOVRIN_TRY_CTX(indices_ds, open_dataset(x.get(), "indices"), "missing X/indices");
    // Offsets and indices pass through integers; the library would truncate a float silently.
    if (auto ok = require_integer_class(indices_ds.get(), "X/indices"); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(indices, read_indices_i32(indices_ds.get()), "reading X/indices");
    out.indices = std::move(indices);

    TOVRIN_TRY_CTX(indptr_ds, open_dataset(x.get(), "indptr"), "missing X/indptr");
    if (auto ok = require_integer_class(indptr_ds.get(), "X/indptr"); !ok) return fail(std::move(ok.error()));
    // The declared length is checked before the offsets are read, so a file that declares a huge
    // offsets array is refused without allocating it.
    TOVRIN_TRY_CTX(length, dataset_length(indptr_ds.get()), "reading X/indptr");
    if (length != n_cells + 1) {
        return fail("X/indptr length " + std::to_string(length) + " != n_cells+1 (" + std::to_string(n_cells) +
                    "+1)");
    }
    TOVRIN_TRY_CTX(indptr, read_offsets_i32(indptr_ds.get()), "reading X/indptr");
    out.indptr = std::move(indptr);

    TOVRIN_TRY_CTX(data_ds, open_dataset(x.get(), "data"), "missing X/data");
    TOVRIN_TRY(data, read_counts_u32(data_ds.get(), "X/data"));
    out.data = std::move(data);
    return out;
}

std::string length_mismatch(const std::string& what, std::size_t got, std::uint64_t n_cells) {
    return what + " has " + std::to_string(got) + " entries but the file has " + std::to_string(n_cells) + " cells";
}

Result<BatchLabels> read_categorical_batch(hid_t batch, std::uint64_t n_cells) {
    TOVRIN_TRY_CTX(codes_ds, open_dataset(batch, "codes"), "reading obs/batch/codes");
    if (auto ok = require_integer_class(codes_ds.get(), "obs/batch/codes"); !ok) return fail(std::move(ok.error()));
    TOVRIN_TRY_CTX(codes, read_as_i64(codes_ds.get(), "codes"), "reading obs/batch/codes");

    TOVRIN_TRY(categories_ds, open_dataset(batch, "categories"));
    TOVRIN_TRY_CTX(categories, read_string_vector(categories_ds.get()), "reading obs/batch/categories");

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

Result<BatchLabels> read_batch(hid_t file, std::uint64_t n_cells) {
    TOVRIN_TRY_CTX(obs, open_group(file, "obs"), "missing /obs");
    if (!has_link(obs.get(), "batch")) return BatchLabels::single_batch(n_cells);

    if (hid_t g = H5Gopen2(obs.get(), "batch", H5P_DEFAULT); g >= 0) {
        Handle group(g, H5Gclose);
        if (has_link(g, "codes") && has_link(g, "categories")) return read_categorical_batch(g, n_cells);
    }
    H5Eclear2(H5E_DEFAULT);

    // String form; anything that does not read as strings (numbers, a partial categorical group)
    // leaves every cell in one batch.
    hid_t d = H5Dopen2(obs.get(), "batch", H5P_DEFAULT);
    if (d < 0) {
        H5Eclear2(H5E_DEFAULT);
        return BatchLabels::single_batch(n_cells);
    }
    Handle dset(d, H5Dclose);
    auto strings = read_string_vector(d);
    if (!strings) {
        H5Eclear2(H5E_DEFAULT);
        return BatchLabels::single_batch(n_cells);
    }
    return encode_string_batch(*strings, n_cells);
}

}  // namespace

Result<LoadedInput> read_h5ad(std::string_view path) {
    Hdf5Guard guard;
    const std::string p(path);
    if (p.find('\0') != std::string::npos) {
        return fail(Error("the path contains a NUL character").context("cannot open H5AD: " + p));
    }
    TOVRIN_TRY_CTX(file, open_file_readonly(p), "cannot open H5AD: " + p);

    TOVRIN_TRY_CTX(barcodes, read_index(file.get(), "obs", 24), "reading obs index");
    TOVRIN_TRY_CTX(guides, read_index(file.get(), "var", 16), "reading var index");
    const auto n_cells = static_cast<std::uint64_t>(barcodes->length);
    const auto n_guides = static_cast<std::uint64_t>(guides->length);

    TOVRIN_TRY_CTX(csr, read_csr_x(file.get(), n_cells), "reading X matrix");
    TOVRIN_TRY(counts, CountMatrix::try_from_csr(n_cells, n_guides, std::move(csr.indptr), std::move(csr.indices),
                                                 std::move(csr.data)));

    arrow::ArrayPtr total_umi = compute_total_umi(counts);

    TOVRIN_TRY_CTX(batch, read_batch(file.get(), n_cells), "reading obs/batch");

    return LoadedInput{std::move(counts), Covariates{std::move(batch), std::move(barcodes), std::move(total_umi)},
                       std::move(guides)};
}

}  // namespace tovrin::io
