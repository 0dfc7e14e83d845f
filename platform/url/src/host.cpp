/*
 * Turns the host text of a URL into its serialised form, or into nothing when it is refused.
 * parse_host picks one of three routes: a bracketed IPv6 address, an opaque host that is checked
 * and encoded, or a domain. A domain is percent-decoded, checked as UTF-8, mapped to ASCII and
 * checked for forbidden bytes, in that order; if its last label then looks like a number, the
 * whole must be a valid IPv4 address. The only shared state is the ICU instance, opened on first
 * use.
 */
#include "host.h"

#include <unicode/uidna.h>

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <vector>

#include "percent_encoding.h"
#include "torvi/unicode/utf8.h"

namespace torvi::platform::url_detail {
namespace {

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // When no dot is left, the count is larger than the rest of the text and substr stops at
        // its end. An empty text gives one empty part, so callers may use back() without a check.
        parts.push_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal. Values beyond 32
// bits saturate, which the callers refuse.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        // A bare "0x" leaves no digits and so reads as 0.
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // Held at 40 bits, so the next multiplication, by at most 16, fits in 64 bits while the
        // value stays above every limit in parse_ipv4.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
    }
    return value;
}

bool ends_in_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // All digits count even where ipv4_number fails: "09" holds a 9 in an octal number, so it goes
    // on to parse_ipv4 and is refused instead of passing as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    std::vector<std::string_view> parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes the earlier ones leave. "1.256" has two numbers, so the
    // limit is 1 << 24 and 256 passes; the sum 1 * 2^24 + 256 is written 1.0.1.0. With four
    // numbers the limit is 256. The count is 1 to 4 here, so the shift stays between 8 and 32.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) text += '.';
        text += std::to_string((address >> shift) & 0xFF);
    }
    return text;
}

// Compresses the first longest run of two or more zero pieces; no dotted
// IPv4 tail, lower-case hexadecimal.
std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string text = "[";
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A piece before the run has already written its colon, so one more is enough except
            // at the start. For ::1 the run covers pieces 0 to 6: "::" is written, i moves on to
            // 7, and "1" completes [::1].
            text += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        unsigned value = pieces[i];
        do {
            piece.insert(piece.begin(), digits[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        text += piece;
        if (i != 7) text += ':';
    }
    return text + "]";
}

const UIDNA* uts46() {
    // Initialised once, even with several threads, and kept for the life of the process. A failed
    // open is remembered as null, and a domain that needs the instance is then refused.
    static const UIDNA* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* created = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                             UIDNA_NONTRANSITIONAL_TO_ASCII |
                                             UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                         &status);
        return U_SUCCESS(status) ? created : nullptr;
    }();
    return instance;
}

bool needs_uts46(std::string_view domain) {
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    // An "xn--" label is ASCII already but still has to be validated by ICU; other ASCII domains
    // need only lower-casing.
    for (std::string_view label : split_dots(domain))
        if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
            (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-')
            return true;
    return false;
}

// Domain to ASCII without strict checks: hyphen placement and DNS lengths
// are not examined, as the standard asks.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    if (!needs_uts46(domain)) {
        std::string lower(domain);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // ICU reports the length it needs, so the second call gets a buffer of exactly that size. The
    // status must be reset first, because ICU functions return at once when it already holds a
    // failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                        out.data(), static_cast<int32_t>(out.size()), &info,
                                        &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Problems in the name itself come back as bits in info.errors while status still reports
    // success, so both are checked.
    if ((info.errors & ~tolerated) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
    if (input.starts_with('[')) {
        if (input.size() < 2 || !input.ends_with(']')) return std::nullopt;
        auto address = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(address->to_bytes());
    }
    if (opaque) {
        // A "%" is not refused here, so escapes in an opaque host pass this check undecoded.
        for (char c : input)
            if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
        return encoded(input, EncodeSet::c0_control);
    }
    const std::string domain = percent_decoded(input);
    if (!torvi::unicode::is_valid_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    // Checked after decoding and mapping, because a delimiter can appear there: "a%2Fb" decodes to
    // "a/b" and is refused here.
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace torvi::platform::url_detail
