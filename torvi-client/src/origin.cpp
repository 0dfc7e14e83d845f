#include "torvi_client/origin.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <vector>

#include "host_name.h"
#include "origin_parse.h"
#include "torvi/unicode/utf8.h"
#include "torvi_client/sentences.h"

namespace torvi_client::enrollment {
namespace {

namespace urls = boost::urls;

ClientError invalid_url() { return ClientError(sentences::invalid_service_url); }
ClientError not_allowed() { return ClientError(sentences::origin_not_allowed); }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return lower_ascii(a) == lower_ascii(b);
}

// A "." or ".." path segment, also percent-encoded, as the URL standard
// counts them.
bool single_dot(std::string_view segment) {
    return segment == "." || equals_ignoring_case(segment, "%2e");
}
bool double_dot(std::string_view segment) {
    return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
           equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
}

// The path as the URL standard serialises it for an http(s) URL: dot
// segments resolved, an empty path written as "/".
std::string standard_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string_view> segments;
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        if (double_dot(segments[i])) {
            if (!out.empty()) out.pop_back();
            if (last) out.push_back("");
        } else if (single_dot(segments[i])) {
            if (last) out.push_back("");
        } else {
            out.push_back(segments[i]);
        }
    }
    std::string text;
    for (auto segment : out) {
        text += '/';
        text += segment;
    }
    return text.empty() ? "/" : text;
}

// The port as written, or nullopt for none; a port that is not a number up
// to 65535 fails the parse.
std::expected<std::optional<unsigned>, ClientError> port_of(const urls::url_view& url) {
    if (!url.has_port() || url.port().empty()) return std::optional<unsigned>{};
    unsigned value = 0;
    for (char c : url.port()) {
        if (c < '0' || c > '9') return std::unexpected(invalid_url());
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::unexpected(invalid_url());
    }
    return std::optional<unsigned>{value};
}

// The URL standard's IPv6 serialisation: lower-case hexadecimal pieces, the
// first longest run of two or more zero pieces compressed, never a dotted
// IPv4 tail.
std::string ipv6_text(const urls::ipv6_address& address) {
    const auto bytes = address.to_bytes();
    unsigned pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        for (unsigned value = pieces[i]; value != 0 || piece.empty(); value >>= 4)
            piece.insert(piece.begin(), digits[value & 0xf]);
        text += piece;
        if (i != 7) text += ':';
    }
    return text + "]";
}

bool loopback(urls::host_type type, std::string_view host) {
    if (type == urls::host_type::ipv6) return host == "[::1]";
    if (host == "localhost") return true;
    // Hosts that end in a number were turned into dotted IPv4 addresses.
    return host.starts_with("127.") &&
           std::count(host.begin(), host.end(), '.') == 3 &&
           host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The URL standard takes non-ASCII text (an international host name, say);
// an RFC 3986 parser takes it once percent-encoded, and the host is decoded
// again before its UTS #46 mapping.
std::string encode_non_ascii(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

}  // namespace

std::expected<std::string, ClientError> validate_trimmed_origin(std::string_view text) {
    const std::string encoded = encode_non_ascii(text);
    auto parsed = urls::parse_uri(encoded);
    if (!parsed) return std::unexpected(invalid_url());
    const urls::url_view& url = *parsed;

    const std::string scheme = lower_ascii(url.scheme());
    const bool special = scheme == "https" || scheme == "http";
    std::string host;
    const urls::host_type type = url.host_type();
    if (special) {
        // The URL standard refuses an http(s) URL without a host outright.
        if (!url.has_authority()) return std::unexpected(not_allowed());
        // "host:12ab" reads as port 12 and path "ab" in RFC 3986, and as an
        // invalid port in the URL standard.
        if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/'))
            return std::unexpected(invalid_url());
        switch (type) {
            case urls::host_type::ipv6:
                host = ipv6_text(url.host_ipv6_address());
                break;
            case urls::host_type::ipv4:
                host = url.host_ipv4_address().to_string();
                break;
            case urls::host_type::name: {
                auto name = detail::whatwg_host(url.encoded_host());
                if (!name) return std::unexpected(invalid_url());
                host = *name;
                break;
            }
            default:
                return std::unexpected(invalid_url());
        }
    }
    auto port = port_of(url);
    if (!port) return std::unexpected(port.error());

    if (scheme != "https" && !(scheme == "http" && loopback(type, host)))
        return std::unexpected(not_allowed());
    if (!url.encoded_user().empty() || !url.encoded_password().empty())
        return std::unexpected(not_allowed());
    if (url.has_query() || url.has_fragment()) return std::unexpected(not_allowed());
    if (standard_path(url.encoded_path()) != "/") return std::unexpected(not_allowed());

    const unsigned default_port = scheme == "https" ? 443 : 80;
    std::string origin = scheme + "://" + host;
    if (*port && **port != default_port) origin += ":" + std::to_string(**port);
    return origin;
}

}  // namespace torvi_client::enrollment

namespace torvi_client::enrollment {

std::expected<std::string, ClientError> validate_origin(std::string_view text) {
    return validate_trimmed_origin(torvi::unicode::trim_white_space(text));
}

}  // namespace torvi_client::enrollment
