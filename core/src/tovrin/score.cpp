/*
 * Checks that a score matrix fits its 32-bit offsets and indices, and turns finished vectors into
 * the score's Arrow arrays. Both array makers share one helper that hands the vector's storage to
 * the buffer.
 */
#include "tovrin/score.hpp"

#include <string>
#include <vector>

namespace tovrin {

Result<void> check_score_size(std::uint64_t n_entries, std::uint64_t n_guides) {
    // The guide count is checked first, so when both counts are too large only the guides are
    // reported. A count equal to kMaxScoreEntries still passes.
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
