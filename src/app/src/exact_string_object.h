#pragma once
// Reads a JSON text that must be one object holding exactly the given keys,
// each once and each a string: the form of `connection.json` and of the
// device credential file. Pure; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "torvi/json/parse.h"

namespace torvi {

// The values in the order of `keys`, or nullopt for any other text.
template <std::size_t N>
std::optional<std::array<std::string, N>> read_exact_string_object(
    std::string_view text, const std::array<std::string_view, N>& keys) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    const json::Value::Object* object = value->object();
    if (object == nullptr || object->size() != N) return std::nullopt;
    std::array<std::string, N> values;
    std::array<bool, N> seen{};
    for (const json::Member& member : *object) {
        std::size_t index = 0;
        while (index < N && keys[index] != member.key) ++index;
        // An undeclared key, or a declared one given twice.
        if (index == N || seen[index]) return std::nullopt;
        const std::string* string = member.value.string();
        if (string == nullptr) return std::nullopt;
        seen[index] = true;
        values[index] = *string;
    }
    return values;
}

}  // namespace torvi
