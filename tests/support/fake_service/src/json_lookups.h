#pragma once
// Lookups in the JSON the fake is sent and seeded with, lenient about its shape: a value of
// the wrong type or a missing one reads as nothing. Internal.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace torvi::testing {

// A text member of an object; empty when absent, of another type, or when `object` is no
// object.
inline std::string text_of(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return {};
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An integer member of an object; none when absent, of another type, or when `object` is no
// object.
inline std::optional<std::int64_t> optional_integer(const nlohmann::json& object,
                                                    const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

// The object row of `rows` whose "id" is `id`, or null.
inline nlohmann::json* row_with_id(nlohmann::json& rows, const std::string& id) {
    for (nlohmann::json& row : rows)
        if (row.is_object() && row.value("id", nlohmann::json(nullptr)) == id) return &row;
    return nullptr;
}

}  // namespace torvi::testing
