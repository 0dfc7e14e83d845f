// Reads the hunks of one file's unified diff as `git diff` prints it, counting
// every diff line against the comparison's line limit. Pure: any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_tasks/reviews/diff_hunk.h"

namespace torvi_repositories::checkpoints {

// Diff lines in one comparison, all files together, and bytes of one line's
// text without its prefix.
inline constexpr std::size_t max_comparison_lines = 10000;
inline constexpr std::size_t max_line_text_bytes = 16384;

// The hunks, lines before the first hunk header ignored. `line_count` holds
// the comparison's lines so far and grows by each line read; past
// max_comparison_lines, or a text past max_line_text_bytes, is the line limit.
// A header without its " +" or " @@", an empty line or an unknown prefix is
// invalid content.
CheckpointResult<std::vector<torvi_tasks::reviews::DiffHunk>> unified_hunks(
    std::string_view output, std::size_t& line_count);

}  // namespace torvi_repositories::checkpoints
