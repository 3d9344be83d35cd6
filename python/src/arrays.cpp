/*
 * Turns the CSR arrays, name lists and batch codes passed from Python into a LoadedInput.
 * NumberBuffer holds one buffer-protocol view and reads its elements by format. whole_numbers
 * checks and widens those elements against a limit, with per-array messages. strings builds Arrow
 * utf8 arrays from lists of str, and batch_labels builds per-cell batches. input_from_arrays runs
 * them in order: names, buffers, value checks, the matrix's own checks, then batches and totals,
 * stopping at the first failure with the exception set.
 */
#include "arrays.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "tovrin/arrow/builder.hpp"

namespace tovrin::py {
namespace {

// A one-dimensional, contiguous buffer of numbers, released on every path.
class NumberBuffer {
public:
    NumberBuffer() = default;
    // Not copyable, since a copy would release the same view twice.
    NumberBuffer(const NumberBuffer&) = delete;
    NumberBuffer& operator=(const NumberBuffer&) = delete;
    ~NumberBuffer() {
        // held_ guards the release, because view_ is valid only after a successful
        // PyObject_GetBuffer.
        if (held_) PyBuffer_Release(&view_);
    }

    // False with TypeError set when `obj` is not a contiguous 1-D buffer of numbers.
    bool acquire(PyObject* obj, const char* name) {
        // PyBUF_C_CONTIGUOUS refuses strided views such as a sliced numpy array; PyBUF_FORMAT asks
        // for the struct format string checked below.
        if (PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
            const std::string why = take_pending_exception_text();
            raise(PyExc_TypeError, std::string("argument '") + name + "': expected a contiguous 1-D numeric array (" +
                                       why + ")");
            return false;
        }
        // Set before the format check, so the destructor releases the view even when the format is
        // refused.
        held_ = true;
        // Under the buffer protocol, a null format means unsigned bytes.
        const char* f = view_.format ? view_.format : "B";
        // Only a '<', '=' or '@' prefix is dropped; any other prefix stays in place and fails the
        // check below.
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        format_ = *f;
        // Only a single-letter integer or float code passes; a two-letter format such as "ii"
        // leaves f[1] non-zero and is refused.
        if (view_.ndim > 1 || std::strchr("bBhHiIlLqQfd", format_) == nullptr || f[1] != '\0') {
            raise(PyExc_TypeError, std::string("argument '") + name + "': expected a 1-D array of numbers, got format " +
                                       (view_.format ? view_.format : "?"));
            return false;
        }
        return true;
    }

    // For a contiguous 1-D view, len is a whole multiple of itemsize.
    [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }
    [[nodiscard]] bool floating() const { return format_ == 'f' || format_ == 'd'; }
    // The lower-case integer codes are the signed ones; 'f' and 'd' are handled by floating().
    [[nodiscard]] bool is_signed() const { return std::strchr("bhilq", format_) != nullptr; }

    // Element i of an integer buffer, exactly: as a signed or an unsigned 64-bit value.
    [[nodiscard]] std::int64_t signed_at(std::size_t i) const {
        const char* p = element(i);
        // Called only for signed formats, so the default case is 'q'.
        switch (format_) {
            case 'b': return *reinterpret_cast<const signed char*>(p);
            case 'h': return *reinterpret_cast<const short*>(p);
            case 'i': return *reinterpret_cast<const int*>(p);
            case 'l': return *reinterpret_cast<const long*>(p);
            default: return *reinterpret_cast<const long long*>(p);
        }
    }
    [[nodiscard]] std::uint64_t unsigned_at(std::size_t i) const {
        const char* p = element(i);
        // Called only for unsigned integer formats, so the default case is 'Q'.
        switch (format_) {
            case 'B': return *reinterpret_cast<const unsigned char*>(p);
            case 'H': return *reinterpret_cast<const unsigned short*>(p);
            case 'I': return *reinterpret_cast<const unsigned int*>(p);
            case 'L': return *reinterpret_cast<const unsigned long*>(p);
            default: return *reinterpret_cast<const unsigned long long*>(p);
        }
    }

    // Element i widened to double (exact for every integer below 2^53, and for floats).
    [[nodiscard]] double at(std::size_t i) const {
        const char* p = element(i);
        switch (format_) {
            case 'b': return *reinterpret_cast<const signed char*>(p);
            case 'B': return *reinterpret_cast<const unsigned char*>(p);
            case 'h': return *reinterpret_cast<const short*>(p);
            case 'H': return *reinterpret_cast<const unsigned short*>(p);
            case 'i': return *reinterpret_cast<const int*>(p);
            case 'I': return *reinterpret_cast<const unsigned int*>(p);
            // 64-bit values above 2^53 round to the nearest double here; whole_numbers reads
            // integer buffers through signed_at and unsigned_at instead.
            case 'l': return static_cast<double>(*reinterpret_cast<const long*>(p));
            case 'L': return static_cast<double>(*reinterpret_cast<const unsigned long*>(p));
            case 'q': return static_cast<double>(*reinterpret_cast<const long long*>(p));
            case 'Q': return static_cast<double>(*reinterpret_cast<const unsigned long long*>(p));
            case 'f': return *reinterpret_cast<const float*>(p);
            default: return *reinterpret_cast<const double*>(p);
        }
    }

private:
    [[nodiscard]] const char* element(std::size_t i) const {
        // Element i starts i itemsize bytes past the buffer start; the callers here keep i below
        // size().
        return static_cast<const char*>(view_.buf) + i * static_cast<std::size_t>(view_.itemsize);
    }

    Py_buffer view_{};
    bool held_ = false;
    char format_ = 'B';
};

// Renders a refused value for messages: whole values below 1e18 as integers (3.0 prints as 3),
// others with 17 significant digits so the exact double shows (0.1 as 0.10000000000000001).
std::string number_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The 1e18 bound keeps the cast to long long in range.
    if (v == std::floor(v) && std::fabs(v) < 1e18) return std::to_string(static_cast<long long>(v));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Returns false so that callers can return its result directly.
bool value_error(const std::string& message) {
    raise(PyExc_ValueError, message);
    return false;
}

// The rules a value breaks: `not_whole` for a negative or fractional one, `too_large` for one above
// the largest allowed.
struct Rules {
    std::string not_whole;
    std::string too_large;
};

// Whole numbers ≥ 0 below `limit` (the counts' rule; offsets and indices must be integers too).
// Integers are compared and named exactly, whatever their width.
bool whole_numbers(const NumberBuffer& b, const char* name, std::uint64_t limit, const Rules& rules,
                   std::vector<std::uint64_t>* out64, std::vector<std::uint32_t>* out32) {
    // Only the counts may arrive as floats, and then only whole ones; offsets, indices and batch
    // codes must have an integer type.
    if (b.floating() && std::string(name) != "data") {
        return value_error(std::string(name) + " must be an integer array, found float");
    }
    // Messages read like "indices[3] = 4294967296: guide indices must fit 32 bits (at most
    // 4294967295)".
    const auto refuse = [&](std::size_t i, const std::string& value, const std::string& rule) {
        return value_error(std::string(name) + "[" + std::to_string(i) + "] = " + value + ": " + rule);
    };
    const std::size_t n = b.size();
    // Either output may be null; each one given is sized to the element count and filled in place.
    if (out64) out64->resize(n);
    if (out32) out32->resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t u = 0;
        if (b.floating()) {
            const double v = b.at(i);
            // !(v >= 0.0) also catches NaN; -0.0 passes as 0, while 2.5 fails as not whole.
            if (!(v >= 0.0) || v != std::floor(v)) return refuse(i, number_text(v), rules.not_whole);
            // Doubles reach 2^64 before they exceed the largest 64-bit value.
            if (v >= 18446744073709551616.0 || static_cast<std::uint64_t>(v) >= limit) {
                return refuse(i, number_text(v), rules.too_large);
            }
            u = static_cast<std::uint64_t>(v);
        } else if (b.is_signed()) {
            const std::int64_t v = b.signed_at(i);
            // Negative integers break the whole-number rule and are named with their exact value.
            if (v < 0) return refuse(i, std::to_string(v), rules.not_whole);
            u = static_cast<std::uint64_t>(v);
        } else {
            u = b.unsigned_at(i);
        }
        // Floats were already held to the limit above, so this matters for integer buffers.
        // Example: with limit 2^32, an unsigned 4294967296 is refused here; with indptr's limit of
        // 2^64-1, only that one value is.
        if (u >= limit) return refuse(i, std::to_string(u), rules.too_large);
        if (out64) (*out64)[i] = u;
        // The values are below the limit, so with the 2^32 limits used for 32-bit outputs the cast
        // keeps them exact.
        if (out32) (*out32)[i] = static_cast<std::uint32_t>(u);
    }
    return true;
}

// A list of str as an Arrow utf8 array.
std::optional<arrow::ArrayPtr> strings(PyObject* list, const char* name) {
    // Only a real list is taken; tuples and other sequences are refused.
    if (!PyList_Check(list)) {
        raise(PyExc_TypeError, std::string("argument '") + name + "': expected a list of str, got " + type_name(list));
        return std::nullopt;
    }
    arrow::Utf8Builder b;
    const Py_ssize_t n = PyList_Size(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(list, i);
        Py_ssize_t len = 0;
        // A non-str item and a str that cannot be encoded as UTF-8 (lone surrogates) both give
        // null here.
        const char* s = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &len) : nullptr;
        if (!s) {
            // Any encoding error is cleared and replaced by one message naming the item's
            // position.
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("argument '") + name + "': item " + std::to_string(i) +
                                       " is not a str encodable as UTF-8");
            return std::nullopt;
        }
        b.append(std::string_view(s, static_cast<std::size_t>(len)));
    }
    // finish can fail too; its error is raised as ValueError under the argument's name.
    auto out = b.finish();
    if (!out) {
        raise(PyExc_ValueError, std::string(name) + ": " + out.error().render());
        return std::nullopt;
    }
    return *out;
}

// Each cell's batch from codes and category names; one batch for all cells when there are no codes
// (or no categories).
std::optional<BatchLabels> batch_labels(PyObject* codes_obj, PyObject* categories_obj, std::uint64_t n_cells) {
    // Starts as the single-batch default and is returned unchanged when batch_codes is None,
    // without looking at the categories.
    BatchLabels batch = BatchLabels::single_batch(n_cells);
    if (codes_obj == Py_None) return batch;
    NumberBuffer codes_b;
    if (!codes_b.acquire(codes_obj, "batch_codes")) return std::nullopt;
    // The categories are checked only after the codes are acquired, so a bad codes object is
    // reported first.
    if (!PyList_Check(categories_obj)) {
        raise(PyExc_TypeError, "argument 'batch_categories': expected a list of str, got " + type_name(categories_obj));
        return std::nullopt;
    }
    const auto n_categories = static_cast<std::uint64_t>(PyList_Size(categories_obj));
    // There must be exactly one code per cell.
    if (codes_b.size() != n_cells) {
        value_error("batch_codes has " + std::to_string(codes_b.size()) + " entries but there are " +
                    std::to_string(n_cells) + " cells");
        return std::nullopt;
    }
    // Checked before the codes, because the codes' limit is the category count.
    if (n_categories > kMaxBatches) {
        value_error("more than " + std::to_string(kMaxBatches) +
                    " batches (tovrin supports up to 65535 distinct batches per dataset)");
        return std::nullopt;
    }
    std::vector<std::uint64_t> codes;
    // Both rules share one message. Example: with 3 categories, codes 0 to 2 pass while 3 or -1 is
    // refused; a float array is refused outright, since only "data" may be float.
    const std::string rule = "batch codes must be whole numbers below the " + std::to_string(n_categories) +
                             " categories (every cell needs a batch)";
    if (!whole_numbers(codes_b, "batch_codes", n_categories, {rule, rule}, &codes, nullptr)) return std::nullopt;
    // The codes are already below the category count, which is at most kMaxBatches.
    batch.codes.assign(codes.begin(), codes.end());
    // The given names replace the default categories in list order, so code k names item k.
    batch.categories.clear();
    for (std::uint64_t k = 0; k < n_categories; ++k) {
        PyObject* item = PyList_GetItem(categories_obj, static_cast<Py_ssize_t>(k));
        Py_ssize_t size = 0;
        const char* s = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
        if (!s) {
            PyErr_Clear();
            raise(PyExc_TypeError, "argument 'batch_categories': item " + std::to_string(k) + " is not a str");
            return std::nullopt;
        }
        batch.categories.emplace_back(s, static_cast<std::size_t>(size));
    }
    // No categories with codes present happens only when there are no cells, since any code fails
    // a limit of 0; the single-batch default then stands.
    if (batch.categories.empty()) batch = BatchLabels::single_batch(n_cells);
    return batch;
}

}  // namespace

std::optional<LoadedInput> input_from_arrays(PyObject* indptr_obj, PyObject* indices_obj, PyObject* data_obj,
                                             PyObject* barcodes_obj, PyObject* guide_ids_obj, PyObject* codes_obj,
                                             PyObject* categories_obj) {
    // The names come first because their lengths fix n_cells and n_guides, which the arrays are
    // checked against.
    auto barcodes = strings(barcodes_obj, "barcodes");
    if (!barcodes) return std::nullopt;
    auto guide_ids = strings(guide_ids_obj, "guide_ids");
    if (!guide_ids) return std::nullopt;
    // Duplicate guide ids are refused before any buffer is opened.
    if (auto ok = check_unique_guide_ids(**guide_ids, "guide_ids"); !ok) {
        value_error(ok.error().render());
        return std::nullopt;
    }
    const auto n_cells = static_cast<std::uint64_t>((*barcodes)->length);
    const auto n_guides = static_cast<std::uint64_t>((*guide_ids)->length);

    // All three buffers stay held until this function returns, and their destructors release them
    // on every path.
    NumberBuffer indptr_b, indices_b, data_b;
    if (!indptr_b.acquire(indptr_obj, "indptr") || !indices_b.acquire(indices_obj, "indices") ||
        !data_b.acquire(data_obj, "data")) {
        return std::nullopt;
    }
    // Example: 4 barcodes need 5 offsets.
    if (indptr_b.size() != n_cells + 1) {
        value_error("indptr length " + std::to_string(indptr_b.size()) + " != n_cells+1 (" + std::to_string(n_cells) +
                    "+1)");
        return std::nullopt;
    }
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices, data;
    // Offsets and indices past what the matrix can hold fail the structure checks below.
    constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
    // Offsets are read as 64-bit, while indices and counts must be below 2^32 and go straight into
    // 32-bit vectors. The three arrays are checked in this order, and the first failure ends the
    // call.
    if (!whole_numbers(indptr_b, "indptr", std::numeric_limits<std::uint64_t>::max(),
                       {"offsets must be whole numbers >= 0", "offsets must fit 64 bits"}, &indptr, nullptr) ||
        !whole_numbers(indices_b, "indices", k32,
                       {"guide indices must be whole numbers >= 0", "guide indices must fit 32 bits (at most 4294967295)"},
                       nullptr, &indices) ||
        !whole_numbers(data_b, "data", k32,
                       {"guide counts must be whole numbers ≥ 0", "guide counts must fit 32 bits (at most 4294967295)"},
                       nullptr, &data)) {
        return std::nullopt;
    }
    // The matrix runs its own structure checks on the widened arrays, and its error is prefixed
    // with "counts: ".
    auto counts = CountMatrix::try_from_csr(n_cells, n_guides, std::move(indptr), std::move(indices), std::move(data));
    if (!counts) {
        raise(PyExc_ValueError, "counts: " + counts.error().render());
        return std::nullopt;
    }

    // Batches are checked after the matrix, so count errors are reported first.
    std::optional<BatchLabels> batch = batch_labels(codes_obj, categories_obj, n_cells);
    if (!batch) return std::nullopt;
    // Per-cell totals are computed from the counts and stored beside the batches and barcodes as
    // covariates.
    arrow::ArrayPtr totals = compute_total_umi(*counts);
    return LoadedInput{std::move(*counts), Covariates{std::move(*batch), std::move(*barcodes), std::move(totals)},
                       std::move(*guide_ids), {}};
}

}  // namespace tovrin::py
