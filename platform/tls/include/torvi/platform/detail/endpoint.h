#pragma once
// Splits an absolute URL into what a client connects to and what it sends. Pure, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace torvi::platform::detail {

struct Endpoint {
    bool secure = false;
    std::string host;         // without brackets for IPv6
    std::string port;         // decimal, the scheme's default when the URL has none
    std::string target;       // path and query exactly as written ("/" when empty)
    std::string host_header;  // host, with brackets for IPv6, and ":port" when not the default
};

// `secure_scheme` (e.g. "https") and `plain_scheme` (e.g. "http") are the accepted schemes.
// None for anything else, for URLs with user information or a fragment, and for no host.
std::optional<Endpoint> parse_endpoint(std::string_view url, std::string_view secure_scheme,
                                       std::string_view plain_scheme);

// "localhost" exactly, an IPv4 address of 127.0.0.0/8, or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace torvi::platform::detail
