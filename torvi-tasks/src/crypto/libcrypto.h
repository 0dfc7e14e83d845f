// The few functions of OpenSSL's libcrypto that the digest and Base64 use, looked up on first
// use rather than linked: a command-line mode that never hashes (a hook, above all) then starts
// without loading the library, which had been most of its start time and memory. Any thread.
#pragma once

#include <openssl/evp.h>

namespace torvi::crypto::detail {

struct Libcrypto {
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_DigestInit_ex) digest_init;
    decltype(&EVP_DigestUpdate) digest_update;
    decltype(&EVP_DigestFinal_ex) digest_final;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_EncodeBlock) encode_block;
    decltype(&EVP_DecodeBlock) decode_block;
};

// Loaded once; a library that cannot be loaded ends the process, as a failed allocation does.
const Libcrypto& libcrypto();

}  // namespace torvi::crypto::detail
