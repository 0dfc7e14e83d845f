/*
 * Turns bytes into percent-encoded text and back. `in_set` decides which bytes a set encodes,
 * `append_encoded` writes one byte by that decision and `encoded` repeats it over a string, while
 * `percent_decoded` reverses the escapes. "%" is in no set, so escapes already in the input pass
 * through encoding unchanged.
 */
#include "percent_encoding.h"
#include "torvi/platform/web_url.h"

namespace torvi::platform::url_detail {
namespace {

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        // The sets nest: userinfo holds all of path, and path all of query. The range adds "[",
        // "\", "]" and "^".
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
    if (!in_set(byte, set)) {
        out += static_cast<char>(byte);
        return;
    }
    constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

std::string encoded(std::string_view bytes, EncodeSet set) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow, so "%4" at the end stays as it is; "%4a" gives 4 * 16 + 10 =
        // 74, "J".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips both digits, so a decoded "%" is not read again: "%2541" gives "%41".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace torvi::platform::url_detail

namespace torvi::platform {

std::string percent_decode(std::string_view text) { return url_detail::percent_decoded(text); }

}  // namespace torvi::platform
