/*
 * Sorts nlohmann JSON values into the kinds of text and number that records need, treating a wrong
 * type as a plain no. text_of gives null for anything but a string, and the text checks test that
 * before they look inside; the number checks do the same with an empty as_integer.
 */
#include "torvi/json/value_classes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "torvi/unicode/utf8.h"
#include "torvi/uuid/uuid.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi::json {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Gives null for a missing key or a value that is no object, so lookups can be chained without a
// check at each step. The reference points into `value` or to the shared null, so `value` must
// outlive it.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json null_value;
    if (!value.is_object()) return null_value;
    const auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

const std::string* text_of(const nlohmann::json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool text_equals(const nlohmann::json& value, std::string_view text) {
    const auto* held = text_of(value);
    return held && *held == text;
}

bool is_non_empty_text(const nlohmann::json& value) {
    const auto* held = text_of(value);
    return held && !held->empty();
}

bool is_uuid_text(const nlohmann::json& value) {
    const auto* held = text_of(value);
    return held && uuid::is_uuid_text(*held);
}

std::optional<std::int64_t> as_non_negative(const nlohmann::json& value) {
    const auto number = as_integer(value);
    if (!number || *number < 0) return std::nullopt;
    return number;
}

std::optional<std::int64_t> as_positive(const nlohmann::json& value) {
    const auto number = as_integer(value);
    if (!number || *number < 1) return std::nullopt;
    return number;
}

// Takes hex digits of either case, where is_object_id wants lower case and also allows 40 digits.
bool is_hash_text(const nlohmann::json& value) {
    const auto* held = text_of(value);
    return held && held->size() == 64 && std::ranges::all_of(*held, is_hex_digit);
}

bool is_object_id(const nlohmann::json& value) {
    const auto* held = text_of(value);
    return held && torvi_tasks::reviews::valid_oid(*held);
}

std::optional<std::size_t> character_count(const nlohmann::json& value) {
    const auto* held = text_of(value);
    if (!held) return std::nullopt;
    return unicode::code_point_count(*held);
}

}  // namespace torvi::json
