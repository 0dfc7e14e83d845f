// The key charset of repository, import and source keys: ASCII letters and
// digits and "-", ".", "/", ":", "_", tested byte by byte, so any byte of a
// non-ASCII character fails. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvi::text {

constexpr bool is_key_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// 1 to `max_bytes` bytes, every byte in the key charset.
bool is_key(std::string_view text, std::size_t max_bytes);

}  // namespace torvi::text
