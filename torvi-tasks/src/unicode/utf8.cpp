/*
 * Decodes, counts, trims and cuts UTF-8 text. decode_next alone decides what is well formed and
 * moves the position only on success; counting, validation and trimming step through the text with
 * it. Cutting looks at raw bytes and does not validate them.
 */
#include "torvi/unicode/utf8.h"

#include <cstdint>
#include <cstring>

namespace torvi::unicode {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<char32_t> decode_next(std::string_view text, std::size_t& position) {
    if (position >= text.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[position]);
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The lowest value that needs this length; less means an overlong form. E0 80 80 decodes to 0,
    // below 0x800, and is refused.
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;  // continuation byte, C0/C1 overlong lead, or F5..FF
    }
    if (text.size() - position < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[position + i]);
        if (!is_continuation(byte)) return std::nullopt;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = value << 6 | (byte & 0x3F);
    }
    // The lead byte alone cannot rule these out: F4 90 80 80 has an accepted lead but yields
    // 0x110000.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    position += length;
    return value;
}

bool is_valid_utf8(std::string_view text) { return code_point_count(text).has_value(); }

std::optional<std::size_t> code_point_count(std::string_view text) {
    // Eight bytes at a time while they are all ASCII: the page's answers are JSON that carries
    // images as Base64, hundreds of kilobytes of it.
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t count = 0;
    for (std::size_t position = 0; position < text.size();) {
        // Starting with the high bits set makes the ASCII test fail when fewer than eight bytes
        // are left, so the tail goes through decode_next.
        std::uint64_t word = high_bits;
        if (text.size() - position >= sizeof word)
            std::memcpy(&word, text.data() + position, sizeof word);
        if ((word & high_bits) == 0) {
            position += sizeof word;
            count += sizeof word;
            continue;
        }
        if (!decode_next(text, position)) return std::nullopt;
        ++count;
    }
    return count;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // end of the last code point that is not white space
    bool seen_content = false;
    for (std::size_t position = 0; position < text.size();) {
        const std::size_t start = position;
        auto c = decode_next(text, position);
        if (!c) {
            // An undecodable byte is content, and so is everything after it.
            if (!seen_content) begin = start;
            // The end is not trimmed in this case. Malformed text therefore never counts as blank,
            // and it is left to the control character scan to refuse it.
            return text.substr(begin);
        }
        if (!is_white_space(*c)) {
            if (!seen_content) begin = start;
            seen_content = true;
            end = position;
        }
    }
    // An empty view that still points into the text, at its end.
    if (!seen_content) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

std::string_view truncate_at_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte to be dropped, and the early return keeps it in range. If it
    // continues a code point, the cut moves back to that code point's start: 61 C3 A9 with a limit
    // of 2 lands on A9, steps back to 1 and keeps only 61.
    std::size_t cut = max_bytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    return text.substr(0, cut);
}

}  // namespace torvi::unicode
