// Logical types, fields and schemas of the columnar layer: just the types the engine writes.
#pragma once

#include <string>
#include <vector>

namespace tovrin::arrow {

enum class TypeId { Utf8, Float32, UInt32, UInt8, Int32, Int16, Int8, Boolean, Dictionary, Struct };

struct DataType {
    TypeId id = TypeId::Utf8;
    // For dictionaries only: the key type and the value type.
    TypeId index = TypeId::Int16;
    TypeId value = TypeId::Utf8;

    static DataType of(TypeId id) { return DataType{id, TypeId::Int16, TypeId::Utf8}; }
    static DataType dictionary(TypeId index, TypeId value) { return DataType{TypeId::Dictionary, index, value}; }

    bool operator==(const DataType& other) const {
        if (id != other.id) return false;
        return id != TypeId::Dictionary || (index == other.index && value == other.value);
    }

    // Human-readable form used in validation messages, as Arrow prints types.
    [[nodiscard]] std::string to_string() const;
};

// The Arrow C Data Interface format string of a non-dictionary type ("u", "f", "I", ...).
const char* format_of(TypeId id);
const char* name_of(TypeId id);

struct Field {
    std::string name;
    DataType type;
    bool nullable = true;
};

using Schema = std::vector<Field>;

}  // namespace tovrin::arrow
