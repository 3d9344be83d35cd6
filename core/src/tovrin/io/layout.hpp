// The file's layout as the reader finds it before it reads any values: which objects hold the cell
// and guide indexes, the counts and the batch column, in which form, with the class of their elements
// and the lengths they declare. The file is probed once; the comparison of the declared lengths and
// the reads that follow both work from this description. What could not be opened or understood is
// kept as the error the read reports when it reaches that object, so that a malformed file is refused
// with the same message, in the same order, as if each read had looked for itself. Every function is
// called with the lock held (an Hdf5Guard).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tovrin/error.hpp"
#include "tovrin/io/hdf5.hpp"

namespace tovrin::io {

// A dataset of the layout, opened inside the file.
struct Dataset {
    Handle handle;
    std::string path;                    // as messages name it: "obs/_index", "X/indices"
    H5T_class_t element = H5T_NO_CLASS;  // the class of its elements; H5T_NO_CLASS when the library cannot say
    Result<std::size_t> length = 0;      // one-dimensional and backed by the file (dataset_length), or why not

    [[nodiscard]] hid_t get() const { return handle.get(); }
};

// Opens `name` in `loc` (inside the file only, as open_dataset does; a failed open under the context
// `missing`) and describes it under `path`: its element class and its declared length.
Result<Dataset> probe_dataset(hid_t loc, const char* name, std::string path, const std::string& missing);

// Refuses a dataset of floating-point numbers where offsets, indices or codes are stored, as
// "<path> must be an integer dataset, found float": the library would truncate them silently.
Result<void> require_integer(const Dataset& d);

// The length a dataset declares, when it could be opened and declares one the file backs.
std::optional<std::uint64_t> declared(const Result<Dataset>& d);

enum class XForm {
    Csr,    // a group of compressed sparse rows (encoding-type csr_matrix, or none recorded)
    Csc,    // a group of compressed sparse columns (csc_matrix): offsets over guides, cell indices
    Dense,  // a cells x guides dataset
};

struct XLayout {
    XForm form = XForm::Csr;
    // Csr and Csc: the group's shape attribute where it has one, and its three datasets.
    Result<std::optional<std::array<std::int64_t, 2>>> shape;
    Result<Dataset> indptr, indices, data;
    // Dense: the dataset and its extent.
    Handle dense;
    std::uint64_t rows = 0, cols = 0;
};

enum class BatchForm {
    None,         // no obs/batch: every cell in one batch
    Categorical,  // a group of integer codes into a dataset of categories
    Strings,      // a column of labels
    Numeric,      // a column of numbers: not read as batches (every cell in one batch), and the caller is told
    Ignored,      // anything else (a categorical group without codes or categories, a column of records)
};

struct BatchLayout {
    BatchForm form = BatchForm::None;
    Dataset labels;                     // Strings: the obs/batch column itself
    Result<Dataset> codes, categories;  // Categorical
};

struct Layout {
    Result<Dataset> obs_index;  // the cell barcodes
    Result<Dataset> var_index;  // the guide ids
    // Looked at only when both indexes declare a length: otherwise the read stops at an index, and a
    // file refused there is searched no deeper.
    Result<XLayout> x;
    Result<BatchLayout> batch;
};

Layout probe_layout(hid_t file);

// The lengths the layout declares, compared with one another before any values are read, so that an
// inconsistent file is refused at the cost of its headers: X's offsets, entries and extent against the
// indexes, and obs/batch against the cells and the batch limit. A length that is not known (an object
// missing or unreadable) is left to the read, which names what is wrong with it.
Result<void> check_lengths(const Layout& layout);

}  // namespace tovrin::io
