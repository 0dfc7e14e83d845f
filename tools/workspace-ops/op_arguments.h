#pragma once
// Readers of an op line's members, shared by the ops: none when the member is missing or of
// another type; the failure an op gives for such a line; and a coordinator's JSON answer as
// the op's outcome.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "registry.h"
#include "torvi/json/write.h"
#include "torvi_client/client_error.h"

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

// An optional text member: none when missing or null, false when of another type.
inline bool optional_text(const nlohmann::json& arguments, const char* name,
                          std::optional<std::string>& text) {
    auto found = arguments.find(name);
    if (found == arguments.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    text = found->get<std::string>();
    return true;
}

inline std::unexpected<std::string> bad_arguments() {
    return std::unexpected(std::string(kBadArguments));
}

inline Outcome answer(const std::expected<nlohmann::json, torvi_client::ClientError>& result) {
    if (!result) return std::unexpected(result.error().sentence());
    return json::dump(*result);
}

}  // namespace torvi::workspace_ops
