#pragma once
// SHA-256 of the fake model's bytes as 64 lower-case hexadecimal digits (OpenSSL). Internal;
// any thread.

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace torvi::testing {

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

}  // namespace torvi::testing
