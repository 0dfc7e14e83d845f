#pragma once
// Every sentence that the workspace client shows the user, in one table so
// that tests can compare each exactly. Constants; any thread.

#include <string_view>

namespace torvi_client::sentences {

// Profile and origin checks.
inline constexpr std::string_view invalid_service_url = "Enter a valid workspace service URL.";
inline constexpr std::string_view origin_not_allowed =
    "Use an HTTPS service origin, or HTTP on loopback, without a path, credentials, query, or "
    "fragment.";
inline constexpr std::string_view identity_not_uuids =
    "Credential identity must contain valid UUIDs.";
inline constexpr std::string_view credential_invalid = "The device credential is invalid.";
inline constexpr std::string_view text_unsupported =
    "Text is empty, too long, or contains unsupported control characters.";

}  // namespace torvi_client::sentences
