// Fuzz target for the small text readers that outside input reaches: RFC 3339 times (strict
// and lenient), UUIDs and Base64. Each value read and written again reads back equal, and
// the written forms are the canonical ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torvi/crypto/base64.h"
#include "torvi/time/rfc3339.h"
#include "torvi/uuid/uuid.h"
#include "../fuzz_target.h"

namespace text_readers_fuzz {

namespace {

void check(bool property) {
    if (!property) std::abort();
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto strict = torvi::time::parse_rfc3339(text);
    const auto lenient = torvi::time::parse_rfc3339_lenient(text);
    // Whatever the strict reading accepts, the lenient one reads alike.
    if (strict) check(lenient && *lenient == *strict);
    if (lenient) {
        check(lenient->nanoseconds < 1'000'000'000);
        const std::string written = torvi::time::format_rfc3339_utc(*lenient);
        const auto back = torvi::time::parse_rfc3339(written);
        check(back && *back == *lenient);
        check(torvi::time::format_rfc3339_utc(*back) == written);
    }

    if (const auto id = torvi::uuid::parse(text)) {
        const std::string written = torvi::uuid::to_text(*id);
        check(written.size() == 36);
        const auto back = torvi::uuid::parse(written);
        check(back && *back == *id);
        check(torvi::uuid::canonical(text) == written);
    } else {
        check(!torvi::uuid::canonical(text));
    }

    if (const auto bytes = torvi::crypto::base64_decode(text)) {
        const std::string written = torvi::crypto::base64_encode(*bytes);
        check(written.size() % 4 == 0);
        check(torvi::crypto::base64_decode(written) == bytes);
    }
    return 0;
}

}  // namespace text_readers_fuzz
