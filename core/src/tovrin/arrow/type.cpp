/*
 * Maps type ids to Arrow C Data Interface format strings and to the names used in messages.
 */
#include "tovrin/arrow/type.hpp"

namespace tovrin::arrow {

const char* format_of(TypeId id) {
    switch (id) {
        case TypeId::Utf8: return "u";
        case TypeId::Float32: return "f";
        case TypeId::UInt32: return "I";
        case TypeId::UInt8: return "C";
        case TypeId::Int32: return "i";
        case TypeId::Int16: return "s";
        case TypeId::Int8: return "c";
        case TypeId::Boolean: return "b";
        case TypeId::Struct: return "+s";
        // A dictionary has no format of its own: the exported schema uses its key type's format
        // and puts the values in a child schema.
        case TypeId::Dictionary: break;
    }
    return "";
}

const char* name_of(TypeId id) {
    switch (id) {
        case TypeId::Utf8: return "string";
        case TypeId::Float32: return "float";
        case TypeId::UInt32: return "uint32";
        case TypeId::UInt8: return "uint8";
        case TypeId::Int32: return "int32";
        case TypeId::Int16: return "int16";
        case TypeId::Int8: return "int8";
        case TypeId::Boolean: return "bool";
        case TypeId::Struct: return "struct";
        case TypeId::Dictionary: return "dictionary";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string DataType::to_string() const {
    if (id != TypeId::Dictionary) return name_of(id);
    // For example, dictionary(Int16, Utf8) prints as dictionary<values=string, indices=int16,
    // ordered=0>.
    return std::string("dictionary<values=") + name_of(value) + ", indices=" + name_of(index) + ", ordered=0>";
}

}  // namespace tovrin::arrow
