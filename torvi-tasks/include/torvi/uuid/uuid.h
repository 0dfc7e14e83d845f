// UUIDs: the four accepted text forms, canonical text, random version 4 and
// version 8 derived from a SHA-256 digest. Pure functions except random_v4,
// which reads the entropy source; all may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "torvi/crypto/random.h"
#include "torvi/crypto/sha256.h"

namespace torvi::uuid {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const Uuid&) const = default;
};

// Reads exactly one of the four forms, hexadecimal digits of either case and
// nothing around them:
//   32 digits;
//   36 characters, groups of 8-4-4-4-12 digits joined by hyphens;
//   the 36-character form between "{" and "}" (38 characters);
//   "urn:uuid:" in any letter case, then the 36-character form (45).
// Version and variant bits are not examined. Anything else gives nullopt.
std::optional<Uuid> parse(std::string_view text);

// The canonical text: 36 characters, lower case, hyphens at 8, 13, 18, 23.
std::string to_text(const Uuid& id);

// The canonical text of an accepted form, or nullopt.
std::optional<std::string> canonical(std::string_view text);

// True when the text has one of the four forms.
inline bool is_uuid_text(std::string_view text) { return parse(text).has_value(); }

// A random UUID of version 4 and the RFC 4122 variant.
std::expected<Uuid, crypto::EntropyError> random_v4();

// A UUID of version 8 taken from the first 16 bytes of a digest, with the
// version and RFC 4122 variant bits set over them.
Uuid derived_v8(const crypto::Sha256Digest& digest);

}  // namespace torvi::uuid
