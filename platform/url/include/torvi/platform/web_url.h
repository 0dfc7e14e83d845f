// A URL read by the WHATWG URL Standard's basic parser without a base URL,
// and its standard serialisation. International host names go through
// UTS #46 as the standard prescribes. Input that is not valid UTF-8 is
// refused. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::platform {

struct WebUrl {
    std::string scheme;    // lower case, without the ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // The serialised host: a domain in ASCII, an IPv4 address, an IPv6
    // address between "[" and "]", an opaque host, or empty; nullopt when the
    // URL has no host at all.
    std::optional<std::string> host;
    // Absent when none was given or it was the scheme's default port.
    std::optional<std::uint16_t> port;
    // Either an opaque path (a URL such as "mailto:x") or path segments.
    std::optional<std::string> opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    // Whether the scheme is one of the standard's special schemes (ftp, file,
    // http, https, ws, wss).
    bool special() const;

    // The standard serialisation (the "href").
    std::string serialize() const;

    bool operator==(const WebUrl&) const = default;
};

// Parses an absolute URL; nullopt when the standard's parser fails.
std::optional<WebUrl> parse_web_url(std::string_view input);

// Replaces each "%" followed by two hexadecimal digits by that byte; any other "%" stays. The
// result may be any bytes, valid UTF-8 or not.
std::string percent_decode(std::string_view text);

}  // namespace torvi::platform
