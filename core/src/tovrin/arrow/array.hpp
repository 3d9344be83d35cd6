// Immutable columnar arrays. An array is a shared, read-only ArrayData; outputs that carry the same
// column (the barcodes of the input, the table and the score matrix) share one ArrayData.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tovrin/arrow/buffer.hpp"
#include "tovrin/arrow/type.hpp"

namespace tovrin::arrow {

struct ArrayData;
using ArrayPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
    DataType type;
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    Buffer validity;  // bit-packed, LSB first; null buffer when null_count is 0
    Buffer values;    // primitive values, boolean bits, utf8 int32 offsets, or dictionary keys
    Buffer bytes;     // utf8 character data
    ArrayPtr dictionary;             // dictionary arrays: the values
    std::vector<ArrayPtr> children;  // struct arrays

    [[nodiscard]] bool is_valid(std::int64_t i) const {
        return null_count == 0 || validity.is_null() || ((validity.data()[i >> 3] >> (i & 7)) & 1) != 0;
    }
};

// Typed reads; callers know the array's type.
inline std::string_view utf8_value(const ArrayData& a, std::int64_t i) {
    const auto* off = a.values.as<std::int32_t>();
    return {reinterpret_cast<const char*>(a.bytes.data()) + off[i], static_cast<std::size_t>(off[i + 1] - off[i])};
}
inline bool bool_value(const ArrayData& a, std::int64_t i) { return ((a.values.data()[i >> 3] >> (i & 7)) & 1) != 0; }
template <class T>
inline T value_at(const ArrayData& a, std::int64_t i) { return a.values.as<T>()[i]; }

}  // namespace tovrin::arrow
