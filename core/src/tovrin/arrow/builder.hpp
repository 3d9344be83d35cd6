// Append-only builders for the arrays the engine writes. Each finishes into an ArrayData by moving
// its vectors into buffers, so nothing is copied on the way out.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

#include "tovrin/arrow/array.hpp"
#include "tovrin/error.hpp"

namespace tovrin::arrow {

// A bit-packed validity (or boolean) vector.
class BitBuilder {
public:
    void reserve(std::size_t n) { bytes_.reserve((n + 7) / 8); }
    void append(bool bit) {
        if ((length_ & 7) == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<std::uint8_t>(1u << (length_ & 7));
        ++length_;
    }
    [[nodiscard]] std::size_t length() const { return length_; }
    Buffer finish() {
        length_ = 0;
        return Buffer::from_vector(std::move(bytes_));
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t length_ = 0;
};

// Fixed-width values with optional nulls.
template <class T>
class PrimitiveBuilder {
public:
    explicit PrimitiveBuilder(TypeId id) : id_(id) {}
    void reserve(std::size_t n) {
        values_.reserve(n);
        validity_.reserve(n);
    }
    void append(T v) {
        values_.push_back(v);
        validity_.append(true);
    }
    void append_null() {
        values_.push_back(T{});
        validity_.append(false);
        ++null_count_;
    }
    [[nodiscard]] std::size_t length() const { return values_.size(); }

    ArrayPtr finish() {
        auto a = std::make_shared<ArrayData>();
        a->type = DataType::of(id_);
        a->length = static_cast<std::int64_t>(values_.size());
        a->null_count = null_count_;
        Buffer validity = validity_.finish();
        if (null_count_ > 0) a->validity = std::move(validity);
        a->values = Buffer::from_vector(std::move(values_));
        null_count_ = 0;
        return a;
    }

private:
    TypeId id_;
    std::vector<T> values_;
    BitBuilder validity_;
    std::int64_t null_count_ = 0;
};

class BooleanBuilder {
public:
    void reserve(std::size_t n) { bits_.reserve(n); }
    void append(bool v) { bits_.append(v); }
    [[nodiscard]] std::size_t length() const { return bits_.length(); }
    ArrayPtr finish() {
        auto a = std::make_shared<ArrayData>();
        a->type = DataType::of(TypeId::Boolean);
        a->length = static_cast<std::int64_t>(bits_.length());
        a->values = bits_.finish();
        return a;
    }

private:
    BitBuilder bits_;
};

// Utf8 strings without nulls. Offsets are 32-bit, so a column holds at most 2 GiB of text;
// the builder refuses more instead of wrapping an offset.
class Utf8Builder {
public:
    Utf8Builder() { offsets_.push_back(0); }
    void reserve(std::size_t n, std::size_t bytes) {
        offsets_.reserve(n + 1);
        bytes_.reserve(bytes);
    }
    void append(std::string_view s) {
        if (overflow_ || bytes_.size() + s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            overflow_ = true;
            return;
        }
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        offsets_.push_back(static_cast<std::int32_t>(bytes_.size()));
    }
    Result<ArrayPtr> finish();

private:
    std::vector<std::int32_t> offsets_;
    std::vector<char> bytes_;
    bool overflow_ = false;
};

// Dictionary-encoded Utf8 with signed integer keys (Int8, Int16 or Int32), values in order of first
// appearance. A builder may start narrow and be allowed a wider key type: the keys are widened once,
// when the first value needs a key beyond the narrow range, so the common small dictionary keeps its
// small keys. A value that would need a key beyond the widest range is never wrapped: the builder
// remembers the overflow and finish() reports it.
class DictionaryBuilder {
public:
    DictionaryBuilder(TypeId index_type, TypeId widest);
    explicit DictionaryBuilder(TypeId index_type) : DictionaryBuilder(index_type, index_type) {}
    void reserve(std::size_t n) {
        if (index_type_ == TypeId::Int32) {
            wide_.reserve(n);
        } else {
            narrow_.reserve(n);
        }
        validity_.reserve(n);
    }
    void append(std::string_view value);
    void append_null();
    // Repeats a key that append() handed out; -1 from last_key() means the last append overflowed.
    void append_key(std::int32_t key) {
        push_key(key);
        validity_.append(true);
    }
    [[nodiscard]] std::int32_t last_key() const { return last_key_; }
    [[nodiscard]] std::size_t length() const { return index_type_ == TypeId::Int32 ? wide_.size() : narrow_.size(); }
    [[nodiscard]] std::size_t distinct() const { return order_.size(); }
    // The most distinct values the widest key type can index.
    [[nodiscard]] std::size_t max_distinct() const { return static_cast<std::size_t>(max_key(widest_)) + 1; }
    // The key type the keys have now (and the finished array will have).
    [[nodiscard]] TypeId index_type() const { return index_type_; }
    [[nodiscard]] TypeId widest_index_type() const { return widest_; }
    Result<ArrayPtr> finish();

    static std::int64_t max_key(TypeId index_type);

private:
    void push_key(std::int32_t key) {
        if (index_type_ == TypeId::Int32) {
            wide_.push_back(key);
        } else {
            narrow_.push_back(static_cast<std::int16_t>(key));
        }
    }
    void widen();

    TypeId index_type_;
    TypeId widest_;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> lookup_;
    std::vector<std::string_view> order_;  // views into lookup_'s keys (node-based, stable)
    std::vector<std::int16_t> narrow_;     // Int8 and Int16 keys; narrowed for Int8 at finish
    std::vector<std::int32_t> wide_;       // Int32 keys
    BitBuilder validity_;
    std::int64_t null_count_ = 0;
    bool overflow_ = false;
    std::int32_t last_key_ = -1;
};

}  // namespace tovrin::arrow
