/*
 * Ties local worktrees to review checkpoints: sources are listed, saved and removed, a checkpoint
 * can be previewed, and an enabled source can be published. Each command locks
 * state.operation_lock and obtains the coordinator, then the longer ones hand over to helpers that
 * take no lock. Those helpers check access and the worktree, fetch the online heads, capture the
 * worktree and compare the result with the current head. The fingerprint from a preview is needed
 * to enable a source, is stored with it, and must still match at publication, which stops a
 * replaced worktree from being published.
 */
#include "torvi/shell/reviews/publication.h"

#include <utility>
#include <vector>

#include "refused.h"
#include "torvi/json/record.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/guard.h"
#include "torvi/shell/sentences.h"
#include "torvi/uuid/uuid.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi::shell::reviews {

namespace {

using nlohmann::json;
using torvi_client::reviews::ReviewSource;
using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewQuery;

// Errors arrive here already as sentences, so they are moved on unchanged.
ReviewAnswer answer(Checked<json> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return encode(*result);
}

// No head and a head without a textual revision both give nullopt, and capture then runs without a
// previous revision.
std::optional<std::string> previous_head(const std::optional<json>& head) {
    if (!head) return std::nullopt;
    return text_member(*head, "head_revision");
}

// Returns the sources of one task together with the current repository view, so a caller gets both
// from the same moment under the lock. If either part fails, the whole answer fails.
Checked<json> saved_sources(const torvi_client::Coordinator& coordinator, std::string_view task_id,
                            const std::filesystem::path& private_directory) {
    auto sources = coordinator.review_sources();
    if (!sources) return std::unexpected(sources.error().sentence());
    // Starts as an explicit array so that a task without sources yields an empty list and not
    // null.
    json kept = json::array();
    for (const ReviewSource& source : *sources)
        if (source.task_id == task_id) kept.push_back(torvi::json::to_value(source));
    auto view = repositories::load(private_directory);
    if (!view) return std::unexpected(std::move(view.error()));
    return json{{"repositories", torvi::json::to_value(*view)}, {"sources", std::move(kept)}};
}

// Creates or updates the source for one task and repository. Nothing is stored until the last
// call, so a refusal at any earlier step leaves the saved sources as they were. The worktree is
// captured even for a disabled source, because the base revision, fingerprint and head that are
// stored come from that capture.
platform::Task<Checked<json>> save_source(DesktopState& state,
                                          const torvi_client::Coordinator& coordinator,
                                          SourceSettings settings) {
    if (auto allowed = publication_access(coordinator, settings.task_id); !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    auto worktree = discovered(state.private_directory, settings.worktree_id);
    if (!worktree) co_return std::unexpected(std::move(worktree.error()));

    ReviewQuery shared{ReviewQuery::Repositories{}};
    auto listed = co_await query_review(coordinator, std::move(shared));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    const auto stale = listed->find("stale");
    // The same strict reading as for heads: a list not clearly marked as fresh is refused, since
    // the key and name saved below are taken from it.
    if (stale == listed->end() || !stale->is_boolean() || stale->get<bool>())
        co_return refused(sentences::repositories_stale);
    std::optional<json> repository;
    // Stays null when the reply has an unexpected shape, which then ends in the same refusal as an
    // unknown repository.
    const json* items = nullptr;
    if (const auto data = listed->find("data"); data != listed->end() && data->is_object())
        if (const auto found = data->find("items"); found != data->end() && found->is_array())
            items = &*found;
    if (items)
        for (const json& item : *items)
            if (text_member(item, "id") == settings.repository_id) {
                repository = item;
                break;
            }
    if (!repository) co_return refused(sentences::shared_repository_unknown);

    auto online = co_await heads(coordinator, settings.task_id);
    if (!online) co_return std::unexpected(std::move(online.error()));
    // Empty when nothing has been published for this task and repository; the base comparison
    // below is then skipped.
    const std::optional<json> head = current_head(*online, settings.repository_id);
    // Before any Git work: enabling needs the fingerprint of a preview.
    if (settings.enabled && !settings.expected_identity)
        co_return refused(sentences::preview_before_enabling);

    // A copy, because the name and path of worktree are still needed when the source is built.
    torvi_repositories::Repository record = *worktree;
    // Without an expected identity, which only a disabled source may lack, whatever fingerprint is
    // found now is accepted and stored.
    auto captured = co_await capture(std::move(record), settings.base_revision, previous_head(head),
                                     settings.expected_identity);
    if (!captured) co_return std::unexpected(std::move(captured.error()));
    // Once a head exists, its base is binding: a head based on "b1" refuses a capture based on
    // "b2". A head without a textual base is refused as well, because nullopt equals no revision.
    if (head && text_member(*head, "base_revision") != captured->snapshot.task.base_revision)
        co_return refused(sentences::base_differs);

    auto sources = coordinator.review_sources();
    if (!sources) co_return std::unexpected(sources.error().sentence());
    // Points into sources, which must stay alive and unchanged until the id and last_head have
    // been read.
    const ReviewSource* existing = nullptr;
    for (const ReviewSource& source : *sources)
        if (source.task_id == settings.task_id && source.repository_id == settings.repository_id) {
            existing = &source;
            break;
        }
    std::string id;
    if (existing) {
        // A task and repository pair keeps its id when it is saved again, so whoever holds that id
        // can still refer to the source.
        id = existing->id;
    } else {
        auto fresh = uuid::random_v4();
        if (!fresh) co_return refused(sentences::inspection_unfinished);
        id = uuid::to_text(*fresh);
    }
    // Key and name come from the shared list, not from the settings, so the caller cannot store
    // others.
    const std::optional<std::string> key = text_member(*repository, "key");
    if (!key) co_return refused(sentences::repository_key_invalid);
    const std::optional<std::string> name = text_member(*repository, "name");
    if (!name) co_return refused(sentences::repository_name_invalid);

    const torvi_tasks::reviews::DiffComparison& task = captured->snapshot.task;
    // The values are positional and must follow the field order of ReviewSource. Of an existing
    // source only the id enters here; last_head is set just below, and an earlier error is not
    // carried over.
    ReviewSource source{std::move(id),
                        settings.task_id,
                        settings.repository_id,
                        *key,
                        *name,
                        settings.worktree_id,
                        worktree->name,
                        worktree->path,
                        task.base_revision,
                        captured->identity_fingerprint,
                        settings.mode,
                        settings.enabled,
                        std::nullopt,
                        std::nullopt};
    // Changed files stay to be published: the watcher compares the head with `last_head`.
    if (!task.files.empty())
        source.last_head = existing ? existing->last_head : std::nullopt;
    else
        source.last_head = task.head_revision;
    auto saved = coordinator.save_review_source(std::move(source));
    if (!saved) co_return std::unexpected(saved.error().sentence());
    // Answers with the source as the coordinator returned it, not with the local one, which has
    // been moved away.
    co_return torvi::json::to_value(*saved);
}

// Captures a worktree without saving or publishing anything. The repository is optional: with one,
// its head supplies the previous revision and fixes the base; without one, no heads are fetched
// and the given base stands. The fingerprint in the reply is what save_source expects back when a
// source is enabled.
platform::Task<Checked<json>> preview(DesktopState& state,
                                      const torvi_client::Coordinator& coordinator,
                                      std::string task_id, std::string worktree_id,
                                      std::string base_revision,
                                      std::optional<std::string> repository_id) {
    if (auto allowed = publication_access(coordinator, task_id); !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    auto worktree = discovered(state.private_directory, worktree_id);
    if (!worktree) co_return std::unexpected(std::move(worktree.error()));
    std::optional<json> head;
    if (repository_id) {
        auto online = co_await heads(coordinator, task_id);
        if (!online) co_return std::unexpected(std::move(online.error()));
        head = current_head(*online, *repository_id);
    }
    // No identity is expected yet, since a preview is where the caller first learns it.
    auto captured = co_await capture(std::move(*worktree), std::move(base_revision),
                                     previous_head(head), std::nullopt);
    if (!captured) co_return std::unexpected(std::move(captured.error()));
    const torvi_tasks::reviews::DiffComparison& task = captured->snapshot.task;
    // Refuses early what save_source would refuse later, so a preview does not show a comparison
    // against a base that cannot be used.
    if (head && text_member(*head, "base_revision") != task.base_revision)
        co_return refused(sentences::base_fixed);
    co_return json{{"base_revision", task.base_revision},
                   {"head_revision", task.head_revision},
                   {"identity_fingerprint", captured->identity_fingerprint},
                   {"snapshot", torvi::json::to_value(captured->snapshot)},
                   {"worktree_id", std::move(worktree_id)}};
}

}  // namespace

// Publishes the current state of a saved source, or records that there is nothing new. The
// coordinator and source are taken by value so that they live across the awaits, and the caller's
// own source is not updated. A refusal before the capture result is compared leaves the saved
// source untouched; after a submission the source is saved whatever the outcome. It takes no lock:
// publish_checkpoint calls it with the lock held.
platform::Task<Checked<json>> publish_source(DesktopState& state,
                                            torvi_client::Coordinator coordinator,
                                            ReviewSource source) {
    if (auto allowed = publication_access(coordinator, source.task_id); !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    // Access is checked first, so a user who may not publish learns that and not whether the
    // source is enabled.
    if (!source.enabled) co_return refused(sentences::source_disabled);
    auto worktree = discovered(state.private_directory, source.worktree_id);
    if (!worktree) co_return std::unexpected(std::move(worktree.error()));
    // The id alone is not enough: a worktree found under the same id at another path is refused,
    // since the source was saved for the old path.
    if (worktree->path != source.path) co_return refused(sentences::worktree_moved);
    auto pending = coordinator.pending_checkpoint_operation(source.task_id, source.repository_id);
    if (!pending) co_return std::unexpected(pending.error().sentence());
    // A second checkpoint is not started while one for the same task and repository is pending.
    // The test comes before the heads are fetched and the worktree is read, so a refused call
    // costs neither.
    if (*pending) co_return refused(sentences::checkpoint_pending);
    auto online = co_await heads(coordinator, source.task_id);
    if (!online) co_return std::unexpected(std::move(online.error()));
    const std::optional<json> head = current_head(*online, source.repository_id);
    // Uses the base and fingerprint stored with the source, so the caller cannot vary them at
    // publication.
    auto captured = co_await capture(std::move(*worktree), source.base_revision,
                                     previous_head(head), source.identity_fingerprint);
    if (!captured) co_return std::unexpected(std::move(captured.error()));
    torvi_tasks::reviews::CheckpointSnapshot& snapshot = captured->snapshot;
    // Copied because the snapshot is moved into the request below, while the head is needed again
    // after the reply.
    const std::string captured_head = snapshot.task.head_revision;

    // Three cases show the rule. Head "h1" and capture "h1" is already published. No head and no
    // changed files leaves nothing to publish. Head "h1" and capture "h2" is submitted even when
    // the file list is empty, because the online head has to follow the worktree.
    const bool published = head && text_member(*head, "head_revision") == captured_head;
    if (published || (!head && snapshot.task.files.empty())) {
        // Marks this head as handled and clears an old error even though nothing was sent.
        source.last_head = captured_head;
        source.error.reset();
        auto saved = coordinator.save_review_source(std::move(source));
        if (!saved) co_return std::unexpected(saved.error().sentence());
        json reply = {{"state", "unchanged"}};
        // The receipt is the existing head, so it is present only when this exact revision was
        // published before, not in the case without changes.
        if (published) reply["receipt"] = *head;
        co_return reply;
    }

    // Names the head this checkpoint follows, as seen before the capture. It stays empty for a
    // first checkpoint.
    std::optional<std::string> expected_previous;
    if (head) expected_previous = text_member(*head, "id");
    ReviewMutation request{ReviewMutation::Publish{source.task_id, source.repository_id,
                                                   std::move(expected_previous),
                                                   std::move(snapshot)}};
    auto submitted = co_await coordinator.mutate_review(std::move(request));
    if (!submitted) {
        // last_head moves forward only after a confirmed reply. In this branch and the last one it
        // keeps its old value while the reason is stored in error, so the revision is not recorded
        // as published.
        source.error = submitted.error().sentence();
    } else if (text_member(*submitted, "state") == "confirmed") {
        source.last_head = captured_head;
        source.error.reset();
    } else {
        // A reply arrived but did not confirm the publication. Its own error text is preferred,
        // with a general sentence when it has none.
        source.error = text_member(*submitted, "error")
                           .value_or(std::string(sentences::publication_unconfirmed));
    }
    // The source's own save decides the answer, even after a confirmed publication.
    auto saved = coordinator.save_review_source(std::move(source));
    if (!saved) co_return std::unexpected(saved.error().sentence());
    // Reached only when the save succeeded, so the error returned here is also the one stored with
    // the source. If both fail, the caller sees the save's error.
    if (!submitted) co_return std::unexpected(submitted.error().sentence());
    co_return std::move(*submitted);
}

platform::Task<ReviewAnswer> review_sources(DesktopState& state, ProfileIdentity profile,
                                            std::string task_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The listing needs no access check of its own: it reads sources for any task id and gives an
    // empty list when none match.
    co_return answer(saved_sources(*coordinator, task_id, state.private_directory));
}

platform::Task<ReviewAnswer> save_review_source(DesktopState& state, ProfileIdentity profile,
                                                SourceSettings settings,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The lock is kept through the online queries, the capture and the save, so no other command
    // that takes it can alter the source between lookup and storage.
    auto saved = co_await save_source(state, *coordinator, std::move(settings));
    co_return answer(std::move(saved));
}

platform::Task<ReviewAnswer> remove_review_source(DesktopState& state, ProfileIdentity profile,
                                                  std::string source_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    if (auto removed = coordinator->remove_review_source(source_id); !removed)
        co_return std::unexpected(removed.error().sentence());
    // Answers carry encoded JSON text, and a removal has nothing to report, so the text is a JSON
    // null.
    co_return std::string("null");
}

platform::Task<ReviewAnswer> preview_checkpoint(DesktopState& state, ProfileIdentity profile,
                                                std::string task_id, std::string worktree_id,
                                                std::string base_revision,
                                                std::optional<std::string> repository_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The strings are moved into the helper's own parameters, which keeps them alive across its
    // awaits.
    auto previewed = co_await preview(state, *coordinator, std::move(task_id),
                                      std::move(worktree_id), std::move(base_revision),
                                      std::move(repository_id));
    co_return answer(std::move(previewed));
}

platform::Task<ReviewAnswer> publish_checkpoint(DesktopState& state, ProfileIdentity profile,
                                                std::string source_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The source is looked up again under the lock, so publication works with the settings saved
    // last and not with a copy the caller may have seen earlier.
    auto sources = coordinator->review_sources();
    if (!sources) co_return std::unexpected(sources.error().sentence());
    // Takes the match out of the local list. An id that is not found, for instance because the
    // source was removed in the meantime, is refused below.
    std::optional<ReviewSource> chosen;
    for (ReviewSource& source : *sources)
        if (source.id == source_id) {
            chosen = std::move(source);
            break;
        }
    if (!chosen) co_return refused(sentences::source_unavailable);
    auto published = co_await publish_source(state, *coordinator, std::move(*chosen));
    co_return answer(std::move(published));
}

}  // namespace torvi::shell::reviews
