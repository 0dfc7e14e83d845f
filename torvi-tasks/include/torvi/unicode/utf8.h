// Strict UTF-8 and the two Unicode properties the text rules need: general
// category Cc and White_Space, from small fixed tables (never the locale).
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace torvi::unicode {

// Decodes the code point that starts at `position` and moves `position` past
// it. A malformed sequence (stray continuation byte, truncated sequence,
// overlong form, surrogate, value above U+10FFFF) gives nullopt and leaves
// `position` unchanged.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& position);

bool is_valid_utf8(std::string_view text);

// The number of code points, or nullopt when the text is not valid UTF-8.
std::optional<std::size_t> code_point_count(std::string_view text);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The text without leading and trailing White_Space characters. Trimming
// stops at the first byte that does not decode.
std::string_view trim_white_space(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// UTF-8 sequence (meant for valid text).
std::string_view truncate_at_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace torvi::unicode
