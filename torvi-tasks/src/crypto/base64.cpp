#include "torvi/crypto/base64.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "crypto/libcrypto.h"

namespace torvi::crypto {
namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock takes an int length: encode in whole groups of three.
    constexpr std::size_t chunk = 3 * (1 << 20);
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    std::size_t out = 0;
    for (std::size_t in = 0; in < bytes.size(); in += chunk) {
        const std::size_t length = std::min(chunk, bytes.size() - in);
        out += static_cast<std::size_t>(
            detail::libcrypto().encode_block(reinterpret_cast<unsigned char*>(text.data() + out),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in),
                            static_cast<int>(length)));
    }
    return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0 || text.size() > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    if (text.empty()) return std::string{};
    // EVP_DecodeBlock skips white space and turns padding into zero bytes, so
    // the text is checked here first and the padding bytes cut afterwards.
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - padding;
    for (std::size_t i = 0; i < data_chars; ++i) {
        if (sextet(text[i]) < 0) return std::nullopt;
    }
    // Bits that the padding leaves over must be zero, so each byte string has
    // exactly one encoding.
    if (padding == 2 && (sextet(text[data_chars - 1]) & 0x0F) != 0) return std::nullopt;
    if (padding == 1 && (sextet(text[data_chars - 1]) & 0x03) != 0) return std::nullopt;

    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded =
        detail::libcrypto().decode_block(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) return std::nullopt;
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace torvi::crypto
