/*
 * Turns a model name from Python into one of the catalogue's model types and runs, scores or
 * describes it. with_model dispatches one name to a generic lambda, and for_each_model visits
 * every catalogued type. Settings are written by name through for_each_setting, which pairs each
 * setting name with a member pointer. Every error a caller can cause comes back as a Failure value
 * rather than an exception. check_settings and check_score_settings apply the same settings to a
 * default-built model without running it, while run_model and score_model apply them to the model
 * they then run.
 */
#include "registry.hpp"

#include "tovrin/json.hpp"
#include "tovrin/models/catalogue.hpp"

namespace tovrin::py {
namespace {

template <class M>
std::variant<ModelRun, Failure> run(const M& model, const LoadedInput& input, const RunContext& context) {
    // The model's own error is rendered into the message and becomes a ValueError.
    auto result = model.assign(input, context);
    if (!result) return Failure{PyExc_ValueError, "model.assign failed: " + result.error().render()};
    // Taken after the run, so the document describes the settings the run used.
    auto params = json::serialize(params_json(model));
    if (!params) return Failure{PyExc_ValueError, "params_json: " + params.error().render()};
    // The result, the model's catalogue name and its serialized settings travel together in
    // ModelRun.
    return ModelRun{std::move(*result), M::info.name, std::move(*params)};
}

std::string unknown_model(std::string_view model) {
    return "unknown model " + quoted(model) + ": expected one of " + catalogue_names();
}

// Sets the named settings on `model`; the first that the model does not declare, or whose value does
// not fit the setting's type, is the failure.
template <class M>
std::optional<Failure> apply_settings(M& model, const std::vector<SettingValue>& values) {
    // Settings apply in list order, so a name given twice keeps the later value, and the first bad
    // one stops the rest.
    for (const SettingValue& v : values) {
        bool found = false;
        std::optional<Failure> failure;
        for_each_setting<M>([&](const auto& s) {
            // Only the first declared setting with a matching name is written; the visitor still
            // runs for the others but returns at once.
            if (found || s.name != v.name) return;
            found = true;
            auto& field = model.*(s.member);
            // Float settings accept any number, narrowed to float. Every other setting is stored
            // as a u32.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, float>) {
                field = static_cast<float>(v.number);
            } else if (!v.whole || !(v.number >= 0.0 && v.number <= 4294967295.0)) {
                failure = Failure{PyExc_ValueError, "setting " + v.name + " of model " + quoted(M::info.name) +
                                                        " takes a whole number from 0 to 4294967295, got " +
                                                        json::format_number(v.number)};
            } else {
                field = static_cast<std::uint32_t>(v.number);
            }
        });
        if (failure) return failure;
        // For an unknown name, the message lists every setting the model declares, separated by
        // commas.
        if (!found) {
            std::string names;
            for_each_setting<M>([&](const auto& s) { names += (names.empty() ? "" : ", ") + std::string(s.name); });
            return Failure{PyExc_ValueError, "model " + quoted(M::info.name) + " has no setting " + py::quoted(v.name) +
                                                 " (its settings: " + names + ")"};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Failure> check_settings(std::string_view model, const std::vector<SettingValue>& settings) {
    std::optional<Failure> out;
    // The probe is a default model built only to receive the values, so it runs the same checks as
    // run_model without needing any input. A false return means the name is not in the catalogue.
    const bool known = with_model(model, [&]<class M>(std::type_identity<M>) {
        M probe{};
        out = apply_settings(probe, settings);
    });
    if (!known) return Failure{PyExc_ValueError, unknown_model(model)};
    return out;
}

std::variant<ModelRun, Failure> run_model(std::string_view model, const LoadedInput& input, const RunContext& context,
                                          std::optional<float> min_confidence, std::optional<float> quantile,
                                          const std::vector<SettingValue>& settings) {
    // out stays empty only when with_model found no type for the name, which is how an unknown
    // model is detected here.
    std::optional<std::variant<ModelRun, Failure>> out;
    with_model(model, [&]<class M>(std::type_identity<M>) {
        // The settings are applied after configured, so they may overwrite what min_confidence and
        // quantile set.
        M configured_model = configured<M>(min_confidence, quantile);
        if (auto failure = apply_settings(configured_model, settings)) {
            out.emplace(std::move(*failure));
        } else {
            out.emplace(run(configured_model, input, context));
        }
    });
    if (!out) return Failure{PyExc_ValueError, unknown_model(model)};
    return std::move(*out);
}

namespace {

// What _score answers a name that cannot score: a single-stage model says so; any other name is
// unknown, with the names that can score. Both derive from the catalogue.
std::optional<Failure> not_a_scoring_model(std::string_view model) {
    // Two flags are needed because the lambda runs only for a known name: if neither flag is set,
    // the name is unknown.
    bool scores = false, single = false;
    with_model(model, [&]<class M>(std::type_identity<M>) {
        scores = TwoStage<M>;
        single = !TwoStage<M>;
    });
    if (scores) return std::nullopt;
    if (single) {
        return Failure{PyExc_ValueError, "model " + quoted(model) +
                                             " is single-stage and does not support score(). Use tovrin.assign() instead."};
    }
    std::string names;
    for_each_model([&]<class M>(std::type_identity<M>) {
        // Only two-stage models are listed, joined by "/".
        if constexpr (TwoStage<M>) names += (names.empty() ? "" : "/") + std::string(M::info.name);
    });
    return Failure{PyExc_ValueError, "unknown model " + quoted(model) + ": expected one of " + names +
                                         " for score(), or any model for assign()"};
}

}  // namespace

std::optional<Failure> check_score_settings(std::string_view model, const std::vector<SettingValue>& settings) {
    if (auto failure = not_a_scoring_model(model)) return failure;
    return check_settings(model, settings);
}

std::variant<ScoreMatrix, Failure> score_model(std::string_view model, const LoadedInput& input, Pool& pool,
                                               const std::vector<SettingValue>& settings) {
    // The name is checked before dispatch, so only two-stage types reach the score call below.
    if (auto failure = not_a_scoring_model(model)) return std::move(*failure);
    std::optional<std::variant<ScoreMatrix, Failure>> out;
    with_model(model, [&]<class M>(std::type_identity<M>) {
        // if constexpr means score is compiled only for two-stage types; single-stage ones were
        // already refused above.
        if constexpr (TwoStage<M>) {
            // Scored with the default threshold unless the settings say otherwise; the score's
            // model_params reports what it used.
            M configured_model{};
            if (auto failure = apply_settings(configured_model, settings)) {
                out.emplace(std::move(*failure));
                return;
            }
            auto scores = configured_model.score(input, pool);
            if (!scores) {
                out.emplace(Failure{PyExc_ValueError, "score: " + scores.error().render()});
            } else {
                out.emplace(std::move(*scores));
            }
        }
    });
    // Passing not_a_scoring_model means the name is a known two-stage model, so the lambda above
    // has always filled out.
    return std::move(*out);
}

}  // namespace tovrin::py

namespace tovrin::py {
namespace {

// The length-taking constructor is used because a string_view need not end in a NUL.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// One setting as a dict: name, type ("u32" or "f32"), default, whether the caller may set it, and its
// meaning.
template <class M, class S>
PyObject* setting_entry(const M& defaults, const S& s) {
    // The default is read from a default-built model through the setting's member pointer.
    const auto v = defaults.*(s.member);
    constexpr bool is_float = std::is_same_v<std::remove_cvref_t<decltype(v)>, float>;
    // u32 defaults always fit unsigned long, which is at least 32 bits wide.
    Ref value(is_float ? PyFloat_FromDouble(static_cast<double>(v)) : PyLong_FromUnsignedLong(static_cast<unsigned long>(v)));
    Ref name(text(s.name)), meaning(text(s.meaning));
    if (!value || !name || !meaning) return nullptr;
    // "O" takes references of its own, so the Refs still release theirs. A null return leaves the
    // exception set.
    return Py_BuildValue("{sOsssOsOsO}", "name", name.get(), "type", is_float ? "f32" : "u32", "default", value.get(),
                         "caller", s.exposure == Exposure::Caller ? Py_True : Py_False, "meaning", meaning.get());
}

template <class M>
PyObject* model_entry() {
    Ref settings(PyList_New(0));
    if (!settings) return nullptr;
    const M defaults{};
    // for_each_setting visits every setting regardless, so after the first failure ok turns the
    // remaining visits into no-ops.
    bool ok = true;
    for_each_setting<M>([&](const auto& s) {
        if (!ok) return;
        Ref entry(setting_entry(defaults, s));
        ok = entry && PyList_Append(settings.get(), entry.get()) == 0;
    });
    if (!ok) return nullptr;
    // A model without a catalogue id reports None.
    Ref id(M::info.id ? PyLong_FromLong(static_cast<long>(M::info.id->value)) : Py_NewRef(Py_None));
    Ref name(text(M::info.name)), summary(text(M::info.summary));
    if (!id || !name || !summary) return nullptr;
    return Py_BuildValue("{sOsOsOsOsOsO}", "name", name.get(), "two_stage",
                         M::info.kind == Kind::TwoStage ? Py_True : Py_False, "id", id.get(), "summary", summary.get(),
                         "settings", settings.get(), "uses_batches", M::info.uses_batches ? Py_True : Py_False);
}

}  // namespace

PyObject* catalogue_table() {
    Ref out(PyList_New(0));
    if (!out) return nullptr;
    bool ok = true;
    // This uses the same stop-after-first-failure pattern as model_entry, one dict per catalogued
    // model.
    for_each_model([&]<class M>(std::type_identity<M>) {
        if (!ok) return;
        Ref entry(model_entry<M>());
        ok = entry && PyList_Append(out.get(), entry.get()) == 0;
    });
    // On failure, out's Ref drops the partly built list.
    return ok ? out.release() : nullptr;
}

}  // namespace tovrin::py
