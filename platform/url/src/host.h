// Host parsing of the URL standard: IPv6 and IPv4 addresses, domains through
// UTS #46, and the opaque hosts of non-special schemes. Pure functions (the
// shared UTS #46 instance is immutable): any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvi::platform::url_detail {

// The serialised host, or nullopt on failure. `opaque` is true for schemes
// that are not special.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace torvi::platform::url_detail
