// The release identifier rule: any accepted UUID text to its canonical text.
// Pure: any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace torvi_tasks::releases {

// The canonical identifier text, or the code "invalid_release_uuid".
std::expected<std::string, std::string_view> id(std::string_view text);

}  // namespace torvi_tasks::releases
