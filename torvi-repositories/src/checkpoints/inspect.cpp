/*
 * Checks that a path is still the expected worktree before handing out a Git bound to it and to
 * the deadline. examined_folder does the part that needs no git: it resolves the path, compares
 * its identity and looks at ".git". Only then does inspect run git, and judge_worktree_top decides
 * from the answers whether the folder is the top of a non-bare worktree.
 */
#include "torvi_repositories/checkpoints/inspect.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "checkpoints/opening.h"
#include "torvi_repositories/checkpoints/command_text.h"
#include "torvi_repositories/identity.h"

namespace torvi_repositories::checkpoints {

namespace {

// A ".git" link could point the commands at another repository than the one
// whose folder was discovered. Anything else, even an entry that cannot be
// examined, is left for git and the fingerprint to judge.
bool git_entry_is_link(std::string_view path) {
    const std::string entry = std::string(path) + "/.git";
    struct stat status {};
    return ::lstat(entry.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace

CheckpointResult<std::string> examined_folder(std::string_view path, std::string_view worktree_id) {
    auto canonical = canonical_output(path);
    if (!canonical) return std::unexpected(CheckpointError(messages::invalid_content));

    // Qualified: this namespace's own `identity` is the public query.
    if (torvi_repositories::identity(worktree_kind_word, *canonical) != worktree_id)
        return std::unexpected(CheckpointError(messages::worktree_identity_changed));

    if (git_entry_is_link(path)) return std::unexpected(CheckpointError(messages::invalid_content));
    return std::move(*canonical);
}

// The judging is kept apart from the running of git, so answers from separate runs and from one
// combined run go through the same checks in the same order.
CheckpointResult<void> judge_worktree_top(CheckpointResult<std::string> bare,
                                          const std::function<CheckpointResult<std::string>()>& top,
                                          const std::string& canonical) {
    if (!bare) return std::unexpected(bare.error());
    if (*bare != "false") return std::unexpected(CheckpointError(messages::not_worktree_top));
    // Asked only after the bare check, because git has no top level to show for a bare repository
    // and the query would fail with a less fitting error.
    const auto shown = top();
    if (!shown) return std::unexpected(shown.error());
    // Compared as paths, element by element, so a repeated separator makes no difference. A
    // subfolder of the worktree fails here, since git shows the top above it.
    if (std::filesystem::path(*shown) != std::filesystem::path(canonical))
        return std::unexpected(CheckpointError(messages::not_worktree_top));
    return {};
}

CheckpointResult<Git> inspect(std::string_view path, std::string_view worktree_id,
                              std::chrono::steady_clock::time_point deadline) {
    const auto canonical = examined_folder(path, worktree_id);
    if (!canonical) return std::unexpected(canonical.error());
    // Git runs in the path as given; the resolved form serves only for the comparison with the top
    // level.
    const Git git{.directory = path, .deadline = deadline};
    auto judged = judge_worktree_top(
        command_text(git, {"rev-parse", "--is-bare-repository"}),
        [&] {
            return command_folder(git, {"rev-parse", "--show-toplevel"});
        },
        *canonical);
    if (!judged) return std::unexpected(judged.error());
    return git;
}

}  // namespace torvi_repositories::checkpoints
