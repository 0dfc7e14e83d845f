#pragma once
// The host rules of the WHATWG URL standard that an RFC 3986 parser lacks:
// percent-decoding, UTS #46 mapping of international names to ASCII, the
// forbidden code points, and the IPv4 number forms ("127.1", "0x7f.0.0.1").
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace torvi_client::detail {

// The serialised host of a reg-name host as the URL standard parses it (an
// ASCII domain or a dotted IPv4 address), or nullopt when the host is invalid.
std::optional<std::string> whatwg_host(std::string_view percent_encoded_name);

}  // namespace torvi_client::detail
