#include "tovrin/io/read.hpp"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovrin/arrow/builder.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {
namespace {

// An error whose only text is the library's description of the failed call.
Error library_error() { return Error(last_error_description()); }

Handle vlen_utf8_type() {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    H5Tset_cset(t, H5T_CSET_UTF8);
    return Handle(t, H5Tclose);
}

// Text up to the first NUL byte; a null string is the empty text.
std::string_view c_text(const char* s) { return s ? std::string_view(s, std::strlen(s)) : std::string_view(); }

// Number of elements of a one-dimensional dataset.
Result<std::size_t> dataset_length(hid_t dset) {
    Handle space(H5Dget_space(dset), H5Sclose);
    if (!space.valid()) return fail(library_error());
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return fail(library_error());
    if (rank != 1) return fail("expected a one-dimensional dataset, found " + std::to_string(rank) + " dimensions");
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n < 0) return fail(library_error());
    return static_cast<std::size_t>(n);
}

// A buffer for a whole dataset. The length comes from the file, so a malformed file may declare more
// elements than memory can hold: that is refused as an error, not let through as an exception.
template <class T>
Result<std::vector<T>> allocate(std::size_t n) {
    try {
        return std::vector<T>(n);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail("the dataset's " + std::to_string(n) + " elements cannot be held in memory");
}

Result<Handle> open_group(hid_t loc, const char* name) {
    hid_t g = H5Gopen2(loc, name, H5P_DEFAULT);
    if (g < 0) return fail(library_error());
    return Handle(g, H5Gclose);
}

Result<Handle> open_dataset(hid_t loc, const char* name) {
    hid_t d = H5Dopen2(loc, name, H5P_DEFAULT);
    if (d < 0) return fail(library_error());
    return Handle(d, H5Dclose);
}

bool has_link(hid_t loc, const char* name) {
    const htri_t r = H5Lexists(loc, name, H5P_DEFAULT);
    if (r < 0) H5Eclear2(H5E_DEFAULT);
    return r > 0;
}

// Reads a whole string dataset as variable-length UTF-8 and hands each text to `sink`; the
// library's strings are released on every path.
template <class Sink>
Result<void> read_strings(hid_t dset, Sink&& sink) {
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()));
    Handle type = vlen_utf8_type();
    auto buffer = allocate<char*>(*n);
    if (!buffer) return fail(std::move(buffer.error()));
    std::vector<char*>& raw = *buffer;
    if (H5Dread(dset, type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) < 0) {
        Error err = library_error();
        // Whatever the library allocated before failing is released; untouched slots are null.
        for (char* s : raw) H5free_memory(s);
        return fail(std::move(err));
    }
    for (char* s : raw) sink(c_text(s));
    Handle space(H5Dget_space(dset), H5Sclose);
    H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, raw.data());
    return {};
}

Result<std::vector<std::string>> read_string_vector(hid_t dset) {
    std::vector<std::string> out;
    auto ok = read_strings(dset, [&](std::string_view s) { out.emplace_back(s); });
    if (!ok) return fail(std::move(ok.error()));
    return out;
}

Result<arrow::ArrayPtr> read_string_array(hid_t dset, std::size_t bytes_per_string) {
    arrow::Utf8Builder builder;
    auto n = dataset_length(dset);
    if (n) builder.reserve(*n, *n * bytes_per_string);
    auto ok = read_strings(dset, [&](std::string_view s) { builder.append(s); });
    if (!ok) return fail(std::move(ok.error()));
    return builder.finish();
}

Result<std::string> read_scalar_string_attribute(hid_t attr) {
    Handle space(H5Aget_space(attr), H5Sclose);
    if (!space.valid()) return fail(library_error());
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n != 1) return fail("expected a single string, found " + std::to_string(n) + " elements");
    Handle type = vlen_utf8_type();
    char* raw = nullptr;
    if (H5Aread(attr, type.get(), &raw) < 0) {
        Error err = library_error();
        H5free_memory(raw);
        return fail(std::move(err));
    }
    std::string out(c_text(raw));
    H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, &raw);
    return out;
}

// Reads a whole numeric dataset converted by the library to the memory type `mem`.
template <class T>
Result<std::vector<T>> read_numeric(hid_t dset, hid_t mem) {
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()));
    auto out = allocate<T>(*n);
    if (!out) return out;
    if (H5Dread(dset, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, out->data()) < 0) return fail(library_error());
    return out;
}

// Reads as `T` and converts each value with `widen` into the output vector.
template <class T, class Out, class Widen>
bool try_read_as(hid_t dset, hid_t mem, std::vector<Out>& out, Widen widen) {
    auto values = read_numeric<T>(dset, mem);
    if (!values) return false;
    auto widened = allocate<Out>(values->size());
    if (!widened) return false;
    for (std::size_t i = 0; i < values->size(); ++i) (*widened)[i] = widen((*values)[i]);
    out = std::move(*widened);
    return true;
}

// Offsets pass through 32-bit signed integers; a negative value, widened with sign and taken as
// unsigned, becomes huge and fails validation. The 32-bit values are read into the front of the
// 64-bit result and widened in place from the back, so no second buffer is needed.
Result<std::vector<std::uint64_t>> read_offsets(hid_t dset) {
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()));
    auto buffer = allocate<std::uint64_t>(*n);
    if (!buffer) return buffer;
    std::vector<std::uint64_t>& out = *buffer;
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    if (H5Dread(dset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes) < 0) return fail(library_error());
    for (std::size_t i = out.size(); i-- > 0;) {
        std::int32_t v;
        std::memcpy(&v, bytes + i * sizeof v, sizeof v);  // read before out[i] overwrites it
        out[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    return buffer;
}

// Guide indices pass through 32-bit signed integers and keep their bit pattern: a negative index
// becomes 2^31 or more, beyond any guide, and fails validation.
Result<std::vector<std::uint32_t>> read_guide_indices(hid_t dset) {
    return read_numeric<std::uint32_t>(dset, H5T_NATIVE_INT32);
}

}  // namespace

// Counts: the first memory type the library agrees to convert to wins.
Result<std::vector<std::uint32_t>> read_as_u32(hid_t dset) {
    // The first attempt's buffer is the result's: a length that cannot be held is reported as such,
    // not as a type the library refused.
    auto n = dataset_length(dset);
    if (!n) return fail(std::move(n.error()));
    auto direct = allocate<std::uint32_t>(*n);
    if (!direct) return direct;
    if (H5Dread(dset, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, direct->data()) >= 0) return direct;
    direct = {};
    H5Eclear2(H5E_DEFAULT);
    std::vector<std::uint32_t> out;
    if (try_read_as<std::int64_t>(dset, H5T_NATIVE_INT64, out,
                                  [](std::int64_t v) { return static_cast<std::uint32_t>(v); }) ||
        try_read_as<std::int32_t>(dset, H5T_NATIVE_INT32, out,
                                  [](std::int32_t v) { return static_cast<std::uint32_t>(v); }) ||
        try_read_as<std::uint16_t>(dset, H5T_NATIVE_UINT16, out, [](std::uint16_t v) { return std::uint32_t{v}; }) ||
        try_read_as<std::uint8_t>(dset, H5T_NATIVE_UINT8, out, [](std::uint8_t v) { return std::uint32_t{v}; })) {
        H5Eclear2(H5E_DEFAULT);
        return out;
    }
    H5Eclear2(H5E_DEFAULT);
    return fail("X/data: unsupported dtype (tried u32, i64, i32, u16, u8)");
}

namespace {

Result<std::vector<std::int64_t>> read_batch_codes(hid_t dset) {
    std::vector<std::int64_t> out;
    auto same = [](auto v) { return static_cast<std::int64_t>(v); };
    if (try_read_as<std::int64_t>(dset, H5T_NATIVE_INT64, out, same) ||
        try_read_as<std::int32_t>(dset, H5T_NATIVE_INT32, out, same) ||
        try_read_as<std::int16_t>(dset, H5T_NATIVE_INT16, out, same) ||
        try_read_as<std::int8_t>(dset, H5T_NATIVE_INT8, out, same) ||
        try_read_as<std::uint32_t>(dset, H5T_NATIVE_UINT32, out, same) ||
        try_read_as<std::uint16_t>(dset, H5T_NATIVE_UINT16, out, same) ||
        try_read_as<std::uint8_t>(dset, H5T_NATIVE_UINT8, out, same)) {
        H5Eclear2(H5E_DEFAULT);
        return out;
    }
    H5Eclear2(H5E_DEFAULT);
    return fail("dataset codes: unsupported integer dtype");
}

Result<arrow::ArrayPtr> read_index(hid_t file, const std::string& name, std::size_t bytes_per_string) {
    auto group = open_group(file, name.c_str());
    if (!group) return fail(std::move(group.error()).context("missing /" + name + " group"));
    hid_t attr_id = H5Aopen(group->get(), "_index", H5P_DEFAULT);
    if (attr_id < 0) return fail(library_error().context("/" + name + " missing _index attribute"));
    Handle attr(attr_id, H5Aclose);
    auto column = read_scalar_string_attribute(attr.get());
    if (!column) return fail(std::move(column.error()).context("cannot read /" + name + "/_index attribute"));
    const std::string path = name + "/" + *column;
    auto dset = open_dataset(file, path.c_str());
    if (!dset) return fail(std::move(dset.error()).context("missing index dataset: /" + path));
    auto strings = read_string_array(dset->get(), bytes_per_string);
    if (!strings) return fail(std::move(strings.error()).context("cannot read index dataset: /" + path));
    return strings;
}

struct CsrArrays {
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> data;
};

Result<CsrArrays> read_csr_x(hid_t file, std::uint64_t n_cells) {
    auto x = open_group(file, "X");
    if (!x) return fail(std::move(x.error()).context("missing /X group"));
    CsrArrays out;

    auto indices_ds = open_dataset(x->get(), "indices");
    if (!indices_ds) return fail(std::move(indices_ds.error()).context("missing X/indices"));
    auto indices = read_guide_indices(indices_ds->get());
    if (!indices) return fail(std::move(indices.error()).context("reading X/indices"));
    out.indices = std::move(*indices);

    auto indptr_ds = open_dataset(x->get(), "indptr");
    if (!indptr_ds) return fail(std::move(indptr_ds.error()).context("missing X/indptr"));
    // The declared length is checked before the offsets are read, so a file that declares a huge
    // offsets array is refused without allocating it.
    auto length = dataset_length(indptr_ds->get());
    if (!length) return fail(std::move(length.error()).context("reading X/indptr"));
    if (*length != n_cells + 1) {
        return fail("X/indptr length " + std::to_string(*length) + " != n_cells+1 (" + std::to_string(n_cells) +
                    "+1)");
    }
    auto indptr = read_offsets(indptr_ds->get());
    if (!indptr) return fail(std::move(indptr.error()).context("reading X/indptr"));
    out.indptr = std::move(*indptr);

    auto data_ds = open_dataset(x->get(), "data");
    if (!data_ds) return fail(std::move(data_ds.error()).context("missing X/data"));
    auto data = read_as_u32(data_ds->get());
    if (!data) return fail(std::move(data.error()).context("reading X/data"));
    out.data = std::move(*data);
    return out;
}

std::string length_mismatch(const std::string& what, std::size_t got, std::uint64_t n_cells) {
    return what + " has " + std::to_string(got) + " entries but the file has " + std::to_string(n_cells) + " cells";
}

Result<BatchLabels> read_categorical_batch(hid_t batch, std::uint64_t n_cells) {
    auto codes_ds = open_dataset(batch, "codes");
    if (!codes_ds) return fail(std::move(codes_ds.error()).context("reading obs/batch/codes"));
    auto codes = read_batch_codes(codes_ds->get());
    if (!codes) return fail(std::move(codes.error()).context("reading obs/batch/codes"));

    auto categories_ds = open_dataset(batch, "categories");
    if (!categories_ds) return fail(std::move(categories_ds.error()));
    auto categories = read_string_vector(categories_ds->get());
    if (!categories) return fail(std::move(categories.error()).context("reading obs/batch/categories"));

    if (codes->size() != n_cells) return fail(length_mismatch("obs/batch/codes", codes->size(), n_cells));

    const auto m = static_cast<std::int64_t>(categories->size());
    BatchLabels labels;
    labels.codes.resize(codes->size());
    for (std::size_t i = 0; i < codes->size(); ++i) {
        const std::int64_t v = (*codes)[i];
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
    labels.categories = std::move(*categories);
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
    auto obs = open_group(file, "obs");
    if (!obs) return fail(std::move(obs.error()).context("missing /obs"));
    if (!has_link(obs->get(), "batch")) return BatchLabels::single_batch(n_cells);

    if (hid_t g = H5Gopen2(obs->get(), "batch", H5P_DEFAULT); g >= 0) {
        Handle group(g, H5Gclose);
        if (has_link(g, "codes") && has_link(g, "categories")) return read_categorical_batch(g, n_cells);
    }
    H5Eclear2(H5E_DEFAULT);

    // String form; anything that does not read as strings (numbers, a partial categorical group)
    // leaves every cell in one batch.
    hid_t d = H5Dopen2(obs->get(), "batch", H5P_DEFAULT);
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
    hid_t fid = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (fid < 0) return fail(library_error().context("cannot open H5AD: " + p));
    Handle file(fid, H5Fclose);

    auto barcodes = read_index(file.get(), "obs", 24);
    if (!barcodes) return fail(std::move(barcodes.error()).context("reading obs index"));
    auto guides = read_index(file.get(), "var", 16);
    if (!guides) return fail(std::move(guides.error()).context("reading var index"));
    const auto n_cells = static_cast<std::uint64_t>((*barcodes)->length);
    const auto n_guides = static_cast<std::uint64_t>((*guides)->length);

    auto csr = read_csr_x(file.get(), n_cells);
    if (!csr) return fail(std::move(csr.error()).context("reading X matrix"));
    auto counts = CountMatrix::try_from_csr(n_cells, n_guides, std::move(csr->indptr), std::move(csr->indices),
                                            std::move(csr->data));
    if (!counts) return fail(std::move(counts.error()));

    arrow::ArrayPtr total_umi = compute_total_umi(*counts);

    auto batch = read_batch(file.get(), n_cells);
    if (!batch) return fail(std::move(batch.error()).context("reading obs/batch"));

    return LoadedInput{std::move(*counts), Covariates{std::move(*batch), std::move(*barcodes), std::move(total_umi)},
                       std::move(*guides)};
}

}  // namespace tovrin::io
