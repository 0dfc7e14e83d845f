#pragma once
// Reading the coordinator's JSON rows: a member of a row, and whether a value
// or a row's member is a given text. Any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvi_connectors::detail {

// The member of an object row, null when the row is no object or lacks it.
inline const nlohmann::json& member(const nlohmann::json& row, std::string_view name) {
    static const nlohmann::json null;
    if (!row.is_object()) return null;
    auto found = row.find(name);
    return found == row.end() ? null : *found;
}

inline bool text_is(const nlohmann::json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

inline bool text_match(const nlohmann::json& row, std::string_view name, std::string_view text) {
    const nlohmann::json& value = member(row, name);
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace torvi_connectors::detail
