/*
 * Computes SHA-256 digests through the libcrypto table and writes or checks their hexadecimal
 * form. A Sha256 owns one digest context that is ready from construction on: update feeds it, and
 * finish reads the digest and restarts the context for the next message. The one-shot helpers run
 * the same path on a temporary object.
 */
#include "torvi/crypto/sha256.h"

#include <cstdlib>

#include "crypto/libcrypto.h"

namespace torvi::crypto {
namespace {

// EVP fails here only when it cannot allocate; like any allocation failure
// that is not something a caller can recover from.
[[noreturn]] void digest_failed() { std::abort(); }

}  // namespace

struct Sha256::impl {
    EVP_MD_CTX* context = nullptr;

    impl() : context(detail::libcrypto().md_ctx_new()) {
        if (context == nullptr) digest_failed();
        restart();
    }
    ~impl() { detail::libcrypto().md_ctx_free(context); }
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    void restart() {
        if (detail::libcrypto().digest_init(context, detail::libcrypto().sha256(), nullptr) != 1) digest_failed();
    }
};

Sha256::Sha256() : impl_(std::make_unique<impl>()) {}
// Defined here, where impl is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view bytes) {
    // An empty view may hold a null pointer, so it is skipped; it would not change the digest
    // anyway.
    if (!bytes.empty() && detail::libcrypto().digest_update(impl_->context, bytes.data(), bytes.size()) != 1) {
        digest_failed();
    }
    return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && detail::libcrypto().digest_update(impl_->context, bytes.data(), bytes.size()) != 1) {
        digest_failed();
    }
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (detail::libcrypto().digest_final(impl_->context, digest.data(), &length) != 1 ||
        length != digest.size()) {
        digest_failed();
    }
    // A finalized context takes no more data until it is initialized again, so this makes the
    // object reusable.
    impl_->restart();
    return digest;
}

Sha256Digest sha256(std::string_view bytes) { return Sha256{}.update(bytes).finish(); }

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High half first: 0xAF gives 'a' from 10, then 'f' from 15.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

// Upper-case digits are refused, matching what hex_lower writes.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace torvi::crypto
