// A review checkpoint: the committed state of one discovered worktree at its
// HEAD, as the comparison from a base revision and, optionally, from the
// previously published head. Reads committed objects only, never the working
// tree or the index. Blocking: runs git on the calling thread (a blocking
// worker, never an asynchronous task); any thread, many at once.
#pragma once

#include <optional>
#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"

namespace torvi_repositories::checkpoints {

// The snapshot of the worktree at `path` (which must still give
// `worktree_id`). An empty base, or the empty tree's id, lists every file of
// HEAD as added; "HEAD" is the head itself; any other base, and the previous
// revision, must name a commit. All commands share one 30-second deadline,
// and a repository replaced meanwhile is reported rather than captured.
CheckpointResult<torvi_tasks::reviews::CheckpointSnapshot> capture(
    std::string_view path, std::string_view worktree_id, std::string_view base_text,
    std::optional<std::string_view> previous_text);

}  // namespace torvi_repositories::checkpoints
