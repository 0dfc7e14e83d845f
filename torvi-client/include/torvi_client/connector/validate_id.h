#pragma once
// The check of an identifier that a connector call puts into its path or query. Pure; any
// thread.

#include <expected>
#include <string_view>

#include "torvi_client/connector/command_failure.h"

namespace torvi_client::connector {

// Nothing when the text is a UUID in any accepted spelling, else `Rejected`.
std::expected<void, CommandFailure> validate_id(std::string_view text);

// A key of 1 to 128 bytes, each visible ASCII (33 to 126).
bool valid_key(std::string_view key);

}  // namespace torvi_client::connector
