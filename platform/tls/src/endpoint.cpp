/*
 * Turns URL text into the pieces a client dials and sends, and tells whether a host names the
 * local machine. A rule that fails ends the parse with no endpoint. The result holds its own
 * strings, since the parsed view only refers to the caller's text.
 */
#include "torvi/platform/detail/endpoint.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace torvi::platform::detail {

std::optional<Endpoint> parse_endpoint(std::string_view url, std::string_view secure_scheme,
                                       std::string_view plain_scheme) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& view = *parsed;
    Endpoint endpoint;
    const std::string scheme = view.scheme();
    if (scheme == secure_scheme) {
        endpoint.secure = true;
    } else if (scheme != plain_scheme) {
        return std::nullopt;
    }
    if (!view.has_authority() || view.has_userinfo() || view.has_fragment()) return std::nullopt;
    std::string host(view.encoded_host_address());
    // The host is taken still encoded, so an escape such as %41 is refused instead of being
    // decoded.
    if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
    const bool ipv6 = view.host_type() == boost::urls::host_type::ipv6;
    const std::string default_port = endpoint.secure ? "443" : "80";
    endpoint.port = view.has_port() && !view.port().empty() ? std::string(view.port()) : default_port;
    endpoint.host = host;
    endpoint.host_header = ipv6 ? "[" + host + "]" : host;
    // With the secure scheme, [::1]:8443 keeps its port in the header, while [::1]:443 becomes
    // just [::1].
    if (endpoint.port != default_port) endpoint.host_header += ":" + endpoint.port;
    endpoint.target = std::string(view.encoded_path());
    if (endpoint.target.empty()) endpoint.target = "/";
    // A query without a path, such as ?x=1, becomes /?x=1.
    if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
    return endpoint;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace torvi::platform::detail
