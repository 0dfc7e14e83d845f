#include "torvi_repositories/checkpoints/queries.h"

#include <chrono>
#include <optional>
#include <vector>

#include "checkpoints/opening.h"
#include "torvi_repositories/checkpoints/command_text.h"
#include "torvi_repositories/checkpoints/fingerprint.h"
#include "torvi_repositories/checkpoints/inspect.h"
#include "torvi_repositories/checkpoints/resolve.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_repositories::checkpoints {

namespace {

// Inspection's two queries and the fingerprint's two, one line each in this order; the head's
// query last when it is asked for. Each git run is a process start, which under load costs
// more than what it answers, and the watcher's pass made 21 of them around its capture.
const std::vector<std::string> inspection_query = {"rev-parse", "--is-bare-repository",
                                                   "--show-toplevel", "--absolute-git-dir",
                                                   "--path-format=absolute", "--git-common-dir"};
constexpr std::size_t inspection_answers = 4;

std::vector<std::string> query_with_head() {
    std::vector<std::string> query = inspection_query;
    for (const char* word : {"--verify", "--end-of-options", "HEAD^{commit}"}) query.push_back(word);
    return query;
}

struct Inspected {
    Git git;
    std::string fingerprint;
    std::optional<std::string> head;
};

CheckpointResult<Inspected> one_by_one(std::string_view path, std::string_view worktree_id,
                                       std::chrono::steady_clock::time_point deadline,
                                       bool with_head) {
    auto git = inspect(path, worktree_id, deadline);
    if (!git) return std::unexpected(git.error());
    auto before = fingerprint(*git);
    if (!before) return std::unexpected(before.error());
    std::optional<std::string> head;
    if (with_head) {
        auto object_id = resolve(*git, "HEAD");
        if (!object_id) return std::unexpected(object_id.error());
        head = std::move(*object_id);
    }
    return Inspected{*git, std::move(*before), std::move(head)};
}

// inspect and fingerprint, then resolve "HEAD" when asked, with their sentences: from one run's
// answers where they allow, else one by one (a bare repository, an unborn head, an answer
// holding a line feed), which decides the sentence.
CheckpointResult<Inspected> inspected(std::string_view path, std::string_view worktree_id,
                                      bool with_head) {
    const auto deadline = std::chrono::steady_clock::now() + operation_time_limit;
    const auto canonical = examined_folder(path, worktree_id);
    if (!canonical) return std::unexpected(canonical.error());
    const Git git{.directory = path, .deadline = deadline};
    auto answers = with_head ? git.answers(query_with_head(), inspection_answers + 1)
                             : git.answers(inspection_query, inspection_answers);
    if (!answers) return one_by_one(path, worktree_id, deadline, with_head);
    auto& each = *answers;
    auto before = judged_fingerprint(git, each, *canonical);
    if (!before) return std::unexpected(before.error());
    std::optional<std::string> head;
    if (with_head) {
        auto object_id = answer_text(std::move(each[inspection_answers]));
        if (!object_id) return std::unexpected(object_id.error());
        if (!torvi_tasks::reviews::valid_oid(*object_id))
            return std::unexpected(CheckpointError(messages::invalid_content));
        head = std::move(*object_id);
    }
    return Inspected{git, std::move(*before), std::move(head)};
}

}  // namespace

CheckpointResult<std::string> head(std::string_view path, std::string_view worktree_id) {
    auto read = inspected(path, worktree_id, true);
    if (!read) return std::unexpected(read.error());
    if (auto same = unchanged(read->git, read->fingerprint); !same)
        return std::unexpected(same.error());
    return std::move(*read->head);
}

CheckpointResult<std::string> identity(std::string_view path, std::string_view worktree_id) {
    auto first = inspected(path, worktree_id, false);
    if (!first) return std::unexpected(first.error());
    const auto second = fingerprint(first->git);
    if (!second) return std::unexpected(second.error());
    if (first->fingerprint != *second)
        return std::unexpected(CheckpointError(messages::repository_changed));
    return std::move(first->fingerprint);
}

}  // namespace torvi_repositories::checkpoints
