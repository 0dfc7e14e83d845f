// The publication fingerprint: a SHA-256 over the identity on disk of a
// worktree folder, its Git directory, the common directory and its ".git"
// entry, so that a publication source saved earlier can tell when the
// repository at a path was moved, replaced or re-created. Commits, checkouts
// and edits leave it unchanged. Compared only on the machine that made it.
// Stateless: any thread, blocking (never on an asynchronous task).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

inline constexpr std::string_view fingerprint_domain = "torvi.local.git.publication.v1";

// Where a folder or entry lives on disk. The device is the whole 64-bit
// Linux number.
struct DiskIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// 64 lower-case hexadecimal digits for the handle's worktree.
CheckpointResult<std::string> fingerprint(const Git& git);

// Nothing when the fingerprint is still `expected`; a changed repository
// otherwise, or the failure of computing it.
CheckpointResult<void> unchanged(const Git& git, std::string_view expected);

}  // namespace torvi_repositories::checkpoints
