/*
 * Pins the text json::format_number gives for doubles and how Object::set_float serializes
 * non-finite floats. Numbers print with the shortest digits that read back to the same double, and
 * integral values keep a trailing ".0". Decimal exponents from -5 to 15 print plainly and others
 * in scientific form, while NaN and the infinities print as "NaN", "inf" and "-inf". set_float
 * turns each of these non-finite values into null instead.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tovrin/json.hpp"

using tovrin::json::format_number;
using tovrin::json::Object;
using tovrin::json::serialize;

TEST(JsonNumber, ShortestRoundTripInPlainOrScientificForm) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.3f, "0.30000001192092896"},
        {0.1f, "0.10000000149011612"},
        {0.8f, "0.800000011920929"},
        {0.9f, "0.8999999761581421"},
        {1e-6f, "9.999999974752427e-7"},
        {1e-4f, "0.00009999999747378752"},  // exponent -5: still plain
        {0.01f, "0.009999999776482582"},
        {0.9999f, "0.9998999834060669"},
        {5.0, "5.0"},
        {10000.0, "10000.0"},
        {0.5, "0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},  // exponent 15: plain
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456.789, "123456.789"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

TEST(JsonObject, NonFiniteSettingsAreNull) {
    Object o;
    o.set_float("a", std::numeric_limits<float>::quiet_NaN());
    o.set_float("b", std::numeric_limits<float>::infinity());
    o.set_float("c", -std::numeric_limits<float>::infinity());
    EXPECT_EQ(serialize(o).value(), R"({"a":null,"b":null,"c":null})");
}
