// Thin RAII over the HDF5 C API. The library is not built thread-safe, so every call into it is made
// under one process-wide recursive lock; handles close themselves on every path.
#pragma once

#include <hdf5.h>

#include <mutex>
#include <string>

namespace tovrin::io {

std::recursive_mutex& hdf5_mutex();

// Holds the lock and switches the library's automatic error printing off for the duration.
class Hdf5Guard {
public:
    Hdf5Guard();

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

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

}  // namespace tovrin::io
