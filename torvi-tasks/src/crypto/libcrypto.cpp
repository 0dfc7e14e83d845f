/*
 * Loads OpenSSL's libcrypto at run time and hands out a table of its functions. The first call to
 * libcrypto() opens the library and looks up each entry by name; later calls return the same
 * table. A missing library or function aborts the process, so callers never test an entry for
 * null.
 */
#include "crypto/libcrypto.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <cstdio>
#include <cstdlib>

namespace torvi::crypto::detail {
namespace {

// Two steps, because # takes its argument unexpanded: the outer macro first turns the version
// macro into its number.
#define TORVI_TEXT_OF(x) #x
#define TORVI_TEXT(x) TORVI_TEXT_OF(x)
// The library of the headers compiled against, by its soname.
constexpr const char* kLibrary = "libcrypto.so." TORVI_TEXT(OPENSSL_VERSION_MAJOR);

[[noreturn]] void unavailable(const char* what) {
    std::fprintf(stderr, "Torvi could not load %s: %s\n", kLibrary, what);
    std::abort();
}

template <class F>
void look_up(void* library, const char* name, F& function) {
    void* found = ::dlsym(library, name);
    if (found == nullptr) unavailable(name);
    function = reinterpret_cast<F>(found);
}

Libcrypto load() {
    // Never closed: the process keeps it, as it would a linked library.
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) unavailable(::dlerror());
    Libcrypto functions{};
    look_up(library, "EVP_MD_CTX_new", functions.md_ctx_new);
    look_up(library, "EVP_MD_CTX_free", functions.md_ctx_free);
    look_up(library, "EVP_DigestInit_ex", functions.digest_init);
    look_up(library, "EVP_DigestUpdate", functions.digest_update);
    look_up(library, "EVP_DigestFinal_ex", functions.digest_final);
    look_up(library, "EVP_sha256", functions.sha256);
    look_up(library, "EVP_EncodeBlock", functions.encode_block);
    look_up(library, "EVP_DecodeBlock", functions.decode_block);
    return functions;
}

}  // namespace

// The static local is initialized once even when several threads make the first call together; the
// others wait for it.
const Libcrypto& libcrypto() {
    static const Libcrypto loaded = load();
    return loaded;
}

}  // namespace torvi::crypto::detail
