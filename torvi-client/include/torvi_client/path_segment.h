#pragma once
// One identifier or word made safe to stand as a path segment of a request
// URL: every byte outside the unreserved characters (letters, digits, "-",
// ".", "_", "~") is percent-encoded, so a braced or URN identifier cannot
// bring "{", "}", ":" or "/" into a request target. Pure; any thread.

#include <string>
#include <string_view>

namespace torvi_client {

std::string path_segment(std::string_view text);

}  // namespace torvi_client
