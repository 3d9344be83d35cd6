/*
 * Converts Python arguments to C++ values for the native module. Each converter returns true with
 * the value written to `out`, or false with a Python exception set, so callers can return NULL at
 * once. Wrong types and failed conversions become TypeError prefixed with the argument name,
 * through rewrap and type_error. Integers out of range become ValueError.
 */
#include "args.hpp"

#include "pool.hpp"

namespace tovrin::py {
namespace {

// Replaces the pending exception by TypeError("argument '<name>': <its text>").
bool rewrap(const char* name) {
    // The pending error's text is read first, so it survives inside the new TypeError.
    const std::string text = take_pending_exception_text();
    raise(PyExc_TypeError, std::string("argument '") + name + "': " + text);
    return false;
}

bool type_error(const char* name, const char* expected, PyObject* got) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': expected " + expected + ", got " + type_name(got));
    return false;
}

}  // namespace

bool to_str(PyObject* obj, const char* name, std::string& out) {
    if (!PyUnicode_Check(obj)) return type_error(name, "str", obj);
    Py_ssize_t n = 0;
    // UTF-8 is required here; a str holding lone surrogates fails and is reported under the
    // argument's name.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (!s) return rewrap(name);
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

bool to_path(PyObject* obj, const char* name, PathArg& out) {
    if (!PyUnicode_Check(obj)) return type_error(name, "str", obj);
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(obj, &n)) {
        out.utf8 = std::string(s, static_cast<std::size_t>(n));
        // When encodable, the displayed form is the same text.
        out.display = *out.utf8;
        return true;
    }
    // Not encodable (lone surrogates): the reader refuses it when opening; keep a printable form.
    PyErr_Clear();
    // backslashreplace turns each unencodable code point into a backslash escape, so display gets
    // printable bytes while utf8 is left empty.
    Ref bytes(PyUnicode_AsEncodedString(obj, "utf-8", "backslashreplace"));
    if (!bytes) return rewrap(name);
    char* s = nullptr;
    if (PyBytes_AsStringAndSize(bytes.get(), &s, &n) < 0) return rewrap(name);
    out.display.assign(s, static_cast<std::size_t>(n));
    return true;
}

bool to_f32(PyObject* obj, const char* name, float& out) {
    // PyFloat_AsDouble also takes ints and objects convertible to float; since -1.0 is a valid
    // result, PyErr_Occurred tells a real failure apart.
    const double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return rewrap(name);
    out = static_cast<float>(d);
    return true;
}

bool to_optional_f32(PyObject* obj, const char* name, std::optional<float>& out) {
    // A missing argument (null) counts as None.
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    float v = 0;
    if (!to_f32(obj, name, v)) return false;
    out = v;
    return true;
}

bool to_u32(PyObject* obj, const char* name, std::uint32_t& out) {
    // bool is an int subclass, so without this it would pass as 0 or 1.
    if (PyBool_Check(obj)) {
        raise(PyExc_TypeError, std::string("argument '") + name + "': expected an integer, got bool");
        return false;
    }
    // PyNumber_Index refuses floats and accepts any object with __index__.
    Ref index(PyNumber_Index(obj));
    if (!index) return rewrap(name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // Overflow is reported through `overflow` without an error, so this catches only a real
    // failure, which is passed on unchanged.
    if (v == -1 && PyErr_Occurred()) return false;
    // Example: 4294967296 and -1 both raise ValueError, as does anything past the long long range.
    if (overflow != 0 || v < 0 || v > 4294967295LL) {
        raise(PyExc_ValueError, std::string(name) + " must be a whole number from 0 to 4294967295");
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool to_n_jobs(PyObject* obj, const char* name, std::optional<std::size_t>& out) {
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    // Anything with __index__ (numpy integers among them) is an integer here; floats are not.
    Ref index(PyNumber_Index(obj));
    if (!index) return rewrap(name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // kMaxThreads itself is accepted.
    if (overflow == 0 && v >= 0 && static_cast<unsigned long long>(v) <= kMaxThreads) {
        out = static_cast<std::size_t>(v);
        return true;
    }
    // Any other integer, however large, is out of range, and named as written; one too long for
    // str() (more than 4300 digits) in hexadecimal, which has no such limit.
    Ref text(PyObject_Str(index.get()));
    if (!text) {
        PyErr_Clear();
        text = Ref(PyNumber_ToBase(index.get(), 16));
    }
    const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (!s) return false;
    // The flag is true for a negative value, including one too negative for long long (overflow <
    // 0).
    raise(PyExc_ValueError, n_jobs_out_of_range(s, overflow < 0 || (overflow == 0 && v < 0)));
    return false;
}

}  // namespace tovrin::py
