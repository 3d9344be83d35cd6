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
    };
    for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

// The parameters document of every model with its default settings, as the registry writes it.
TEST(JsonObject, DefaultParameterDocumentsOfEveryModel) {
    auto text = [](const Object& o) { return serialize(o).value(); };

    Object umi;
    umi.set_uint("umi_threshold", 5);
    EXPECT_EQ(text(umi), R"({"umi_threshold":5})");

    Object max;
    max.set_uint("umi_threshold", 0);
    EXPECT_EQ(text(max), R"({"umi_threshold":0})");

    Object ratio;
    ratio.set_float("min_fraction", 0.3f);
    EXPECT_EQ(text(ratio), R"({"min_fraction":0.30000001192092896})");

    Object quantiles;
    quantiles.set_float("quantile", 0.1f);
    EXPECT_EQ(text(quantiles), R"({"quantile":0.10000000149011612})");

    // Inserted in field order; written sorted.
    Object gauss;
    gauss.set_float("min_confidence", 0.5f);
    gauss.set_uint("max_em_iters", 100);
    gauss.set_float("tol", 1e-6f);
    gauss.set_uint("min_nonzero", 2);
    gauss.set_uint("min_max_count", 2);
    gauss.set_uint("n_restarts", 5);
    EXPECT_EQ(text(gauss),
              R"({"max_em_iters":100,"min_confidence":0.5,"min_max_count":2,"min_nonzero":2,"n_restarts":5,"tol":9.999999974752427e-7})");

    Object poisson;
    poisson.set_float("min_confidence", 0.8f);
    poisson.set_uint("max_em_iters", 100);
    poisson.set_uint("inner_max_iters", 25);
    poisson.set_float("tol", 1e-6f);
    poisson.set_uint("min_nonzero", 2);
    poisson.set_uint("min_max_count", 2);
    poisson.set_uint("n_restarts", 5);
    EXPECT_EQ(text(poisson),
              R"({"inner_max_iters":25,"max_em_iters":100,"min_confidence":0.800000011920929,"min_max_count":2,"min_nonzero":2,"n_restarts":5,"tol":9.999999974752427e-7})");

    Object nb;
    nb.set_float("min_confidence", 0.8f);
    nb.set_uint("max_em_iters", 100);
    nb.set_uint("inner_max_iters", 25);
    nb.set_float("tol", 1e-6f);
    nb.set_uint("min_nonzero", 2);
    nb.set_uint("min_max_count", 2);
    nb.set_float("theta_init", 5.0f);
    nb.set_float("theta_min", 0.01f);
    nb.set_float("theta_max", 10000.0f);
    nb.set_uint("n_restarts", 5);
    EXPECT_EQ(text(nb),
              R"({"inner_max_iters":25,"max_em_iters":100,"min_confidence":0.800000011920929,"min_max_count":2,"min_nonzero":2,"n_restarts":5,"theta_init":5.0,"theta_max":10000.0,"theta_min":0.009999999776482582,"tol":9.999999974752427e-7})");

    Object beta;
    beta.set_float("min_confidence", 0.5f);
    beta.set_uint("max_em_iters", 200);
    beta.set_float("tol", 1e-6f);
    beta.set_float("clamp_lo", 1e-4f);
    beta.set_float("clamp_hi", 0.9999f);
    beta.set_uint("n_restarts", 5);
    EXPECT_EQ(text(beta),
              R"({"clamp_hi":0.9998999834060669,"clamp_lo":0.00009999999747378752,"max_em_iters":200,"min_confidence":0.5,"n_restarts":5,"tol":9.999999974752427e-7})");
}

TEST(JsonObject, NonFiniteSettingsAreNull) {
    Object o;
    o.set_float("a", std::numeric_limits<float>::quiet_NaN());
    o.set_float("b", std::numeric_limits<float>::infinity());
    o.set_float("c", -std::numeric_limits<float>::infinity());
    EXPECT_EQ(serialize(o).value(), R"({"a":null,"b":null,"c":null})");
}
