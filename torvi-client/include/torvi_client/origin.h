#pragma once
// The check of a workspace service origin typed by the user or read from a
// link or a credential: HTTPS anywhere, plain HTTP on loopback only, nothing
// but a scheme, a host and a port. Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "torvi_client/client_error.h"

namespace torvi_client::enrollment {

// The normalised origin ("https://host" or "http://host:port", lower-case
// host, international names in ASCII, no default port, no trailing slash).
std::expected<std::string, ClientError> validate_origin(std::string_view text);

}  // namespace torvi_client::enrollment
