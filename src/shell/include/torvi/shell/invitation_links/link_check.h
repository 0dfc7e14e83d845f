#pragma once
// The check of one opened invitation link: "torvi://join?server=ORIGIN#invite=CODE", with a
// canonical HTTPS service origin and an invitation code. The check names the first rule that
// refused the link, so tests can see it; the user sees one notice whatever the rule. Pure: any
// thread.

#include <expected>
#include <string>
#include <string_view>

namespace torvi::shell::invitation_links {

// The rules in the order they are tested.
enum class LinkRule {
    length,       // at most 2,048 bytes
    control,      // no character of general category Cc
    parse,        // a URL by the URL Standard
    scheme,       // "torvi"
    host,         // exactly "join"
    credentials,  // no user name, password or port
    path,         // empty or "/"
    query,        // exactly one form pair, named "server"
    server,       // a canonical https origin, written exactly as its canonical form
    code,         // the fragment "invite=" and an invitation code
};

inline constexpr std::size_t kLinkByteLimit = 2048;

// What a link that passes every rule carries.
struct LinkInvitation {
    std::string server_url;
    std::string code;
};

std::expected<LinkInvitation, LinkRule> check_link(std::string_view text);

}  // namespace torvi::shell::invitation_links
