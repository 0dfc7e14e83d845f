// Bytes from the system's entropy source (getrandom) and the random secrets
// built from them. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace torvi::crypto {

// The entropy source did not deliver; callers give their own sentence.
enum class EntropyError { unavailable };

// Fills the whole span or fails; never returns fewer bytes than asked for.
std::expected<void, EntropyError> random_bytes(std::span<std::uint8_t> out);

// A new secret: 32 random bytes as 64 lower-case hexadecimal digits.
std::expected<std::string, EntropyError> random_secret_hex();

}  // namespace torvi::crypto
