// The line hunks between two contents of one file, computed by
// `git diff --no-index` over private scratch files: one run per file, or one
// run over two scratch trees for every file of a capture, split back into
// the per-file outputs. Blocking: runs git.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"
#include "torvi_tasks/reviews/diff_hunk.h"

namespace torvi_repositories::checkpoints {

using Hunks = std::vector<torvi_tasks::reviews::DiffHunk>;

// The bound of one file's line diff output; past it is the output limit.
inline constexpr std::size_t line_diff_output_bytes = 1024 * 1024;

// The words of every line diff (3 lines of context, Myers) from `old_path`
// to `new_path`.
std::vector<std::string> line_diff_arguments(std::string old_path, std::string new_path);

// One file's diff output, as the per-file run prints it, read into hunks
// and counted into `line_count` as unified_hunks does; output that is not
// UTF-8 is invalid content.
CheckpointResult<Hunks> file_hunks(std::string_view output, std::size_t& line_count);

// The diff output from `folder`/old to `folder`/new, run in `folder`; an
// exit status other than "same" or "different" is invalid content.
CheckpointResult<std::string> line_diff_output(std::chrono::steady_clock::time_point deadline,
                                               const std::string& folder);

// The hunks from `folder`/old to `folder`/new, run in `folder`.
CheckpointResult<Hunks> line_diff(std::chrono::steady_clock::time_point deadline,
                                  const std::string& folder, std::size_t& line_count);

// The scratch names of file pair `index` in the run over two trees.
std::string old_tree_name(std::size_t index);
std::string new_tree_name(std::size_t index);

// The diff of every pair in the folders "old" and "new" of `folder`, one
// output per index in the order given, each exactly as the per-file run in a
// folder holding "old" and "new" prints it, or the output limit that run
// would have met. Nothing when the run failed in any other way: the caller
// then diffs file by file, which decides the sentence.
std::optional<std::vector<std::expected<std::string, GitError>>> tree_diff(
    std::chrono::steady_clock::time_point deadline, const std::string& folder,
    const std::vector<std::size_t>& indices);

}  // namespace torvi_repositories::checkpoints
