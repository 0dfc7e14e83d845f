// A parsed JSON value as the strict reader sees it: object members in input
// order with duplicates kept, and the three number classes apart (negative
// integers, non-negative integers, numbers written with a fraction or an
// exponent or beyond 64 bits, kept as their lexeme).
// Plain data: any thread, no sharing of mutable state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, Float, std::string, Array,
                 Object>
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

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
    const std::string* string() const { return std::get_if<std::string>(&data); }
    const Array* array() const { return std::get_if<Array>(&data); }
    const Object* object() const { return std::get_if<Object>(&data); }

    // "null", "boolean", "integer", "number", "string", "array" or "object":
    // the words read failures use, since values themselves are never echoed.
    std::string_view type_name() const;

    bool operator==(const Value& other) const;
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
inline Value::Value(Float f) : data(std::move(f)) {}
inline Value::Value(std::string s) : data(std::move(s)) {}
inline Value::Value(const char* s) : data(std::string(s)) {}
inline Value::Value(Array a) : data(std::move(a)) {}
inline Value::Value(Object o) : data(std::move(o)) {}

}  // namespace torvi::json
