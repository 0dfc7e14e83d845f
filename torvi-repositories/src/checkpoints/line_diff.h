// The line hunks between two contents of one file, computed by
// `git diff --no-index` over two private scratch files. Blocking: runs git.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_tasks/reviews/diff_hunk.h"

namespace torvi_repositories::checkpoints {

// The hunks from `old_content` to `new_content` (3 lines of context, Myers),
// counted into `line_count` as unified_hunks does. The scratch directory is
// removed before this returns, whatever the outcome.
CheckpointResult<std::vector<torvi_tasks::reviews::DiffHunk>> line_diff(
    std::chrono::steady_clock::time_point deadline, std::string_view old_content,
    std::string_view new_content, std::size_t& line_count);

}  // namespace torvi_repositories::checkpoints
