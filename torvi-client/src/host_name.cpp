/*
 * Turns the host name of a URL into its normal ASCII form, or nothing when the name is not
 * acceptable. The name is percent-decoded, mapped by ICU and checked for forbidden characters, in
 * that order, so each step sees what the one before produced. A name whose last part is a number
 * must then be a valid IPv4 address and comes back as four decimal parts.
 */
#include "host_name.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <vector>

namespace torvi_client::detail {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as the URL standard does it: a "%" not followed by two
// hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // Decoding gives raw bytes, so "%C3%A9" becomes the two UTF-8 bytes of one letter.
                // The output is not decoded a second time: "%2541" yields "%41".
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// UTS #46 ToASCII with the URL standard's flags: CheckHyphens and
// VerifyDnsLength off, so their errors are ignored.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    // Opened once and kept for later calls. If that first opening fails, the pointer stays null
    // and every name is refused from then on.
    static UIDNA* const idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (idna == nullptr) return std::nullopt;
    constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::vector<char> buffer(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions return at once when handed a failed status, so the overflow of the first
        // attempt has to be cleared before the second.
        status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(),
                                                static_cast<int32_t>(domain.size()), buffer.data(),
                                                static_cast<int32_t>(buffer.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the length it needs, so the second attempt has enough room.
            buffer.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    return std::nullopt;
}

bool forbidden_domain_code_point(unsigned char c) {
    // "%" is forbidden, so a sequence percent_decode left as it was, as in "a%zz", gets the host
    // refused. "a%2Fb" fails as well, through its decoded slash.
    if (c <= 0x20 || c == 0x7f || c == '%') return true;
    constexpr std::string_view forbidden = "#/:<>?@[\\]^|";
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Gives at least one part even for empty text, so callers may use back() freely. "a.b." gives "a",
// "b" and an empty part. The parts point into text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        // "0x" alone leaves no digits and counts as 0. A single "0" takes neither prefix branch
        // and is read as decimal.
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int digit = hex_value(c);
        // hex_value accepts more than the radix allows, so the second test rejects the 9 in "09",
        // which is octal, and the "a" in "1a".
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        // Anything past 2^32 is out of range: saturate instead of overflowing.
        value = value > (uint64_t{1} << 40) ? value : value * radix + static_cast<unsigned>(digit);
    }
    return value;
}

// Decides whether the name has to be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts as well.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Digits alone are enough, even where ipv4_number fails: "a.09" is sent on to parse_ipv4 and
    // refused there, not kept as a domain name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::size_t rest = 5 - numbers.size();
    if (numbers.back() >= (uint64_t{1} << (8 * rest))) return std::nullopt;
    uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) text += '.';
        text += std::to_string((address >> shift) & 0xff);
    }
    return text;
}

}  // namespace

std::optional<std::string> whatwg_host(std::string_view percent_encoded_name) {
    std::string domain = percent_decode(percent_encoded_name);
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    // Checked after the mapping because decoding and ToASCII can both bring in characters the
    // original text did not show.
    for (unsigned char c : *ascii)
        if (forbidden_domain_code_point(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace torvi_client::detail
