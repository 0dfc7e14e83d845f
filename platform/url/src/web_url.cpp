/*
 * Parses an absolute URL into a WebUrl and writes one back as text. `parse_web_url` refuses bad
 * UTF-8, cleans the text and hands it to a Parser, which goes from left to right: scheme, then
 * authority, file host or opaque path, then query and fragment. The steps share the position `at_`
 * and each goes on where the one before stopped, so their order matters. `special_`, set by the
 * scheme step, decides whether "\" counts as a slash, how hosts are parsed and which query set
 * applies.
 */
#include "torvi/platform/web_url.h"

#include <algorithm>
#include <array>

#include "host.h"
#include "percent_encoding.h"
#include "torvi/unicode/utf8.h"

namespace torvi::platform {
namespace {

using url_detail::append_encoded;
using url_detail::encoded;
using url_detail::EncodeSet;

struct SpecialScheme {
    std::string_view name;
    // Empty for "file"; an empty optional equals no number when `port` compares it.
    std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> special_schemes = {{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80},
    {"https", 443}, {"ws", 80}, {"wss", 443},
}};

// Compares exactly, so the scheme must already be in lower case, as `Parser::scheme` stores it.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const SpecialScheme& special : special_schemes)
        if (special.name == scheme) return &special;
    return nullptr;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only: independent of the locale, and the bytes of longer UTF-8 sequences stay untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Encoding leaves "%" alone, so an escaped dot arrives here as it was written, in either case.
bool single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) {
    return windows_drive_letter(s) && s[1] == ':';
}

// Good for one run, which moves `url_` out. It holds only a view, so the text must outlive it.
class Parser {
public:
    explicit Parser(std::string_view input) : input_(input) {}

    std::optional<WebUrl> run() {
        if (!scheme()) return std::nullopt;
        if (url_.scheme == "file") {
            if (!file()) return std::nullopt;
        } else if (url_.special()) {
            while (!at_end() && slash(peek())) ++at_;
            if (!authority()) return std::nullopt;
            path_start();
        } else if (!at_end() && peek() == '/') {
            // Two slashes begin an authority; with one, as in "a:/x/y", `host` stays unset and the
            // path is "x", "y".
            if (input_.substr(at_).starts_with("//")) {
                at_ += 2;
                if (!authority()) return std::nullopt;
            }
            path_start();
        } else {
            opaque_path();
        }
        query_and_fragment();
        return std::move(url_);
    }

private:
    bool at_end() const { return at_ >= input_.size(); }
    char peek() const { return input_[at_]; }
    bool slash(char c) const { return c == '/' || (special_ && c == '\\'); }

    bool scheme() {
        if (input_.empty() || !ascii_alpha(input_[0])) return false;
        std::size_t end = 1;
        while (end < input_.size() &&
               (ascii_alpha(input_[end]) || ascii_digit(input_[end]) || input_[end] == '+' ||
                input_[end] == '-' || input_[end] == '.'))
            ++end;
        // The scan must have stopped at a colon: "no scheme here" stops at the space and fails.
        if (end == input_.size() || input_[end] != ':') return false;
        for (std::size_t i = 0; i < end; ++i) url_.scheme += lower(input_[i]);
        at_ = end + 1;
        // Needs the complete scheme, and must come before the first call of `slash`.
        special_ = url_.special();
        return true;
    }

    // The authority runs to the first "/", "?" or "#" ("\" too when special);
    // credentials end at its last "@".
    bool authority() {
        std::size_t end = at_;
        while (end < input_.size() && !slash(input_[end]) && input_[end] != '?' &&
               input_[end] != '#')
            ++end;
        std::string_view section = input_.substr(at_, end - at_);
        at_ = end;
        // With "a@b@host" the last "@" splits, and the user name becomes "a%40b".
        const std::size_t at_sign = section.rfind('@');
        if (at_sign != std::string_view::npos) {
            credentials(section.substr(0, at_sign));
            section.remove_prefix(at_sign + 1);
            if (section.empty()) return false;
        }
        return host_and_port(section);
    }

    // Splits at the first colon only: "u:p:q" gives "u" and "p%3Aq". Without a colon `substr`
    // takes the whole text as the user name.
    void credentials(std::string_view text) {
        const std::size_t colon = text.find(':');
        url_.username = encoded(text.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos)
            url_.password = encoded(text.substr(colon + 1), EncodeSet::userinfo);
    }

    bool host_and_port(std::string_view section) {
        // Colons within brackets belong to an IPv6 address: in "[::1]:8080" the scan passes two of
        // them and stops at index 5.
        bool in_brackets = false;
        std::size_t colon = std::string_view::npos;
        for (std::size_t i = 0; i < section.size(); ++i) {
            if (section[i] == '[') in_brackets = true;
            if (section[i] == ']') in_brackets = false;
            if (section[i] == ':' && !in_brackets) {
                colon = i;
                break;
            }
        }
        const std::string_view host_text = section.substr(0, colon);
        if (colon != std::string_view::npos && host_text.empty()) return false;
        if (special_ && host_text.empty()) return false;
        // Only schemes that are not special get here. The host is set but empty, so `serialize`
        // still writes "//".
        if (host_text.empty()) {
            url_.host = "";
        } else {
            auto host = url_detail::parse_host(host_text, !special_);
            if (!host) return false;
            url_.host = std::move(*host);
        }
        if (colon == std::string_view::npos) return true;
        return port(section.substr(colon + 1));
    }

    bool port(std::string_view digits) {
        // A colon with nothing after it counts as no port.
        if (digits.empty()) return true;
        std::uint32_t value = 0;
        for (char c : digits) {
            if (!ascii_digit(c)) return false;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so `value` never passes 65535 * 10 + 9 and cannot
            // overflow; leading zeros do no harm, "00080" is 80.
            if (value > 65535) return false;
        }
        const SpecialScheme* special = find_special(url_.scheme);
        if (special != nullptr && special->default_port == value) return true;
        url_.port = static_cast<std::uint16_t>(value);
        return true;
    }

    bool file() {
        url_.host = "";
        if (!at_end() && slash(peek())) {
            ++at_;
            if (!at_end() && slash(peek())) {
                ++at_;
                std::size_t end = at_;
                while (end < input_.size() && !slash(input_[end]) && input_[end] != '?' &&
                       input_[end] != '#')
                    ++end;
                const std::string_view host_text = input_.substr(at_, end - at_);
                // A drive letter is not a host: it begins the path.
                if (windows_drive_letter(host_text)) {
                    path();
                    return true;
                }
                at_ = end;
                if (!host_text.empty()) {
                    auto host = url_detail::parse_host(host_text, false);
                    if (!host) return false;
                    // Compared after parsing, on the serialised host; "localhost" and no host thus
                    // give the same URL.
                    url_.host = *host == "localhost" ? "" : std::move(*host);
                }
                path_start();
                return true;
            }
        }
        path();
        return true;
    }

    void path_start() {
        if (special_) {
            if (!at_end() && slash(peek())) ++at_;
            path();
            return;
        }
        if (at_end()) return;
        if (peek() == '/') {
            ++at_;
            path();
        } else if (peek() != '?' && peek() != '#') {
            path();
        }
    }

    void shorten() {
        if (url_.scheme == "file" && url_.path.size() == 1 &&
            normalized_drive_letter(url_.path[0]))
            return;
        if (!url_.path.empty()) url_.path.pop_back();
    }

    // Gathers one encoded segment in `buffer` and settles it at each separator and at the end:
    // "a/b/../c" pushes "a" and "b", drops "b" and pushes "c". The caller has already taken the
    // leading slash.
    void path() {
        std::string buffer;
        while (true) {
            const bool end = at_end() || peek() == '?' || peek() == '#';
            const bool separator = !end && slash(peek());
            if (end || separator) {
                if (double_dot(buffer)) {
                    shorten();
                    // A dot segment at the end leaves an empty one, which keeps the closing slash:
                    // "/a/.." becomes "/" and "/a/b/.." becomes "/a/".
                    if (!separator) url_.path.emplace_back();
                } else if (single_dot(buffer)) {
                    if (!separator) url_.path.emplace_back();
                } else {
                    // The path set leaves "|" unencoded, so "C|" is still recognised here and
                    // stored as "C:".
                    if (url_.scheme == "file" && url_.path.empty() &&
                        windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url_.path.push_back(std::move(buffer));
                }
                // Needed after the move above, which leaves the string's content unspecified.
                buffer.clear();
                // `at_` stays on the "?" or "#", which `query_and_fragment` looks for.
                if (end) return;
                ++at_;
                continue;
            }
            append_encoded(buffer, static_cast<unsigned char>(peek()), EncodeSet::path);
            ++at_;
        }
    }

    void opaque_path() {
        std::string text;
        while (!at_end() && peek() != '?' && peek() != '#') {
            // No segments and no dot handling here: spaces and quotes stay, only controls and
            // bytes outside ASCII are encoded.
            append_encoded(text, static_cast<unsigned char>(peek()), EncodeSet::c0_control);
            ++at_;
        }
        url_.opaque_path = std::move(text);
    }

    void query_and_fragment() {
        if (!at_end() && peek() == '?') {
            ++at_;
            std::string query;
            const EncodeSet set = special_ ? EncodeSet::special_query : EncodeSet::query;
            while (!at_end() && peek() != '#') {
                append_encoded(query, static_cast<unsigned char>(peek()), set);
                ++at_;
            }
            // Set even when empty, so a lone "?" survives `serialize`.
            url_.query = std::move(query);
        }
        if (!at_end() && peek() == '#') {
            ++at_;
            url_.fragment = encoded(input_.substr(at_), EncodeSet::fragment);
            at_ = input_.size();
        }
    }

    std::string_view input_;
    std::size_t at_ = 0;
    bool special_ = false;
    WebUrl url_;
};

// Leading and trailing C0 controls and spaces go; tabs and line breaks
// anywhere are dropped.
std::string cleaned(std::string_view input) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be trimmed
    // too.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

bool WebUrl::special() const { return find_special(scheme) != nullptr; }

std::string WebUrl::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (opaque_path) {
        out += *opaque_path;
    } else {
        // Without a host, a path that starts with an empty segment would begin with "//" and read
        // back as an authority; "", "x" is written "/.//x" instead.
        if (!host && path.size() > 1 && path[0].empty()) out += "/.";
        for (const std::string& segment : path) out += "/" + segment;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<WebUrl> parse_web_url(std::string_view input) {
    if (!torvi::unicode::is_valid_utf8(input)) return std::nullopt;
    // Must be a named string that lives until `run` returns, since the parser only views it.
    const std::string text = cleaned(input);
    return Parser(text).run();
}

}  // namespace torvi::platform
