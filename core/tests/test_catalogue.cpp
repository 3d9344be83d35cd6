#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tovrin/models/catalogue.hpp"

using namespace tovrin;

namespace {

// The parameters document of each of the eleven documented models with its default settings, as the
// registry writes it. A model added later brings its own tests; these must not change.
const std::map<std::string, std::string> kDefaultDocuments = {
    {"umi", R"({"umi_threshold":5})"},
    {"max", R"({"umi_threshold":0})"},
    {"ratio", R"({"min_fraction":0.30000001192092896})"},
    {"quantiles", R"({"quantile":0.10000000149011612})"},
    {"gauss",
     R"({"max_em_iters":100,"min_confidence":0.5,"min_max_count":2,"min_nonzero":2,"n_restarts":5,"tol":9.999999974752427e-7})"},
    {"poisson_gauss",
     R"({"max_em_iters":100,"min_confidence":0.5,"min_max_count":2,"min_nonzero":2,"n_restarts":5,"tol":9.999999974752427e-7})"},
    {"poisson",
     R"({"inner_max_iters":25,"max_em_iters":100,"min_confidence":0.800000011920929,"min_max_count":2,"min_nonzero":2,"n_restarts":5,"tol":9.999999974752427e-7})"},
    {"binomial",
     R"({"inner_max_iters":25,"max_em_iters":100,"min_confidence":0.800000011920929,"min_max_count":2,"min_nonzero":2,"n_restarts":5,"tol":9.999999974752427e-7})"},
    {"neg_binomial",
     R"({"inner_max_iters":25,"max_em_iters":100,"min_confidence":0.800000011920929,"min_max_count":2,"min_nonzero":2,"n_restarts":5,"theta_init":5.0,"theta_max":10000.0,"theta_min":0.009999999776482582,"tol":9.999999974752427e-7})"},
    {"beta2",
     R"({"clamp_hi":0.9998999834060669,"clamp_lo":0.00009999999747378752,"max_em_iters":200,"min_confidence":0.5,"n_restarts":5,"tol":9.999999974752427e-7})"},
    {"beta3",
     R"({"clamp_hi":0.9998999834060669,"clamp_lo":0.00009999999747378752,"max_em_iters":200,"min_confidence":0.5,"n_restarts":5,"tol":9.999999974752427e-7})"},
};

}  // namespace

TEST(Catalogue, NamesInRegistryOrder) {
    // The documented eleven lead the catalogue in the registry's order; a new model comes after them.
    EXPECT_TRUE(catalogue_names().starts_with(
        "umi/max/ratio/gauss/poisson_gauss/poisson/neg_binomial/binomial/beta2/beta3/quantiles"))
        << catalogue_names();
}

TEST(Catalogue, DefaultParameterDocuments) {
    std::size_t seen = 0;
    for_each_model([&]<class M>(std::type_identity<M>) {
        SCOPED_TRACE(std::string(M::info.name));
        // The registry's record without caller arguments is the default record, for every model.
        EXPECT_EQ(json::serialize(params_json(configured<M>(std::nullopt, std::nullopt))).value(),
                  json::serialize(params_json(M{})).value());
        const auto known = kDefaultDocuments.find(std::string(M::info.name));
        if (known == kDefaultDocuments.end()) return;
        EXPECT_EQ(json::serialize(params_json(M{})).value(), known->second);
        ++seen;
    });
    EXPECT_EQ(seen, kDefaultDocuments.size());  // every documented model is in the catalogue
}

TEST(Catalogue, CallerArgumentsReachOnlyTheSettingsThatTakeThem) {
    for_each_model([&]<class M>(std::type_identity<M>) {
        SCOPED_TRACE(std::string(M::info.name));
        const json::Object doc = params_json(configured<M>(0.9f, 0.25f));
        const auto& members = doc.members();
        const json::Object defaults = params_json(M{});
        for (const auto& [key, value] : members) {
            if (key == "min_confidence") {
                EXPECT_EQ(std::get<double>(value), static_cast<double>(0.9f));  // the widened 32-bit value
            } else if (key == "quantile") {
                EXPECT_EQ(std::get<double>(value), 0.25);
            } else {
                EXPECT_EQ(value, defaults.members().at(key)) << key;
            }
        }
    });
}

TEST(Catalogue, IdentifiersNameTheirModels) {
    const char* names[] = {"poisson_gauss", "poisson", "neg_binomial", "binomial", "beta2",
                           "beta3",         "quantiles", "umi",        "ratio",    "max"};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(model_name(ModelId{static_cast<std::uint8_t>(i)}), names[i]);
    // An identifier no model declares (the catalogue checks that none is declared twice).
    EXPECT_THROW(model_name(ModelId{255}), InternalError);
}

TEST(Catalogue, KindsAndLookup) {
    std::string two_stage;
    for_each_model([&]<class M>(std::type_identity<M>) {
        if (M::info.kind == Kind::TwoStage) two_stage += std::string(M::info.name) + " ";
    });
    EXPECT_EQ(two_stage, "poisson_gauss poisson neg_binomial binomial ");

    std::string found;
    EXPECT_TRUE(with_model("poisson", [&]<class M>(std::type_identity<M>) { found = M::info.name; }));
    EXPECT_EQ(found, "poisson");
    for (const char* name : {"UMI", "umi ", "", "Poisson"}) {
        EXPECT_FALSE(with_model(name, [](auto) {})) << name;
    }
}
