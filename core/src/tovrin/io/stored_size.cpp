#include "tovrin/io/stored_size.hpp"

#include <optional>
#include <string>

#include "tovrin/io/lzf_filter.hpp"

namespace tovrin::io {
namespace {

// Bytes one element takes in the file: a variable-length string is a 16-byte reference to the
// global heap (its length and the heap object's address), whatever its text.
std::uint64_t stored_element_size(hid_t dset) {
    Handle type(H5Dget_type(dset), H5Tclose);
    if (!type.valid()) return 1;
    if (H5Tis_variable_str(type.get()) > 0) return 16;
    const std::size_t size = H5Tget_size(type.get());
    H5Eclear2(H5E_DEFAULT);
    return size == 0 ? 1 : size;
}

// How far the filters on a chunked dataset can expand what is stored: deflate, LZF, shuffling and
// checksums are bounded (one compression after another multiplies); anything else (n-bit,
// scale-offset, szip) gives no bound.
std::optional<double> filter_expansion(hid_t plist) {
    const int n = H5Pget_nfilters(plist);
    double ratio = 1.0;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0;
        std::size_t n_values = 0;
        const H5Z_filter_t id = H5Pget_filter2(plist, static_cast<unsigned>(i), &flags, &n_values, nullptr, 0,
                                               nullptr, nullptr);
        if (id == H5Z_FILTER_DEFLATE) {
            ratio *= kMaxDeflateRatio;
        } else if (id == kLzfFilter) {
            ratio *= kMaxLzfRatio;
        } else if (id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32) {
            return std::nullopt;
        }
    }
    return ratio;
}

}  // namespace

Result<void> check_stored(hid_t dset, std::uint64_t rows, std::uint64_t cols) {
    if (rows == 0 || cols == 0) return {};
    const std::uint64_t element = stored_element_size(dset);
    const double needed = static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(element);
    Handle plist(H5Dget_create_plist(dset), H5Pclose);
    const H5D_layout_t layout = plist.valid() ? H5Pget_layout(plist.get()) : H5D_LAYOUT_ERROR;
    if (layout == H5D_LAYOUT_ERROR) return fail(library_error());
    const std::uint64_t stored = H5Dget_storage_size(dset);
    hsize_t file_size = 0;
    Handle file(H5Iget_file_id(dset), H5Fclose);
    if (!file.valid() || H5Fget_filesize(file.get(), &file_size) < 0) return fail(library_error());
    H5Eclear2(H5E_DEFAULT);
    double expansion = 1.0;
    if (layout == H5D_CHUNKED) {
        const auto bound = filter_expansion(plist.get());
        if (!bound) return {};
        expansion = *bound;
    }
    const std::string declared = "declares " + std::to_string(rows) +
                                 (cols == 1 ? "" : " x " + std::to_string(cols)) + " elements of " +
                                 std::to_string(element) + " bytes";
    if (stored > file_size) {
        return fail(declared + " stored in " + std::to_string(stored) + " bytes, but the file has only " +
                    std::to_string(file_size));
    }
    if (static_cast<double>(stored) * expansion < needed) {
        return fail(declared + " but the file stores " + std::to_string(stored) + " bytes of them" +
                    (expansion > 1.0 ? " (compressed)" : ""));
    }
    return {};
}

// Number of elements of a one-dimensional dataset, once the file is seen to hold them.
Result<std::size_t> dataset_length(hid_t dset) {
    Handle space(H5Dget_space(dset), H5Sclose);
    if (!space.valid()) return fail(library_error());
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return fail(library_error());
    if (rank != 1) return fail("expected a one-dimensional dataset, found " + std::to_string(rank) + " dimensions");
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n < 0) return fail(library_error());
    if (auto ok = check_stored(dset, static_cast<std::uint64_t>(n)); !ok) return fail(std::move(ok.error()));
    return static_cast<std::size_t>(n);
}

}  // namespace tovrin::io
