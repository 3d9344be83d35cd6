/*
 * Builds the compact JSON text of a model's settings object. set_float stores a non-finite double
 * as null, format_number turns a double into its shortest round-trip decimal text, and serialize
 * walks the members in the map's ascending key order, escaping each key and writing null, the
 * unsigned integer or the formatted number. Equal objects therefore always serialise to identical
 * text.
 */
#include "tovrin/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tovrin::json {

void Object::set_float(const std::string& key, double v) {
    if (std::isfinite(v)) {
        members_[key] = v;
    } else {
        members_[key] = Null{};
    }
}

std::string format_number(double v) {
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    // Not JSON numbers: the document writes them as null; messages name them plainly.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e±xx
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back as the same
    // double; 64 bytes holds the longest such text.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    // The exponent after 'e' keeps its sign, so "1.2e-04" gives -4.
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string digits;
    for (std::size_t i = 0; i < e_pos; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    std::string out = sign;
    // Worked case: 1234.5 is "1.2345e+03", digits "12345", exponent 3, so the split after four
    // digits gives "1234.5".
    if (exponent >= -5 && exponent <= 15) {
        const int n = static_cast<int>(digits.size());
        // 0.00012 is "1.2e-04": "0." then three zeros then "12".
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (exponent + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
        // Outside the range, 1.5e-7 is written "1.5e-7", with no padding of the exponent.
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        out += std::to_string(std::abs(exponent));
    }
    return out;
}

namespace {

void write_string(std::string& out, const std::string& s) {
    out += '"';
    // Read as unsigned so bytes from 0x80 up pass through unchanged and stay UTF-8.
    for (unsigned char ch : s) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (ch < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[ch >> 4];
                    out += hex[ch & 15];
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
}

}  // namespace

Result<std::string> serialize(const Object& object) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : object.members()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        if (std::holds_alternative<Null>(value)) {
            out += "null";
        } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
            out += std::to_string(*u);
        } else {
            const double d = std::get<double>(value);
            if (!std::isfinite(d)) return fail("cannot serialise a non-finite number");
            out += format_number(d);
        }
    }
    out += '}';
    return out;
}

}  // namespace tovrin::json
