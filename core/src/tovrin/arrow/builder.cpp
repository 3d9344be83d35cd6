/*
 * Finishes the string and dictionary builders and implements dictionary key lookup and widening.
 * append() hashes each value into lookup_ and hands out keys in order of first appearance. It
 * widens the key storage once, when a new key leaves the current range. finish() turns order_ into
 * a Utf8 dictionary and moves the keys into the array, narrowed to 8 bits for Int8. An overflow is
 * only recorded while appending; finish() is where it is reported.
 */
#include "tovrin/arrow/builder.hpp"

#include <string>

namespace tovrin::arrow {

Result<ArrayPtr> Utf8Builder::finish() {
    if (overflow_) return fail("string column exceeds the 2147483647 bytes that 32-bit Utf8 offsets can address");
    auto a = std::make_shared<ArrayData>();
    a->type = DataType::of(TypeId::Utf8);
    // The offsets start with a 0 entry, so n strings leave n + 1 offsets.
    a->length = static_cast<std::int64_t>(offsets_.size() - 1);
    a->values = Buffer::from_vector(std::move(offsets_));
    a->bytes = Buffer::from_vector(std::move(bytes_));
    // Resets the moved-from offsets to the single leading 0, so the builder can take new strings.
    offsets_.clear();
    offsets_.push_back(0);
    return ArrayPtr(std::move(a));
}

std::int64_t DictionaryBuilder::max_key(TypeId index_type) {
    switch (index_type) {
        case TypeId::Int8: return std::numeric_limits<std::int8_t>::max();
        case TypeId::Int16: return std::numeric_limits<std::int16_t>::max();
        case TypeId::Int32: return std::numeric_limits<std::int32_t>::max();
        default: break;
    }
    throw InternalError(std::string("dictionary builder supports Int8, Int16 and Int32 keys only, not ") +
                        name_of(index_type));
}

DictionaryBuilder::DictionaryBuilder(TypeId index_type, TypeId widest) : index_type_(index_type), widest_(widest) {
    // For example, Int16 keys with Int8 as the widest type are refused, since widening could never
    // reach a wider range.
    if (max_key(widest) < max_key(index_type)) throw InternalError("dictionary builder's widest key type is narrower");
}

void DictionaryBuilder::widen() {
    // Int8 keys are held in 16 bits already; only a move to Int32 changes the storage.
    if (widest_ == TypeId::Int32) {
        wide_.reserve(narrow_.capacity());
        // Copies the keys handed out so far into 32-bit storage. A builder (Int8, Int32) does this
        // when its 128th distinct value needs key 128.
        wide_.assign(narrow_.begin(), narrow_.end());
        narrow_ = {};
    }
    index_type_ = widest_;
}

void DictionaryBuilder::append(std::string_view value) {
    std::int32_t key = 0;
    last_key_ = -1;
    if (auto it = lookup_.find(value); it != lookup_.end()) {
        key = it->second;
        last_key_ = key;
    } else {
        const auto next = static_cast<std::int64_t>(order_.size());
        // Widens only when the widest type can hold the new key; otherwise the next check records
        // the overflow.
        if (next > max_key(index_type_) && next <= max_key(widest_)) widen();
        if (next > max_key(index_type_)) {
            overflow_ = true;
        } else {
            key = static_cast<std::int32_t>(next);
            auto [pos, _] = lookup_.emplace(std::string(value), key);
            order_.push_back(pos->first);
            last_key_ = key;
        }
    }
    // An overflowing value still takes a key slot (0), so length() keeps counting rows.
    push_key(key);
    validity_.append(true);
}

void DictionaryBuilder::append_null() {
    push_key(0);
    validity_.append(false);
    ++null_count_;
}

Result<ArrayPtr> DictionaryBuilder::finish() {
    if (overflow_) {
        return fail("more than " + std::to_string(max_distinct()) + " distinct values for a dictionary with " +
                    name_of(widest_) + " keys");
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
    a->length = static_cast<std::int64_t>(length());
    a->null_count = null_count_;
    Buffer validity = validity_.finish();
    // The validity bits are always finished, which also resets them, but they are attached only
    // when there are nulls.
    if (null_count_ > 0) a->validity = std::move(validity);
    if (index_type_ == TypeId::Int8) {
        std::vector<std::int8_t> k(narrow_.begin(), narrow_.end());
        a->values = Buffer::from_vector(std::move(k));
    } else if (index_type_ == TypeId::Int16) {
        a->values = Buffer::from_vector(std::move(narrow_));
    } else {
        a->values = Buffer::from_vector(std::move(wide_));
    }
    a->dictionary = std::move(*dict);
    narrow_.clear();
    wide_.clear();
    return ArrayPtr(std::move(a));
}

}  // namespace tovrin::arrow
