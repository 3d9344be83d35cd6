/*
 * Walks the catalogue in order to join every model name with '/' and to turn a model identifier
 * back into its name.
 */
#include "tovrin/models/catalogue.hpp"

namespace tovrin {

std::string catalogue_names() {
    std::string out;
    for_each_model([&]<class M>(std::type_identity<M>) {
        if (!out.empty()) out += '/';
        out += M::info.name;
    });
    return out;
}

std::string_view model_name(ModelId id) {
    std::string_view name;
    for_each_model([&]<class M>(std::type_identity<M>) {
        // A model without an identifier never matches, and the distinct-identifier check leaves at
        // most one match.
        if (M::info.id == id) name = M::info.name;
    });
    if (name.empty()) throw InternalError("unknown model identifier " + std::to_string(id.value));
    return name;
}

}  // namespace tovrin
