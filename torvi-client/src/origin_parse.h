#pragma once
// The origin check on a text whose surrounding white space is already gone.
// Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "torvi_client/client_error.h"

namespace torvi_client::enrollment {

std::expected<std::string, ClientError> validate_trimmed_origin(std::string_view text);

}  // namespace torvi_client::enrollment
