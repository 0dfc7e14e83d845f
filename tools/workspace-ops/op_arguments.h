#pragma once
// Readers of an op line's members, shared by the ops: none when the member is missing or of
// another type; and the failure an op gives for such a line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "registry.h"

namespace torvi::workspace_ops {

inline std::optional<std::string> text(const nlohmann::json& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

inline std::optional<std::int64_t> integer(const nlohmann::json& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

inline std::unexpected<std::string> bad_arguments() {
    return std::unexpected(std::string(kBadArguments));
}

}  // namespace torvi::workspace_ops
