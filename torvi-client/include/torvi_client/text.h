#pragma once
// The check of user text in the workspace client: not blank, at most a given
// number of UTF-8 bytes, and no control character but tab and line feed
// (carriage return is refused). The text is not changed. Pure; any thread.

#include <cstddef>
#include <expected>
#include <string_view>

#include "torvi_client/client_error.h"

namespace torvi_client {

std::expected<void, ClientError> text(std::string_view value, std::size_t max_bytes);

}  // namespace torvi_client
