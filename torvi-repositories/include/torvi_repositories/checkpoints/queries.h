// The two public checkpoint queries of the publication commands and the
// background publication watcher, each a whole operation with its own
// 30-second deadline. Blocking: run them on a blocking worker thread.
#pragma once

#include <string>
#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"

namespace torvi_repositories::checkpoints {

// The object id of the commit at HEAD of the discovered worktree, checked
// against a repository replaced while it was read.
CheckpointResult<std::string> head(std::string_view path, std::string_view worktree_id);

// The publication fingerprint of the discovered worktree, taken twice so
// that a repository replaced in between is reported. Not to be confused with
// `torvi_repositories::identity`, which derives identifiers from paths.
CheckpointResult<std::string> identity(std::string_view path, std::string_view worktree_id);

}  // namespace torvi_repositories::checkpoints
