/*
 * Derives a repeatable identifier: the same kind word and path give the same UUID text, because it
 * is built from their SHA-256 hash behind a fixed label.
 */
#include "torvi_repositories/identity.h"

#include "torvi/crypto/sha256.h"
#include "torvi/uuid/uuid.h"

namespace torvi_repositories {

std::string identity(std::string_view kind_word, std::string_view path) {
    torvi::crypto::Sha256 hasher;
    hasher.update(std::string_view("torvi.local.git.identity.v1"));
    // The explicit length matters: a plain "\0" literal would make an empty view. The zero byte
    // keeps "ab" with "c" apart from "a" with "bc".
    hasher.update(std::string_view("\0", 1));
    hasher.update(kind_word);
    hasher.update(std::string_view("\0", 1));
    hasher.update(path);
    return torvi::uuid::to_text(torvi::uuid::derived_v8(hasher.finish()));
}

}  // namespace torvi_repositories
