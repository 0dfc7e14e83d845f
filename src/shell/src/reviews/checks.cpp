/*
 * Supplies the tests and worktree reads that a publication depends on: whether the user may
 * publish for a task, whether a worktree is still discovered, which heads are known online, and
 * what the worktree holds now. Each step reports a refusal as a sentence instead of throwing one,
 * so callers can chain them and stop at the first error. None of them takes a lock. The two that
 * read a worktree do so in a job and compare its identity before and after the read, so that a
 * result belongs to a single identity.
 */
#include "torvi/shell/reviews/checks.h"

#include <utility>

#include "blocking_job.h"
#include "refused.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/shell/reviews/commands.h"
#include "torvi/shell/sentences.h"
#include "torvi/uuid/uuid.h"
#include "torvi_repositories/checkpoints/capture.h"
#include "torvi_repositories/checkpoints/queries.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi::shell::reviews {

namespace {

using nlohmann::json;
namespace checkpoints = torvi_repositories::checkpoints;

}  // namespace

// A value that is no object, a missing member and a member of another type all give nullopt.
// Callers compare the result directly with a string, and since nullopt equals no string, a
// malformed row simply fails to match.
std::optional<std::string> text_member(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The order of the tests decides which sentence the user sees: a task that is not in the view is
// reported as unavailable even when the connection is down too. An owner passes for any task in
// the view, others only for a task assigned to them.
Checked<void> publication_access(const torvi_client::Coordinator& coordinator,
                                 std::string_view task_id) {
    if (!uuid::canonical(task_id)) return refused(sentences::publication_task_invalid);
    // One view is held for the whole check, so task, connection, role and user belong to the same
    // state. It must also outlive task, which points into its rows.
    const torvi_client::SharedView view = coordinator.view();
    // Ids are compared as the view holds them: the caller names the task it saw.
    const json* task = nullptr;
    for (const json& row : view->tasks)
        if (text_member(row, "id") == task_id) {
            task = &row;
            break;
        }
    if (!task) return refused(sentences::publication_task_unavailable);
    if (view->connection != "online") return refused(sentences::publication_needs_online);
    if (view->role == "owner") return {};
    const std::optional<std::string> assignee = text_member(*task, "assignee_user_id");
    // Both ids must be present, so a task without an assignee does not match a view without a
    // user.
    if (assignee && view->user_id && *assignee == *view->user_id) return {};
    return refused(sentences::publication_not_allowed);
}

// Loads the view anew on each call, so a worktree that has left it since an earlier step is
// noticed. A missing discovery and a missing worktree get different sentences. A bare entry is
// passed over even when its id matches, and then counts as gone.
Checked<torvi_repositories::Repository> discovered(const std::filesystem::path& private_directory,
                                                   std::string_view worktree_id) {
    if (!uuid::canonical(worktree_id)) return refused(sentences::worktree_invalid);
    auto view = repositories::load(private_directory);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!view->discovery) return refused(sentences::repository_folder_missing);
    for (torvi_repositories::Repository& entry : view->discovery->repositories)
        if (entry.worktree_id == worktree_id && entry.kind != "bare") return std::move(entry);
    return refused(sentences::worktree_gone);
}

platform::Task<Checked<std::vector<json>>> heads(const torvi_client::Coordinator& coordinator,
                                                 std::string task_id) {
    torvi_tasks::reviews::ReviewQuery query{torvi_tasks::reviews::ReviewQuery::Heads{std::move(task_id)}};
    auto reply = co_await query_review(coordinator, std::move(query));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Only an explicit false counts as fresh. A missing flag or one that is not a boolean is
    // treated as stale, so nothing is decided on heads of unknown age.
    const auto stale = reply->find("stale");
    if (stale == reply->end() || !stale->is_boolean() || stale->get<bool>())
        co_return refused(sentences::heads_stale);
    const auto data = reply->find("data");
    if (data == reply->end() || !data->is_object()) co_return refused(sentences::heads_unavailable);
    const auto items = data->find("items");
    if (items == data->end() || !items->is_array()) co_return refused(sentences::heads_unavailable);
    // The elements are not checked here; text_member copes with malformed ones when they are read.
    co_return items->get<std::vector<json>>();
}

// The first match wins. Nullopt means that the task has no head for this repository, which
// publishing treats as a first checkpoint.
std::optional<json> current_head(const std::vector<json>& heads, std::string_view repository_id) {
    for (const json& item : heads)
        if (text_member(item, "repository_id") == repository_id) return item;
    return std::nullopt;
}

// Reads the identity, takes the snapshot and reads the identity again. With an expected "A", a
// first reading of "B" is refused before the snapshot is taken; readings of "A" and then "B"
// discard the finished snapshot. The fingerprint returned is therefore the one that held on both
// sides of the capture.
platform::Task<Checked<Capture>> capture(torvi_repositories::Repository record,
                                         std::string base_revision,
                                         std::optional<std::string> previous_head,
                                         std::optional<std::string> expected_identity) {
    std::move_only_function<Job<Capture>()> work =
        [record = std::move(record), base = std::move(base_revision),
         previous = std::move(previous_head),
         expected = std::move(expected_identity)]() -> Job<Capture> {
        auto before = checkpoints::identity(record.path, record.worktree_id);
        if (!before) return std::unexpected(before.error().message());
        if (expected && *expected != *before) return refused(sentences::capture_replaced);
        // Only a view of the text, valid because the closure owns previous for as long as the job
        // runs.
        std::optional<std::string_view> previous_text;
        if (previous) previous_text = *previous;
        auto snapshot = checkpoints::capture(record.path, record.worktree_id, base, previous_text);
        if (!snapshot) return std::unexpected(snapshot.error().message());
        auto after = checkpoints::identity(record.path, record.worktree_id);
        if (!after) return std::unexpected(after.error().message());
        if (*after != *before) return refused(sentences::capture_identity_changed);
        return Capture{std::move(*snapshot), std::move(*before)};
    };
    Job<Capture> captured = co_await in_job<Capture>(std::move(work), sentences::inspection_unfinished);
    co_return captured;
}

platform::Task<Checked<std::string>> read_head(torvi_client::reviews::ReviewSource source) {
    std::move_only_function<Job<std::string>()> work =
        [source = std::move(source)]() -> Job<std::string> {
        auto before = checkpoints::identity(source.path, source.worktree_id);
        if (!before) return std::unexpected(before.error().message());
        // The fingerprint saved with the source is required here, whereas capture accepts a call
        // without one. A different repository at the same path is thus not read as if it were the
        // saved one.
        if (*before != source.identity_fingerprint) return refused(sentences::head_replaced);
        auto head = checkpoints::head(source.path, source.worktree_id);
        if (!head) return std::unexpected(head.error().message());
        // The second reading catches a worktree that was swapped while its head was being read.
        auto after = checkpoints::identity(source.path, source.worktree_id);
        if (!after) return std::unexpected(after.error().message());
        if (*after != *before) return refused(sentences::head_identity_changed);
        return std::move(*head);
    };
    Job<std::string> read = co_await in_job<std::string>(std::move(work), sentences::inspection_unfinished);
    co_return read;
}

}  // namespace torvi::shell::reviews
