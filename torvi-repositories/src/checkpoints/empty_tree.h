// The id of the empty tree in the repository's object format. Blocking:
// runs git.
#pragma once

#include <string>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

inline constexpr std::string_view sha1_empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// 40 digits for "sha1", the SHA-256 of "tree 0" and a zero byte for
// "sha256"; another object format is invalid content.
CheckpointResult<std::string> empty_tree(const Git& git);

// The same from the answer of `git rev-parse --show-object-format`.
CheckpointResult<std::string> empty_tree_for(CheckpointResult<std::string> format);

}  // namespace torvi_repositories::checkpoints
