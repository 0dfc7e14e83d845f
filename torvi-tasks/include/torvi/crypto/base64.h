// Standard Base64 (RFC 4648 alphabet, "=" padding) through OpenSSL.
// Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvi::crypto {

std::string base64_encode(std::string_view bytes);

// Decodes padded standard Base64 and nothing else: no white space, no line
// breaks, no URL-safe letters, no missing or misplaced padding, and no
// leftover bits in the last character. Any such text gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace torvi::crypto
