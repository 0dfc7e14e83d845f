// The parts of inspection and fingerprinting that the capture's first
// command shares with the one-by-one route, and that first command itself:
// the worktree check, the fingerprint, the fixed head and the empty tree
// from one `git rev-parse`. Stateless: any thread, blocking.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

// The checks of inspection made before any command: the canonical path.
CheckpointResult<std::string> examined_folder(std::string_view path, std::string_view worktree_id);

// Inspection's judgement of the bare answer, then of the top folder (asked
// for only when the bare answer allows).
CheckpointResult<void> judge_worktree_top(CheckpointResult<std::string> bare,
                                          const std::function<CheckpointResult<std::string>()>& top,
                                          const std::string& canonical);

// The fingerprint from the Git directory's answer, then the common
// directory's (asked for only when the first allows).
CheckpointResult<std::string> fingerprint_from(
    const Git& git, CheckpointResult<std::string> git_directory,
    const std::function<CheckpointResult<std::string>()>& common_directory_of);

// The worktree check and the fingerprint from the first four answers of one run that asks, in
// this order, whether the repository is bare, its top folder, its Git directory and its common
// directory. The answers are taken.
CheckpointResult<std::string> judged_fingerprint(const Git& git, std::vector<std::string>& answers,
                                                 const std::string& canonical);

// Both folders of the fingerprint asked for in one run: one answer each.
inline const std::vector<std::string> fingerprint_query = {
    "rev-parse", "--absolute-git-dir", "--path-format=absolute", "--git-common-dir"};
inline constexpr std::size_t fingerprint_answers = 2;

// The fingerprint from that run's answers, or from the queries one by one
// when it gave none, which decides the sentence.
CheckpointResult<std::string> fingerprint_of(const Git& git,
                                             std::optional<std::vector<std::string>> answers);

struct Opening {
    Git git;
    std::string fingerprint;
    std::string head;        // the commit HEAD names, fixed for the capture
    std::string empty_tree;  // the empty tree's id in the repository's object format
    // The commit `also_resolve` names, when the same run could resolve it.
    std::optional<std::string> also_resolved;
};

// The opening's one run, started before the caller's other work so that it
// starts first and no thread waits to read it: with `also_resolve` where
// the run may resolve it too. Given to open_capture on the thread that
// started it, once the folder has been examined. `git` must outlive it.
class OpeningRun {
  public:
    static OpeningRun start(const Git& git, std::optional<std::string_view> also_resolve);

  private:
    friend CheckpointResult<Opening> open_capture(std::string_view, std::string_view,
                                                  std::chrono::steady_clock::time_point,
                                                  OpeningRun);
    OpeningRun(std::expected<torvi::platform::PipedChild, GitError> child, bool both)
        : child_(std::move(child)), both_(both) {}

    std::expected<torvi::platform::PipedChild, GitError> child_;
    bool both_;  // the revision is asked for too
};

// inspect, fingerprint, resolve "HEAD" and empty_tree, in that order and
// with their sentences, from the run's answers where they allow, else one by
// one. `path` must outlive the result.
// A revision text given to the run is resolved by it where it can be,
// exactly as resolve() would; where it cannot, nothing is said of it and the
// caller resolves it on its own, which gives its sentence.
CheckpointResult<Opening> open_capture(std::string_view path, std::string_view worktree_id,
                                       std::chrono::steady_clock::time_point deadline,
                                       OpeningRun run);

}  // namespace torvi_repositories::checkpoints
