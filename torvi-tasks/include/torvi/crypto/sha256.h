// SHA-256 digests (OpenSSL EVP) and their lower-case hexadecimal text.
// Pure functions and a self-contained incremental hasher: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace torvi::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Feeds bytes in pieces, for digests over several parts (such as a prefix,
// a separator and a path). One hasher serves one digest; not shared between
// threads.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    Sha256& update(std::string_view bytes);
    Sha256& update(std::span<const std::uint8_t> bytes);
    // Ends the digest; the hasher starts again from empty afterwards.
    Sha256Digest finish();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits, high nibble first.
std::string sha256_hex(std::string_view bytes);

// Bytes as lower-case hexadecimal digits, two per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// True when the text is exactly 64 lower-case hexadecimal digits, the form of
// every digest and secret this system writes.
bool is_sha256_hex(std::string_view text);

}  // namespace torvi::crypto
