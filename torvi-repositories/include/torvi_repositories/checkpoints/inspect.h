// The first step of every checkpoint read: the folder must still be exactly
// the worktree that discovery recorded. Stateless: any thread, blocking
// (never on an asynchronous task); nothing is written to the repository.
#pragma once

#include <chrono>
#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

// Every public checkpoint operation shares one deadline this far from its
// start across all of its commands.
inline constexpr std::chrono::seconds operation_time_limit{30};

// Checks that `path` is the top of a non-bare worktree whose canonical path
// still gives `worktree_id`, and returns the handle that runs every later
// command of the operation in `path` (as given, not canonicalised) until
// `deadline`. The handle borrows `path`: the caller's text must outlive it.
CheckpointResult<Git> inspect(std::string_view path, std::string_view worktree_id,
                              std::chrono::steady_clock::time_point deadline);

}  // namespace torvi_repositories::checkpoints
