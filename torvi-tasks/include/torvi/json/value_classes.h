// The classes of value that the checks of service replies test, on a reply
// as parsed into an in-memory nlohmann value: a member read by key, UUID text,
// integers of each sign, hash text, Git object ids, non-empty text and a
// count of characters. Each test looks at the JSON type first, so that 3.0,
// "3" and 9223372036854775808 are never integers and null is never text.
// Comparisons of whole values go through strict_equal.
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvi/json/integer.h"

namespace torvi::json {

// The member `key` of `value`; null when it is absent or `value` is no object.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);

// The string's bytes, or null for any other type.
const std::string* text_of(const nlohmann::json& value);

// A string with exactly these bytes.
bool text_equals(const nlohmann::json& value, std::string_view text);

// A string of at least one byte.
bool is_non_empty_text(const nlohmann::json& value);

// A string in one of the four UUID forms of torvi::uuid::parse, either case;
// it is tested as written, never rewritten.
bool is_uuid_text(const nlohmann::json& value);

// An integer (see as_integer) of at least 0, or of at least 1.
std::optional<std::int64_t> as_non_negative(const nlohmann::json& value);
std::optional<std::int64_t> as_positive(const nlohmann::json& value);

// A string of exactly 64 ASCII hexadecimal digits of either case.
bool is_hash_text(const nlohmann::json& value);

// A string of 40 or 64 lower-case hexadecimal digits (a Git object id).
bool is_object_id(const nlohmann::json& value);

// The number of Unicode scalar values of a string; none for another type or
// text that is not UTF-8.
std::optional<std::size_t> character_count(const nlohmann::json& value);

}  // namespace torvi::json
