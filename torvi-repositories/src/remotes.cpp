/*
 * Turns configured remotes into names and addresses fit to store and show, with credentials taken
 * out. Each address goes through sanitize_remote, which checks length and characters first and
 * then chooses by form: URL, local path or short host form. Whatever fits none of them becomes a
 * fixed placeholder, so a remote is still listed when its name or address cannot be shown.
 */
#include "torvi_repositories/remotes.h"

#include <algorithm>
#include <array>

#include "torvi/platform/web_url.h"
#include "torvi/unicode/utf8.h"

namespace torvi_repositories {
namespace {

constexpr std::size_t max_remote_bytes = 4096;
constexpr std::size_t max_name_bytes = 128;
constexpr std::array<std::string_view, 7> url_schemes = {"https", "http", "ssh", "git",
                                                         "ftp",   "ftps", "file"};

// False also for text that is not UTF-8, which is never stored either.
template <typename Predicate>
bool no_code_point(std::string_view text, Predicate refused) {
    // decode_next moves position on past each code point, which is what ends the loop. Empty text
    // passes, so callers test for emptiness themselves.
    std::size_t position = 0;
    while (position < text.size()) {
        auto c = torvi::unicode::decode_next(text, position);
        if (!c || refused(*c)) return false;
    }
    return true;
}

bool host_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.';
}

std::string sanitize_url(std::string_view text) {
    auto url = torvi::platform::parse_web_url(text);
    // An unlisted scheme is redacted whole. For the others, user name, password, query and
    // fragment are removed, since each of them can carry a token.
    if (!url || std::ranges::find(url_schemes, url->scheme) == url_schemes.end())
        return std::string(redacted_remote);
    url->username.clear();
    url->password.clear();
    url->query.reset();
    url->fragment.reset();
    return url->serialize();
}

// "user@host:path" keeps "host:path".
std::string sanitize_short_form(std::string_view address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return std::string(redacted_remote);
    const std::string_view left = address.substr(0, colon);
    const std::string_view right = address.substr(colon + 1);
    // The last at sign is used so that no part of a user name stays in the host: "a@b@host:p"
    // gives "host".
    const std::size_t at_sign = left.rfind('@');
    const std::string_view host =
        at_sign == std::string_view::npos ? left : left.substr(at_sign + 1);
    // A second colon, as in "name::address", is git's transport helper form and not a host with a
    // path. An at sign on the right is refused because it may mean that credentials stand after
    // the first colon.
    const bool acceptable =
        !right.empty() && !host.empty() && !right.starts_with(':') &&
        std::ranges::all_of(host, host_byte) && right.find('@') == std::string_view::npos &&
        no_code_point(right, [](char32_t c) { return torvi::unicode::is_white_space(c); });
    if (!acceptable) return std::string(redacted_remote);
    return std::string(host) + ":" + std::string(right);
}

}  // namespace

std::string sanitize_remote(std::string_view url) {
    if (url.empty() || url.size() > max_remote_bytes) return std::string(redacted_remote);
    if (!no_code_point(url, [](char32_t c) { return torvi::unicode::is_control(c); }))
        return std::string(redacted_remote);
    // The order matters: a URL must be caught here, or its scheme would pass for a host in the
    // short form.
    if (url.find("://") != std::string_view::npos) return sanitize_url(url);

    // Everything from the first "?" or "#" is dropped, so "./repo?x" becomes "./repo"; text that
    // starts with either leaves nothing and is redacted.
    const std::string_view local = url.substr(0, url.find_first_of("?#"));
    if (local.empty()) return std::string(redacted_remote);
    if (local.starts_with('/') || local.starts_with("./") || local.starts_with("../"))
        return std::string(local);
    return sanitize_short_form(local);
}

std::string display_remote_name(std::string_view name) {
    const bool kept = !name.empty() && name.size() <= max_name_bytes &&
                      std::ranges::all_of(name, [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
                                 c == '_';
                      });
    return kept ? std::string(name) : std::string(redacted_name);
}

std::vector<Remote> remotes_from_config(const std::vector<ConfigEntry>& entries) {
    std::vector<Remote> remotes;
    remotes.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        std::string_view name;
        // Eleven is seven bytes of "remote." plus four of ".url": "remote.origin.url" has 17, so
        // six bytes, "origin", remain. Any other key leaves the name empty, which
        // display_remote_name turns into the placeholder.
        if (key.size() >= 11 && key.starts_with("remote.") && key.ends_with(".url"))
            name = std::string_view(key).substr(7, key.size() - 11);
        remotes.push_back(Remote{.name = display_remote_name(name), .url = sanitize_remote(value)});
    }
    return remotes;
}

}  // namespace torvi_repositories
