#include "torvi/crypto/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "torvi/crypto/sha256.h"

namespace torvi::crypto {

std::expected<void, EntropyError> random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked (large requests) or be
        // interrupted by a signal; both just continue.
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(EntropyError::unavailable);
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<std::string, EntropyError> random_secret_hex() {
    std::array<std::uint8_t, 32> secret{};
    if (auto filled = random_bytes(secret); !filled) return std::unexpected(filled.error());
    std::string text = hex_lower(secret);
    secret.fill(0);
    return text;
}

}  // namespace torvi::crypto
