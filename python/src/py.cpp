/*
 * Implements the binding's shared helpers: it creates and hands out the module's invariant-failure
 * exception class, turns names and pending Python exceptions into text for error messages, and
 * allocates and frees heap-type instances through their type's slots. The exception class lives in
 * one file-local pointer, so init_internal_error_type must run during module initialisation before
 * internal_error_type returns anything but null.
 */
#include "py.hpp"

namespace tovrin::py {
namespace {

// Null until init_internal_error_type runs and succeeds.
PyObject* g_internal_error = nullptr;

}  // namespace

PyObject* internal_error_type() { return g_internal_error; }

bool init_internal_error_type() {
    // Derived from BaseException, not Exception: a broken invariant is not an input error and
    // should not be swallowed by `except Exception`.
    g_internal_error = PyErr_NewExceptionWithDoc(
        "tovrin._native.InternalError",
        "Raised when native code stops on a violated internal invariant (a bug in tovrin, not bad input).",
        PyExc_BaseException, nullptr);
    return g_internal_error != nullptr;
}

std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (unsigned char ch : name) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u{";
                    if (ch >> 4) out += hex[ch >> 4];
                    out += hex[ch & 15];
                    out += '}';
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
    return out;
}

std::string take_pending_exception_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // PyErr_Fetch moves the three parts out as owned references and leaves nothing pending; they
    // are dropped below once the text is copied.
    PyErr_Fetch(&type, &value, &tb);
    std::string text;
    if (value) {
        Ref s(PyObject_Str(value));
        Py_ssize_t n = 0;
        // A failed str() or UTF-8 conversion leaves text empty, and the PyErr_Clear below discards
        // the exception that failure raised.
        if (const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr) text.assign(c, static_cast<std::size_t>(n));
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    return text;
}

std::string type_name(PyObject* obj) {
    Ref name(PyType_GetName(Py_TYPE(obj)));
    Py_ssize_t n = 0;
    const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
    // The lookup's own error is cleared so that the caller can still raise its message.
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, static_cast<std::size_t>(n));
}

void free_heap_instance(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // The slot is taken from the type before the instance's reference to it is dropped, since that
    // drop may be what destroys the type.
    reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
    Py_DECREF(tp);
}

PyObject* alloc_heap_instance(PyTypeObject* type) {
    // The slot is fetched instead of read as a field because the limited API keeps PyTypeObject
    // opaque.
    return reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
}

}  // namespace tovrin::py
