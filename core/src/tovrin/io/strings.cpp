#include "tovrin/io/strings.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "tovrin/arrow/builder.hpp"
#include "tovrin/io/stored_strings.hpp"

namespace tovrin::io {
namespace {

Handle vlen_utf8_type() {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    H5Tset_cset(t, H5T_CSET_UTF8);
    return Handle(t, H5Tclose);
}

// Text up to the first NUL byte; a null string is the empty text.
std::string_view c_text(const char* s) { return s ? std::string_view(s, std::strlen(s)) : std::string_view(); }

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k <= n; ++k) {
            if (p[k] < 0x80 || p[k] > 0xBF) return false;
        }
        p += n + 1;
    }
    return true;
}

// The name of a stored element type: numbers as numpy spells them (int32, uint8, float64), other
// classes by what they are, with the element type of a sequence, array or enum.
std::string type_name(hid_t type) {
    const std::string bits = std::to_string(8 * H5Tget_size(type));
    const auto of = [&](const char* what) {
        Handle super(H5Tget_super(type), H5Tclose);
        return std::string(what) + (super.valid() ? " of " + type_name(super.get()) : std::string());
    };
    switch (H5Tget_class(type)) {
        case H5T_INTEGER: return (H5Tget_sign(type) == H5T_SGN_NONE ? "uint" : "int") + bits;
        case H5T_FLOAT: return "float" + bits;
        case H5T_STRING: return "string";
        case H5T_COMPOUND: return "compound";
        case H5T_ENUM: return of("enum");
        case H5T_VLEN: return of("variable-length sequence");
        case H5T_ARRAY: return of("array");
        case H5T_OPAQUE: return "opaque";
        case H5T_BITFIELD: return "bitfield";
        case H5T_REFERENCE: return "reference";
        case H5T_TIME: return "time";
        default: return "unknown type";
    }
}

// What a dataset (`plural`) or a single value of `type` holds, for the refusal of a non-string.
std::string held(hid_t type, bool plural) {
    const std::string s = plural ? "s" : "";
    const auto of = [&](const char* a, const char* what) {
        Handle super(H5Tget_super(type), H5Tclose);
        return (plural ? "" : std::string(a)) + what + s + (super.valid() ? " of " + type_name(super.get()) : "");
    };
    switch (H5Tget_class(type)) {
        case H5T_VLEN: return of("a ", "variable-length sequence");
        case H5T_ARRAY: return of("an ", "array");
        case H5T_ENUM: return of("an ", "enum value");
        case H5T_COMPOUND: return (plural ? "" : "a ") + std::string("compound record") + s;
        case H5T_REFERENCE: return (plural ? "" : "an ") + std::string("object reference") + s;
        default: {
            const std::string name = type_name(type);
            const bool an = name.starts_with("int") || name.starts_with("opaque") || name.starts_with("unknown");
            return (plural ? "" : an ? "an " : "a ") + name + " value" + s;
        }
    }
}

// Names are text: a dataset of numbers, sequences or records is refused by what it holds, where the
// library would convert a sequence of integers to strings and leave every name empty.
Result<void> require_strings(hid_t stored, const std::string& what) {
    const H5T_class_t cls = H5Tget_class(stored);
    if (cls == H5T_STRING) return {};
    if (cls == H5T_NO_CLASS) return fail(library_error());
    std::string holds = held(stored, true);
    H5Eclear2(H5E_DEFAULT);
    return fail(what + " holds " + holds + ", not strings");
}

}  // namespace

Result<void> require_string_class(hid_t dset, const std::string& what) {
    Handle stored(H5Dget_type(dset), H5Tclose);
    if (!stored.valid()) return fail(library_error());
    return require_strings(stored.get(), what);
}

namespace {

// Reads a fixed-length string dataset in its own width and character set; each text ends at its
// first NUL byte or at the width.
template <class Sink>
Result<void> read_fixed_strings(hid_t dset, hid_t stored, hid_t mem_space, std::size_t n, Sink&& sink) {
    const std::size_t width = H5Tget_size(stored);
    if (width == 0) return fail(library_error());
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), width);
    H5Tset_cset(type.get(), H5Tget_cset(stored));
    H5Tset_strpad(type.get(), H5T_STR_NULLPAD);
    if (n != 0 && width > (std::size_t{1} << 40) / n) {
        return fail("the dataset's " + std::to_string(n) + " strings cannot be held in memory");
    }
    auto buffer = allocate<char>(n * width);
    if (!buffer) return fail(std::move(buffer.error()));
    if (n != 0 && H5Dread(dset, type.get(), mem_space, H5S_ALL, H5P_DEFAULT, buffer->data()) < 0) {
        return fail(library_error());
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char* s = buffer->data() + i * width;
        const void* nul = std::memchr(s, '\0', width);
        const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - s) : width;
        if (!sink(i, std::string_view(s, len))) return {};
    }
    return {};
}

// Reads a variable-length string dataset, once the stored length of every string is seen to fit the
// file; the library's strings are released on every path.
template <class Sink>
Result<void> read_variable_strings(hid_t dset, hid_t mem_space, std::size_t n, const std::string& what,
                                   Sink&& sink) {
    if (auto ok = check_string_lengths(dset, n, what); !ok) return ok;
    Handle type = vlen_utf8_type();
    auto buffer = allocate<char*>(n);
    if (!buffer) return fail(std::move(buffer.error()));
    std::vector<char*>& raw = *buffer;
    if (H5Dread(dset, type.get(), mem_space, H5S_ALL, H5P_DEFAULT, raw.data()) < 0) {
        Error err = library_error();
        // Whatever the library allocated before failing is released; untouched slots are null.
        for (char* s : raw) H5free_memory(s);
        return fail(std::move(err));
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!sink(i, c_text(raw[i]))) break;
    }
    H5Dvlen_reclaim(type.get(), mem_space, H5P_DEFAULT, raw.data());
    return {};
}

// Reads a whole string dataset of `n` elements, variable-length or fixed-length, and hands each text
// with its position to `sink`, which returns false to stop. The memory holds exactly `n`, so a length
// that is not the dataset's fails the read instead of overrunning the buffer.
template <class Sink>
Result<void> read_strings(hid_t dset, std::size_t n, const std::string& what, Sink&& sink) {
    Handle stored(H5Dget_type(dset), H5Tclose);
    if (!stored.valid()) return fail(library_error());
    if (auto ok = require_strings(stored.get(), what); !ok) return ok;
    const hsize_t count = n;
    Handle mem_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
    if (!mem_space.valid()) return fail(library_error());
    if (H5Tis_variable_str(stored.get()) == 0) return read_fixed_strings(dset, stored.get(), mem_space.get(), n, sink);
    H5Eclear2(H5E_DEFAULT);
    return read_variable_strings(dset, mem_space.get(), n, what, sink);
}

// Reads strings as above and refuses the first one that is not UTF-8, naming it as what[i].
template <class Sink>
Result<void> read_utf8_strings(hid_t dset, std::size_t n, const std::string& what, Sink&& sink) {
    std::optional<std::size_t> bad;
    auto ok = read_strings(dset, n, what, [&](std::size_t i, std::string_view s) {
        if (!valid_utf8(s)) {
            bad = i;
            return false;
        }
        sink(s);
        return true;
    });
    if (!ok) return ok;
    if (bad) return fail(what + "[" + std::to_string(*bad) + "] is not valid UTF-8");
    return {};
}

}  // namespace

Result<std::vector<std::string>> read_string_vector(hid_t dset, std::size_t n, const std::string& what) {
    std::vector<std::string> out;
    auto ok = read_utf8_strings(dset, n, what, [&](std::string_view s) { out.emplace_back(s); });
    if (!ok) return fail(std::move(ok.error()));
    return out;
}

Result<arrow::ArrayPtr> read_string_array(hid_t dset, std::size_t n, std::size_t bytes_per_string,
                                          const std::string& what) {
    arrow::Utf8Builder builder;
    // Room is reserved only as a guess: a length the file declares but memory cannot hold is left to
    // the read below, which refuses it as an error rather than an exception.
    if (n <= (std::size_t{1} << 40) / std::max<std::size_t>(bytes_per_string, 1)) {
        try {
            builder.reserve(n, n * bytes_per_string);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    auto ok = read_utf8_strings(dset, n, what, [&](std::string_view s) { builder.append(s); });
    if (!ok) return fail(std::move(ok.error()));
    return builder.finish();
}

Result<std::string> read_scalar_string_attribute(hid_t attr) {
    Handle space(H5Aget_space(attr), H5Sclose);
    if (!space.valid()) return fail(library_error());
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n != 1) return fail("expected a single string, found " + std::to_string(n) + " elements");
    {
        Handle stored(H5Aget_type(attr), H5Tclose);
        if (!stored.valid()) return fail(library_error());
        if (H5Tget_class(stored.get()) != H5T_STRING) {
            std::string found = held(stored.get(), false);
            H5Eclear2(H5E_DEFAULT);
            return fail("expected a string, found " + found);
        }
    }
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

}  // namespace tovrin::io
