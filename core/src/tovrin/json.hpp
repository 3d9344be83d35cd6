// The parameters document of a model: a sorted JSON object of its settings, written compactly with
// shortest round-trip numbers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "tovrin/error.hpp"

namespace tovrin::json {

struct Null {
    friend bool operator==(Null, Null) = default;
};
using Value = std::variant<Null, std::uint64_t, double>;

// Members are kept in ascending byte order of their names, whatever order they were inserted in.
class Object {
public:
    void set_uint(const std::string& key, std::uint64_t v) { members_[key] = v; }
    // A 32-bit setting is widened exactly; a non-finite value is written as null.
    void set_float(const std::string& key, double v);
    [[nodiscard]] const std::map<std::string, Value>& members() const { return members_; }

private:
    std::map<std::string, Value> members_;
};

// Shortest decimal text that reads back as the same double: plain when the decimal exponent of the
// first significant digit is within [-5, 15] (".0" added to integral values), otherwise d.ddde±x.
// Non-finite values, which the document itself writes as null, read "NaN", "inf" and "-inf".
std::string format_number(double v);

// Compact serialisation: no spaces, no line breaks.
Result<std::string> serialize(const Object& object);

}  // namespace tovrin::json
