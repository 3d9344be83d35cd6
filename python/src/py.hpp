// Shared pieces of the binding: the limited-API Python header, an owning object handle, the
// module's internal-failure exception and the guard that keeps C++ exceptions out of CPython.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <utility>

#include "tovrin/error.hpp"

namespace tovrin::py {

// Owns one strong reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}  // steals
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    [[nodiscard]] PyObject* get() const { return p_; }
    [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// The BaseException-derived class raised when native code stops on a violated invariant. Created
// once by module initialisation (false with the Python exception set when it cannot be).
PyObject* internal_error_type();
bool init_internal_error_type();

// The whole message, embedded NULs and all (a path may carry one).
inline PyObject* raise(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

// A Python exception described without touching the interpreter, so worker threads can make one;
// raised later on the calling thread.
struct Failure {
    PyObject* type;  // one of the interpreter's static exception types
    std::string message;
    PyObject* raise() const { return py::raise(type, message); }
};

// Runs an entry point's body; a C++ exception never crosses into CPython.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise(internal_error_type(), e.what());
    } catch (...) {
        return raise(internal_error_type(), "native code stopped on an unknown failure");
    }
}

// The name between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view name);

// Takes the pending Python exception and returns its text (empty when there is none or it has no
// text); the exception is cleared.
std::string take_pending_exception_text();

// The name of an object's type, "?" when it cannot be had.
std::string type_name(PyObject* obj);

// tp_dealloc tail of the module's heap types: frees the instance and drops the reference every
// instance of a heap type holds on its type.
void free_heap_instance(PyObject* self);

// A new, uninitialised instance of a heap type (tp_alloc), or null with the exception set.
PyObject* alloc_heap_instance(PyTypeObject* type);

}  // namespace tovrin::py
