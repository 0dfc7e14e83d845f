/*
 * Decides whether a text is an invitation link and splits it into a server origin and a code.
 * check_link applies its rules in a fixed order and reports the first one broken. It accepts
 * scheme torvi, host join, a single server field in the query and a fragment that carries the
 * code.
 */
#include "torvi/shell/invitation_links/link_check.h"

#include <optional>
#include <vector>

#include "torvi/platform/web_url.h"
#include "torvi/unicode/utf8.h"
#include "torvi_client/enrollment_codes.h"
#include "torvi_client/origin.h"

namespace torvi::shell::invitation_links {

namespace {

constexpr std::string_view kFragmentStart = "invite=";

bool has_control(std::string_view text) {
    // There is no increment here because decode_next moves the position forward itself.
    for (std::size_t position = 0; position < text.size();) {
        const auto c = unicode::decode_next(text, position);
        // Text that is not UTF-8 is left to the URL parser, which refuses it.
        if (!c) return false;
        if (unicode::is_control(*c)) return true;
    }
    return false;
}

struct FormPair {
    std::string name;
    std::string value;
};

std::string form_decoded(std::string_view text) {
    std::string spaced(text);
    // Must come before percent-decoding: "a+b%2Bc" becomes "a b+c", while the other order would
    // also turn the encoded plus into a space.
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return platform::percent_decode(spaced);
}

// application/x-www-form-urlencoded: sequences split on "&", empty ones skipped, each split at
// its first "=", "+" read as a space, then percent-decoded.
std::vector<FormPair> form_pairs(std::string_view query) {
    std::vector<FormPair> pairs;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view sequence = query.substr(0, end);
        // The npos case needs its own branch: npos + 1 wraps to 0, and the same text would be read
        // again without end.
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        if (sequence.empty()) continue;
        const std::size_t equals = sequence.find('=');
        // Without "=", the whole sequence is the name and the value is empty.
        const std::string_view name = sequence.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : sequence.substr(equals + 1);
        pairs.push_back({form_decoded(name), form_decoded(value)});
    }
    return pairs;
}

}  // namespace

std::expected<LinkInvitation, LinkRule> check_link(std::string_view text) {
    // Counts bytes, and comes before any step that scans the text.
    if (text.size() > kLinkByteLimit) return std::unexpected(LinkRule::length);
    if (has_control(text)) return std::unexpected(LinkRule::control);
    const std::optional<platform::WebUrl> url = platform::parse_web_url(text);
    if (!url) return std::unexpected(LinkRule::parse);
    if (url->scheme != "torvi") return std::unexpected(LinkRule::scheme);
    if (url->host != "join") return std::unexpected(LinkRule::host);
    // A port is refused under the same rule, even when no user name or password is given.
    if (!url->username.empty() || !url->password.empty() || url->port)
        return std::unexpected(LinkRule::credentials);
    const bool root_path =
        !url->opaque_path && (url->path.empty() || (url->path.size() == 1 && url->path[0].empty()));
    if (!root_path) return std::unexpected(LinkRule::path);

    const std::vector<FormPair> pairs = form_pairs(url->query.value_or(""));
    // Exactly one pair may remain, so a repeated server field or any extra one is refused. A
    // missing query gives no pairs and fails here too.
    if (pairs.size() != 1 || pairs[0].name != "server") return std::unexpected(LinkRule::query);
    const std::string& server = pairs[0].value;
    // Only an origin already in canonical form: the link is what the owner shared.
    const auto origin = torvi_client::enrollment::validate_origin(server);
    if (!origin || !origin->starts_with("https://") || *origin != server)
        return std::unexpected(LinkRule::server);

    const std::string_view fragment = url->fragment ? std::string_view(*url->fragment) : "";
    // A missing fragment and a wrong prefix both count as a bad code. The rest of the fragment is
    // checked as it stands, without form decoding.
    if (!url->fragment || !fragment.starts_with(kFragmentStart))
        return std::unexpected(LinkRule::code);
    const std::string_view code = fragment.substr(kFragmentStart.size());
    if (!torvi_client::enrollment::is_invitation_code(code)) return std::unexpected(LinkRule::code);
    return LinkInvitation{*origin, std::string(code)};
}

}  // namespace torvi::shell::invitation_links
