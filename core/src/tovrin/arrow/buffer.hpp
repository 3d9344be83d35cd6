// Reference-counted, immutable memory regions of the columnar layer. A finished std::vector is moved
// into a buffer without copying; every array, record batch and exported C struct that uses the memory
// holds a reference, so it lives exactly as long as its last user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tovrin::arrow {

class Buffer {
public:
    Buffer() = default;

    template <class T>
    static Buffer from_vector(std::vector<T>&& values) {
        auto owner = std::make_shared<std::vector<T>>(std::move(values));
        Buffer b;
        b.size_ = owner->size() * sizeof(T);
        b.data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
        b.owner_ = std::move(owner);
        return b;
    }

    // Bytes; never null, even for an empty buffer (consumers of exported arrays may dereference it).
    [[nodiscard]] const std::uint8_t* data() const { return data_ ? data_ : empty_bytes(); }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool is_null() const { return owner_ == nullptr; }

    template <class T>
    [[nodiscard]] const T* as() const { return reinterpret_cast<const T*>(data()); }

private:
    static const std::uint8_t* empty_bytes() {
        alignas(64) static const std::uint8_t zeros[64] = {};
        return zeros;
    }

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tovrin::arrow
