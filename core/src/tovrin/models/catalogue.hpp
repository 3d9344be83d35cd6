// The model catalogue: every model the engine knows, in the order the registry lists their names.
// Adding a model is its own files plus one line here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tovrin/models/beta.hpp"
#include "tovrin/models/binomial.hpp"
#include "tovrin/models/gauss.hpp"
#include "tovrin/models/max.hpp"
#include "tovrin/models/model.hpp"
#include "tovrin/models/neg_binomial.hpp"
#include "tovrin/models/poisson.hpp"
#include "tovrin/models/poisson_gauss.hpp"
#include "tovrin/models/quantiles.hpp"
#include "tovrin/models/ratio.hpp"
#include "tovrin/models/umi.hpp"

namespace tovrin {

template <class... M>
struct ModelList {};

using Catalogue = ModelList<UmiModel, MaxModel, RatioModel, GaussModel, PoissonGaussModel, PoissonModel,
                            NegBinomialModel, BinomialModel, Beta2Model, Beta3Model, QuantilesModel>;

// Every entry declares itself and runs, and its declared kind agrees with what it offers.
template <class M>
consteval bool entry_is_sound() {
    return DeclaredModel<M> && AssignmentModel<M> && (M::info.kind == Kind::TwoStage) == TwoStage<M>;
}

namespace detail {
template <class... M>
consteval bool catalogue_is_sound(ModelList<M...>) {
    return (entry_is_sound<M>() && ...);
}
}  // namespace detail
static_assert(detail::catalogue_is_sound(Catalogue{}), "every catalogue entry declares itself, runs, and has its kind");

namespace detail {
template <class... M>
consteval bool identifiers_are_distinct(ModelList<M...>) {
    const std::optional<ModelId> ids[] = {M::info.id...};
    for (std::size_t i = 0; i != sizeof...(M); ++i)
        for (std::size_t j = i + 1; j != sizeof...(M); ++j)
            if (ids[i] && ids[j] && *ids[i] == *ids[j]) return false;
    return true;
}
}  // namespace detail
static_assert(detail::identifiers_are_distinct(Catalogue{}), "no two models share an identifier");

// Calls f(std::type_identity<M>{}) for every model, in catalogue order.
template <class F>
void for_each_model(F&& f) {
    [&]<class... M>(ModelList<M...>) { (f(std::type_identity<M>{}), ...); }(Catalogue{});
}

// Calls f(std::type_identity<M>{}) for the model named `name` (byte for byte); false when none is.
template <class F>
bool with_model(std::string_view name, F&& f) {
    bool found = false;
    for_each_model([&]<class M>(std::type_identity<M> t) {
        if (!found && M::info.name == name) {
            found = true;
            f(t);
        }
    });
    return found;
}

// Every model name joined by "/", in catalogue order.
std::string catalogue_names();

}  // namespace tovrin
