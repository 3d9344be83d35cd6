// How a model declares itself: its identity (name, kind, identifier, one-line summary) and a table of
// its settings (field, type, default, which caller argument overrides it, what it means). Everything
// else that describes a model (the parameters document, the record the registry builds, the model
// table that Python shows) is derived from that one declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "tovrin/json.hpp"
#include "tovrin/parallel.hpp"
#include "tovrin/score.hpp"

namespace tovrin {

// Single-stage models decide directly; two-stage models also offer their scoring stage alone.
enum class Kind : std::uint8_t { SingleStage, TwoStage };

struct ModelInfo {
    std::string_view name;       // matched byte for byte; also written to the table's model column
    Kind kind;
    std::optional<ModelId> id;   // the score matrix's one-byte code, where the model has one
    std::string_view summary;    // one line for people
    // Whether the fits read the cells' batches (intercepts or a fit per batch); callers warn about a
    // batch column that could not be read only for these models.
    bool uses_batches = false;
};

// Whether the caller may set a setting (a keyword of the Python API, a flag of the command line) or it
// stays fixed at its default, for people as much as for the engine: every setting can be given by
// name to the package's entry, but only the caller's settings are offered.
enum class Exposure : std::uint8_t { Fixed, Caller };

// Settings are 32-bit floats or unsigned 32-bit integers; nothing else is declared.
template <class M, class T>
    requires(std::is_same_v<T, float> || std::is_same_v<T, std::uint32_t>)
struct Setting {
    std::string_view name;
    T M::* member;
    Exposure exposure;
    std::string_view meaning;
};

template <class M, class T>
Setting(std::string_view, T M::*, Exposure, std::string_view) -> Setting<M, T>;

// A model's declaration: `info`, a default-constructible record whose member initialisers are the
// defaults, and `settings()` listing every field of the record in field order.
template <class M>
concept DeclaredModel = std::is_default_constructible_v<M> && requires {
    { M::info } -> std::convertible_to<ModelInfo>;
    M::settings();
};

template <DeclaredModel M, class F>
constexpr void for_each_setting(F&& f) {
    std::apply([&](const auto&... s) { (f(s), ...); }, M::settings());
}

// The parameters document: one member per setting, 32-bit floats widened exactly.
template <DeclaredModel M>
json::Object params_json(const M& model) {
    json::Object o;
    for_each_setting<M>([&](const auto& s) {
        const auto v = model.*(s.member);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, float>) {
            o.set_float(std::string(s.name), static_cast<double>(v));
        } else {
            o.set_uint(std::string(s.name), v);
        }
    });
    return o;
}

// The record the specified entry runs: the defaults, with min_confidence and quantile, where given,
// replacing the settings of those names (a model without such a setting ignores them).
template <DeclaredModel M>
M configured(std::optional<float> min_confidence, std::optional<float> quantile) {
    M model{};
    for_each_setting<M>([&](const auto& s) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(model.*(s.member))>, float>) {
            if (s.name == "min_confidence" && min_confidence) model.*(s.member) = *min_confidence;
            if (s.name == "quantile" && quantile) model.*(s.member) = *quantile;
        }
    });
    return model;
}

}  // namespace tovrin
