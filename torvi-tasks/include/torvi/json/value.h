// A parsed JSON value as the strict reader sees it: object members in input
// order with duplicates kept, and the three number classes apart (negative
// integers, non-negative integers, numbers written with a fraction or an
// exponent or beyond 64 bits, kept as their lexeme).
// A node is 16 bytes: null, booleans and integers are held in place; text,
// lexemes, arrays and objects each through one pointer, since a tree of many
// small values is mostly nodes. A moved-from value is null.
// Plain data: any thread, no sharing of mutable state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "torvi/json/boxed.h"

namespace torvi::json {

struct Member;

// A number that is not a 64-bit integer, held as written.
struct Float {
    std::string lexeme;
    bool operator==(const Float&) const = default;
};

struct Value {
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    // Invariant: std::int64_t holds only negative integers, so that one integer
    // has one representation.
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, Boxed<Float>,
                 Boxed<std::string>, Boxed<Array>, Boxed<Object>>
        data;

    // Defined below, once Member is complete.
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    Value(std::int64_t i);
    Value(std::uint64_t u);
    Value(int i);
    Value(Float f);
    Value(std::string s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    const Float* number() const { return unboxed<Float>(); }
    const std::string* string() const { return unboxed<std::string>(); }
    std::string* string() { return unboxed<std::string>(); }
    const Array* array() const { return unboxed<Array>(); }
    Array* array() { return unboxed<Array>(); }
    const Object* object() const { return unboxed<Object>(); }
    Object* object() { return unboxed<Object>(); }

    // Calls `visitor` with what the value holds: std::nullptr_t, bool,
    // std::int64_t, std::uint64_t, Float, std::string, Array or Object.
    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return std::visit(
            [&](const auto& held) -> decltype(auto) {
                if constexpr (is_boxed_v<std::decay_t<decltype(held)>>) {
                    return visitor(held.get());
                } else {
                    return visitor(held);
                }
            },
            data);
    }

    // "null", "boolean", "integer", "number", "string", "array" or "object":
    // the words read failures use, since values themselves are never echoed.
    std::string_view type_name() const;

    bool operator==(const Value& other) const;

  private:
    template <class T>
    const T* unboxed() const {
        const auto* box = std::get_if<Boxed<T>>(&data);
        return box ? &box->get() : nullptr;
    }
    template <class T>
    T* unboxed() {
        auto* box = std::get_if<Boxed<T>>(&data);
        return box ? &box->get() : nullptr;
    }
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

inline Value::Value() : data(nullptr) {}
inline Value::Value(std::nullptr_t) : data(nullptr) {}
inline Value::Value(bool b) : data(b) {}
inline Value::Value(std::uint64_t u) : data(u) {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(Float f) : data(Boxed<Float>(std::move(f))) {}
inline Value::Value(std::string s) : data(Boxed<std::string>(std::move(s))) {}
inline Value::Value(const char* s) : Value(std::string(s)) {}
inline Value::Value(Array a) : data(Boxed<Array>(std::move(a))) {}
inline Value::Value(Object o) : data(Boxed<Object>(std::move(o))) {}
inline Value::Value(const Value& other) = default;
inline Value::Value(Value&& other) noexcept : data(std::move(other.data)) {
    other.data.emplace<std::nullptr_t>();
}
inline Value& Value::operator=(const Value& other) {
    // Copied first: `other` may live inside this value's own array or object.
    Value copy(other);
    data = std::move(copy.data);
    return *this;
}
inline Value& Value::operator=(Value&& other) noexcept {
    // Taken out first: `other` may live inside this value's own array or object.
    Value taken(std::move(other));
    data = std::move(taken.data);
    return *this;
}
inline Value::~Value() = default;

// The member `key` of an object as an in-memory reading would keep it: the last of repeated
// keys; null when it is absent or `value` is no object.
const Value* last_member(const Value& value, std::string_view key);

}  // namespace torvi::json
