#include "tovrin/arrow/builder.hpp"

#include <string>

namespace tovrin::arrow {

Result<ArrayPtr> Utf8Builder::finish() {
    if (overflow_) return fail("string column exceeds the 2147483647 bytes that 32-bit Utf8 offsets can address");
    auto a = std::make_shared<ArrayData>();
    a->type = DataType::of(TypeId::Utf8);
    a->length = static_cast<std::int64_t>(offsets_.size() - 1);
    a->values = Buffer::from_vector(std::move(offsets_));
    a->bytes = Buffer::from_vector(std::move(bytes_));
    offsets_.clear();
    offsets_.push_back(0);
    return ArrayPtr(std::move(a));
}

DictionaryBuilder::DictionaryBuilder(TypeId index_type)
    : index_type_(index_type),
      max_key_(index_type == TypeId::Int8 ? std::numeric_limits<std::int8_t>::max()
                                          : std::numeric_limits<std::int16_t>::max()) {
    if (index_type != TypeId::Int8 && index_type != TypeId::Int16) {
        throw InternalError("dictionary builder supports Int8 and Int16 keys only");
    }
}

void DictionaryBuilder::append(std::string_view value) {
    std::int16_t key = 0;
    last_key_ = -1;
    if (auto it = lookup_.find(value); it != lookup_.end()) {
        key = it->second;
        last_key_ = key;
    } else if (static_cast<std::int64_t>(order_.size()) > max_key_) {
        overflow_ = true;
    } else {
        key = static_cast<std::int16_t>(order_.size());
        auto [pos, _] = lookup_.emplace(std::string(value), key);
        order_.push_back(pos->first);
        last_key_ = key;
    }
    keys_.push_back(key);
    validity_.append(true);
}

void DictionaryBuilder::append_null() {
    keys_.push_back(0);
    validity_.append(false);
    ++null_count_;
}

Result<ArrayPtr> DictionaryBuilder::finish() {
    if (overflow_) {
        return fail("more than " + std::to_string(max_key_ + 1) + " distinct values for a dictionary with " +
                    name_of(index_type_) + " keys");
    }
    Utf8Builder values;
    std::size_t total = 0;
    for (auto v : order_) total += v.size();
    values.reserve(order_.size(), total);
    for (auto v : order_) values.append(v);
    auto dict = values.finish();
    if (!dict) return fail(std::move(dict.error()));

    auto a = std::make_shared<ArrayData>();
    a->type = DataType::dictionary(index_type_, TypeId::Utf8);
    a->length = static_cast<std::int64_t>(keys_.size());
    a->null_count = null_count_;
    Buffer validity = validity_.finish();
    if (null_count_ > 0) a->validity = std::move(validity);
    if (index_type_ == TypeId::Int8) {
        std::vector<std::int8_t> k(keys_.begin(), keys_.end());
        a->values = Buffer::from_vector(std::move(k));
    } else {
        a->values = Buffer::from_vector(std::move(keys_));
    }
    a->dictionary = std::move(*dict);
    keys_.clear();
    return ArrayPtr(std::move(a));
}

}  // namespace tovrin::arrow
