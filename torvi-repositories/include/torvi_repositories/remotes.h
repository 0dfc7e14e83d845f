// Sanitising of remote names and URLs, so that credentials and odd text never
// reach the records: what cannot be accepted becomes a fixed redaction text.
// Pure: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "torvi_repositories/git.h"
#include "torvi_repositories/repository.h"

namespace torvi_repositories {

inline constexpr std::string_view redacted_remote = "[redacted remote]";
inline constexpr std::string_view redacted_name = "[redacted]";

// A URL with only scheme, host, port and path; a local path without query or
// fragment; a short "host:path" address without its user part; or
// "[redacted remote]".
std::string sanitize_remote(std::string_view url);

// The name unchanged when it is 1 to 128 bytes of ASCII letters, digits, "-",
// ".", "/" and "_"; otherwise "[redacted]".
std::string display_remote_name(std::string_view name);

// One remote per "remote.NAME.url" entry, in order, both parts sanitised.
std::vector<Remote> remotes_from_config(const std::vector<ConfigEntry>& entries);

}  // namespace torvi_repositories
