/*
 * Reduces a service address typed by a user to its bare origin, or refuses it with a sentence. The
 * text is trimmed and parsed first, and each later check reads the parsed parts. The result is
 * rebuilt from scheme, host and port, so nothing else of the input reaches it.
 */
#include "torvi_client/origin.h"

#include "torvi/platform/web_url.h"
#include "torvi/unicode/utf8.h"
#include "torvi_client/sentences.h"

namespace torvi_client::enrollment {
namespace {

// Hosts as the URL standard serialises them: IPv4 in dotted decimal (also
// when written as "127.1" or "0x7f.0.0.1"), IPv6 compressed in brackets.
bool loopback(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::expected<std::string, ClientError> validate_origin(std::string_view text) {
    auto url = torvi::platform::parse_web_url(torvi::unicode::trim_white_space(text));
    if (!url) return std::unexpected(ClientError(sentences::invalid_service_url));

    const ClientError refused(sentences::origin_not_allowed);
    if (!url->host || url->host->empty()) return std::unexpected(refused);
    const bool https = url->scheme == "https";
    if (!https && !(url->scheme == "http" && loopback(*url->host))) return std::unexpected(refused);
    if (!url->username.empty() || !url->password.empty()) return std::unexpected(refused);
    if (url->query || url->fragment) return std::unexpected(refused);
    if (url->opaque_path || url->path.size() != 1 || !url->path.front().empty())
        return std::unexpected(refused);

    std::string origin = url->scheme + "://" + *url->host;
    if (url->port) origin += ":" + std::to_string(*url->port);
    return origin;
}

}  // namespace torvi_client::enrollment
