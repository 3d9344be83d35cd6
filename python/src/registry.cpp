#include "registry.hpp"

#include "tovrin/json.hpp"
#include "tovrin/models/max.hpp"
#include "tovrin/models/poisson.hpp"
#include "tovrin/models/quantiles.hpp"
#include "tovrin/models/ratio.hpp"
#include "tovrin/models/umi.hpp"

namespace tovrin::py {
namespace {

constexpr const char* kAllModels =
    "umi/max/ratio/gauss/poisson_gauss/poisson/neg_binomial/binomial/beta2/beta3/quantiles";

template <class M>
std::variant<ModelRun, Failure> run(const M& model, std::string_view name, const LoadedInput& input) {
    auto result = model.assign(input);
    if (!result) return Failure{PyExc_ValueError, "model.assign failed: " + result.error().render()};
    auto params = json::serialize(model.params_json());
    if (!params) return Failure{PyExc_ValueError, "params_json: " + params.error().render()};
    return ModelRun{std::move(*result), name, std::move(*params)};
}

}  // namespace

std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (unsigned char ch : name) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u{";
                    if (ch >> 4) out += hex[ch >> 4];
                    out += hex[ch & 15];
                    out += '}';
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
    return out;
}

std::variant<ModelRun, Failure> run_model(std::string_view model, const LoadedInput& input,
                                          std::optional<float> min_confidence, std::optional<float> quantile) {
    // Names match byte for byte. Only models that are built answer; the others are unknown.
    if (model == "umi") return run(UmiModel{.umi_threshold = 5}, "umi", input);
    if (model == "max") return run(MaxModel{.umi_threshold = 0}, "max", input);
    if (model == "ratio") return run(RatioModel{.min_fraction = 0.3f}, "ratio", input);
    if (model == "quantiles") return run(QuantilesModel{.quantile = quantile.value_or(0.1f)}, "quantiles", input);
    if (model == "poisson") return run(PoissonModel{.min_confidence = min_confidence.value_or(0.8f)}, "poisson", input);
    return Failure{PyExc_ValueError, "unknown model " + quoted(model) + ": expected one of " + kAllModels};
}

namespace {

template <class M>
std::variant<ScoreMatrix, Failure> score_with(const M& model, const LoadedInput& input) {
    auto scores = model.score(input);
    if (!scores) return Failure{PyExc_ValueError, "score: " + scores.error().render()};
    return std::move(*scores);
}

}  // namespace

std::variant<ScoreMatrix, Failure> score_model(std::string_view model, const LoadedInput& input) {
    if (model == "umi" || model == "max" || model == "ratio") {
        return Failure{PyExc_ValueError, "model " + quoted(model) +
                                             " is single-stage and does not support score(). Use tovrin.assign() instead."};
    }
    // Two-stage models score with their default threshold, which is what model_params reports.
    if (model == "poisson") return score_with(PoissonModel{.min_confidence = 0.8f}, input);
    return Failure{PyExc_ValueError,
                   "unknown model " + quoted(model) +
                       ": expected one of poisson_gauss/poisson/neg_binomial/binomial/beta2/beta3/quantiles for score(), "
                       "or any model for assign()"};
}

}  // namespace tovrin::py
