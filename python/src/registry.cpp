#include "registry.hpp"

#include "tovrin/json.hpp"
#include "tovrin/models/catalogue.hpp"

namespace tovrin::py {
namespace {

template <class M>
std::variant<ModelRun, Failure> run(const M& model, const LoadedInput& input) {
    auto result = model.assign(input);
    if (!result) return Failure{PyExc_ValueError, "model.assign failed: " + result.error().render()};
    // Taken after the run, so the document describes the settings the run used.
    auto params = json::serialize(params_json(model));
    if (!params) return Failure{PyExc_ValueError, "params_json: " + params.error().render()};
    return ModelRun{std::move(*result), M::info.name, std::move(*params)};
}

std::string unknown_model(std::string_view model) {
    return "unknown model " + quoted(model) + ": expected one of " + catalogue_names();
}

}  // namespace

std::variant<ModelRun, Failure> run_model(std::string_view model, const LoadedInput& input,
                                          std::optional<float> min_confidence, std::optional<float> quantile) {
    std::optional<std::variant<ModelRun, Failure>> out;
    with_model(model, [&]<class M>(std::type_identity<M>) {
        if constexpr (is_built<M>) out.emplace(run(configured<M>(min_confidence, quantile), input));
    });
    // A declared model that is not built yet is as unknown as any other name.
    if (!out) return Failure{PyExc_ValueError, unknown_model(model)};
    return std::move(*out);
}

std::variant<ScoreMatrix, Failure> score_model(std::string_view model, const LoadedInput& input) {
    // The score entry names these three as single-stage; every other name that cannot score gets the
    // unknown-name answer, whose list of names is part of the entry's documented text.
    if (model == "umi" || model == "max" || model == "ratio") {
        return Failure{PyExc_ValueError, "model " + quoted(model) +
                                             " is single-stage and does not support score(). Use tovrin.assign() instead."};
    }
    std::optional<std::variant<ScoreMatrix, Failure>> out;
    with_model(model, [&]<class M>(std::type_identity<M>) {
        if constexpr (is_built<M> && TwoStage<M>) {
            // Scored with the default threshold, which is what the score's model_params reports.
            auto scores = configured<M>(std::nullopt, std::nullopt).score(input);
            if (!scores) {
                out.emplace(Failure{PyExc_ValueError, "score: " + scores.error().render()});
            } else {
                out.emplace(std::move(*scores));
            }
        }
    });
    if (out) return std::move(*out);
    return Failure{PyExc_ValueError,
                   "unknown model " + quoted(model) +
                       ": expected one of poisson_gauss/poisson/neg_binomial/binomial/beta2/beta3/quantiles for score(), "
                       "or any model for assign()"};
}

}  // namespace tovrin::py

namespace tovrin::py {
namespace {

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

const char* argument_name(CallerArg arg) {
    switch (arg) {
        case CallerArg::MinConfidence: return "min_confidence";
        case CallerArg::Quantile: return "quantile";
        case CallerArg::None: break;
    }
    return nullptr;
}

// One setting as a dict: name, type ("u32" or "f32"), default, the caller argument that overrides it
// (None when none does) and its meaning.
template <class M, class S>
PyObject* setting_entry(const M& defaults, const S& s) {
    const auto v = defaults.*(s.member);
    constexpr bool is_float = std::is_same_v<std::remove_cvref_t<decltype(v)>, float>;
    Ref value(is_float ? PyFloat_FromDouble(static_cast<double>(v)) : PyLong_FromUnsignedLong(static_cast<unsigned long>(v)));
    const char* arg = argument_name(s.arg);
    Ref arg_obj(arg ? PyUnicode_FromString(arg) : Py_NewRef(Py_None));
    Ref name(text(s.name)), meaning(text(s.meaning));
    if (!value || !arg_obj || !name || !meaning) return nullptr;
    return Py_BuildValue("{sOsssOsOsO}", "name", name.get(), "type", is_float ? "f32" : "u32", "default", value.get(),
                         "argument", arg_obj.get(), "meaning", meaning.get());
}

template <class M>
PyObject* model_entry() {
    Ref settings(PyList_New(0));
    if (!settings) return nullptr;
    const M defaults{};
    bool ok = true;
    for_each_setting<M>([&](const auto& s) {
        if (!ok) return;
        Ref entry(setting_entry(defaults, s));
        ok = entry && PyList_Append(settings.get(), entry.get()) == 0;
    });
    if (!ok) return nullptr;
    Ref id(M::info.id ? PyLong_FromLong(static_cast<long>(*M::info.id)) : Py_NewRef(Py_None));
    Ref name(text(M::info.name)), summary(text(M::info.summary));
    if (!id || !name || !summary) return nullptr;
    return Py_BuildValue("{sOsOsOsOsOsO}", "name", name.get(), "two_stage",
                         M::info.kind == Kind::TwoStage ? Py_True : Py_False, "built", is_built<M> ? Py_True : Py_False,
                         "id", id.get(), "summary", summary.get(), "settings", settings.get());
}

}  // namespace

PyObject* catalogue_table() {
    Ref out(PyList_New(0));
    if (!out) return nullptr;
    bool ok = true;
    for_each_model([&]<class M>(std::type_identity<M>) {
        if (!ok) return;
        Ref entry(model_entry<M>());
        ok = entry && PyList_Append(out.get(), entry.get()) == 0;
    });
    return ok ? out.release() : nullptr;
}

}  // namespace tovrin::py
