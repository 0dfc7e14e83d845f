#include "checkpoints/opening.h"

#include "checkpoints/empty_tree.h"
#include "torvi_repositories/checkpoints/command_text.h"
#include "torvi_repositories/checkpoints/fingerprint.h"
#include "torvi_repositories/checkpoints/inspect.h"
#include "torvi_repositories/checkpoints/resolve.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_repositories::checkpoints {
namespace {

// Each query prints one line, in this order; the revision is printed last.
const std::vector<std::string> opening_query = {"rev-parse",
                                                "--is-bare-repository",
                                                "--show-toplevel",
                                                "--absolute-git-dir",
                                                "--path-format=absolute",
                                                "--git-common-dir",
                                                "--show-object-format",
                                                "--verify",
                                                "--end-of-options",
                                                "HEAD^{commit}"};
constexpr std::size_t opening_answers = 6;

// The opening query with a second revision after the head. Without
// "--verify", which takes one revision only: for a text resolve() accepts,
// the run then either prints the same id as resolve() would, or fails, or
// prints answers that do not fit (a range, a negation, a file name), and the
// queries run apart. Without "--end-of-options" too, which git then prints
// back; an accepted text never starts with "-".
std::vector<std::string> query_with(std::string_view revision) {
    std::vector<std::string> query;
    for (const std::string& word : opening_query)
        if (word != "--verify" && word != "--end-of-options") query.push_back(word);
    query.push_back(std::string(revision) + "^{commit}");
    return query;
}

CheckpointResult<Opening> one_by_one(std::string_view path, std::string_view worktree_id,
                                     std::chrono::steady_clock::time_point deadline) {
    auto git = inspect(path, worktree_id, deadline);
    if (!git) return std::unexpected(git.error());
    auto before = fingerprint(*git);
    if (!before) return std::unexpected(before.error());
    auto head = resolve(*git, "HEAD");
    if (!head) return std::unexpected(head.error());
    auto empty = empty_tree(*git);
    if (!empty) return std::unexpected(empty.error());
    return Opening{.git = *git,
                   .fingerprint = std::move(*before),
                   .head = std::move(*head),
                   .empty_tree = std::move(*empty),
                   .also_resolved = std::nullopt};
}

}  // namespace

OpeningRun OpeningRun::start(const Git& git, std::optional<std::string_view> also_resolve) {
    if (also_resolve && acceptable_revision(*also_resolve))
        return OpeningRun(git.start_query(query_with(*also_resolve)), true);
    return OpeningRun(git.start_query(opening_query), false);
}

CheckpointResult<std::string> judged_fingerprint(const Git& git, std::vector<std::string>& answers,
                                                 const std::string& canonical) {
    auto judged = judge_worktree_top(
        answer_text(std::move(answers[0])), [&] { return answer_folder(std::move(answers[1])); },
        canonical);
    if (!judged) return std::unexpected(judged.error());
    return fingerprint_from(git, answer_folder(std::move(answers[2])),
                            [&] { return answer_folder(std::move(answers[3])); });
}

CheckpointResult<Opening> open_capture(std::string_view path, std::string_view worktree_id,
                                       std::chrono::steady_clock::time_point deadline,
                                       OpeningRun run) {
    const auto canonical = examined_folder(path, worktree_id);
    if (!canonical) return std::unexpected(canonical.error());
    const Git git{.directory = path, .deadline = deadline};
    const bool both = run.both_;
    auto answers =
        git.answers_of(std::move(run.child_), both ? opening_answers + 1 : opening_answers);
    // A bare repository, an unborn head or an answer holding a line feed:
    // the queries one by one give the sentence.
    if (!answers) return one_by_one(path, worktree_id, deadline);
    auto& each = *answers;
    auto before = judged_fingerprint(git, each, *canonical);
    if (!before) return std::unexpected(before.error());
    auto head = answer_text(std::move(each[5]));
    if (!head) return std::unexpected(head.error());
    if (!torvi_tasks::reviews::valid_oid(*head))
        return std::unexpected(CheckpointError(messages::invalid_content));
    auto empty = empty_tree_for(answer_text(std::move(each[4])));
    if (!empty) return std::unexpected(empty.error());
    std::optional<std::string> also_resolved;
    if (both) {
        auto resolved = answer_text(std::move(each[opening_answers]));
        if (resolved && torvi_tasks::reviews::valid_oid(*resolved))
            also_resolved = std::move(*resolved);
    }
    return Opening{.git = git,
                   .fingerprint = std::move(*before),
                   .head = std::move(*head),
                   .empty_tree = std::move(*empty),
                   .also_resolved = std::move(also_resolved)};
}

}  // namespace torvi_repositories::checkpoints
