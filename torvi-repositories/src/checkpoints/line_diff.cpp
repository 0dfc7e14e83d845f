#include "checkpoints/line_diff.h"

#include <sys/wait.h>

#include "checkpoints/temporary_directory.h"
#include "checkpoints/unified_hunks.h"
#include "torvi/unicode/utf8.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

CheckpointResult<std::vector<torvi_tasks::reviews::DiffHunk>> line_diff(
    std::chrono::steady_clock::time_point deadline, std::string_view old_content,
    std::string_view new_content, std::size_t& line_count) {
    auto scratch = TemporaryDirectory::create();
    if (!scratch) return std::unexpected(scratch.error());
    if (auto written = scratch->write_file("old", old_content); !written)
        return std::unexpected(written.error());
    if (auto written = scratch->write_file("new", new_content); !written)
        return std::unexpected(written.error());

    const Git git{.directory = scratch->path(), .deadline = deadline};
    auto output = git.run_with_index(
        {"-c", "core.attributesFile=/dev/null", "diff", "--no-index", "--no-ext-diff",
         "--no-textconv", "--no-color", "--text", "--diff-algorithm=myers", "--no-indent-heuristic",
         "--unified=3", "--src-prefix=a/", "--dst-prefix=b/", "--line-prefix=", "--", "old", "new"},
        std::nullopt);
    if (!output) return std::unexpected(from_git_error(output.error()));
    // Exit code 1 only says that the two differ.
    const int status = output->status;
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1))
        return std::unexpected(CheckpointError(messages::invalid_content));
    if (!torvi::unicode::is_valid_utf8(output->standard_output))
        return std::unexpected(CheckpointError(messages::invalid_content));
    return unified_hunks(output->standard_output, line_count);
}

}  // namespace torvi_repositories::checkpoints
