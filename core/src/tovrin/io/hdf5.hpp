// Thin RAII over the HDF5 C API, which every other part of the reader builds on. The library is not
// built thread-safe, so every call into it is made under one process-wide recursive lock, set up once
// for the engine; handles close themselves on every path, and a failed call becomes an error value
// carrying the library's own description.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovrin/error.hpp"

namespace tovrin::io {

std::recursive_mutex& hdf5_mutex();

// Holds the lock and switches the library's automatic error printing off for the duration. The
// first guard also sets the library up for the engine (library_set_up).
class Hdf5Guard {
public:
    Hdf5Guard();

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

// Done once, before any file is opened: the library's loading of filter plugins is switched off and
// the engine's own LZF filter registered. A file is opened only when this succeeded.
const Result<void>& library_set_up();

// An owned identifier with its matching close function. Move-only.
class Handle {
public:
    using Closer = herr_t (*)(hid_t);
    Handle() = default;
    Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
    Handle(Handle&& o) noexcept : id_(o.id_), closer_(o.closer_) { o.id_ = H5I_INVALID_HID; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = o.id_;
            closer_ = o.closer_;
            o.id_ = H5I_INVALID_HID;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] hid_t get() const { return id_; }
    [[nodiscard]] bool valid() const { return id_ >= 0; }

    void reset() {
        if (id_ >= 0 && closer_ != nullptr) {
            std::lock_guard<std::recursive_mutex> lock(hdf5_mutex());
            closer_(id_);
        }
        id_ = H5I_INVALID_HID;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
    Closer closer_ = nullptr;
};

// The library's description of the call that just failed, from its error stack; the stack is then
// cleared.
std::string last_error_description();

// An error whose only text is the library's description of the failed call.
Error library_error();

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

}  // namespace tovrin::io
