#include "tovrin/score.hpp"

#include <string>
#include <vector>

namespace tovrin {

std::string_view model_name(ModelId id) {
    switch (id) {
        case ModelId::PoissonGauss: return "poisson_gauss";
        case ModelId::Poisson: return "poisson";
        case ModelId::NegBinomial: return "neg_binomial";
        case ModelId::Binomial: return "binomial";
        case ModelId::Beta2: return "beta2";
        case ModelId::Beta3: return "beta3";
        case ModelId::Quantiles: return "quantiles";
        case ModelId::Umi: return "umi";
        case ModelId::Ratio: return "ratio";
        case ModelId::Max: return "max";
    }
    throw InternalError("unknown model identifier " + std::to_string(static_cast<int>(id)));
}

Result<void> check_score_size(std::uint64_t n_entries, std::uint64_t n_guides) {
    if (n_guides > kMaxScoreEntries) {
        return fail("the score matrix would have " + std::to_string(n_guides) +
                    " guides, more than its 32-bit guide indices can address");
    }
    if (n_entries > kMaxScoreEntries) {
        return fail("the score matrix would hold " + std::to_string(n_entries) +
                    " entries, more than its 32-bit offsets can address");
    }
    return {};
}

namespace {

template <class T>
arrow::ArrayPtr primitive(arrow::TypeId id, std::vector<T>&& values) {
    auto a = std::make_shared<arrow::ArrayData>();
    a->type = arrow::DataType::of(id);
    a->length = static_cast<std::int64_t>(values.size());
    a->values = arrow::Buffer::from_vector(std::move(values));
    return a;
}

}  // namespace

arrow::ArrayPtr float32_array(std::vector<float>&& values) { return primitive(arrow::TypeId::Float32, std::move(values)); }
arrow::ArrayPtr uint32_array(std::vector<std::uint32_t>&& values) {
    return primitive(arrow::TypeId::UInt32, std::move(values));
}

}  // namespace tovrin
