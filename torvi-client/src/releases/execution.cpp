// One saved release change carried to its end: sent once, its receipt kept, the release
// re-read and compared, and the operation confirmed together with its cached detail reply.

#include "torvi_client/releases/execution.h"

#include <optional>
#include <string>
#include <utility>

#include "../failures.h"
#include "../reading.h"
#include "../saved_but_unconfirmed.h"
#include "torvi/json/strict_equal.h"
#include "torvi/json/write.h"
#include "torvi/platform/kill_point.h"
#include "torvi_client/inner.h"
#include "torvi_client/releases/checks.h"
#include "torvi_client/releases/service.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client::releases {
namespace {

using nlohmann::json;
using torvi::platform::kill_point;
using torvi::platform::Task;
using torvi_tasks::releases::ReleaseMutation;
using torvi_tasks::releases::ReleaseQuery;

// The pending condition keeps a late receipt from touching a row that is already settled. An error
// left by an earlier attempt is cleared in the same statement, so a row with a new receipt does
// not still show the old failure.
constexpr std::string_view kStoreReceipt =
    "UPDATE release_operations SET receipt=?1,error=NULL WHERE operation_id=?2 AND "
    "state='pending'";
// It names no earlier state, unlike the two statements beside it; execute turns away operations
// that are not pending before this one can run.
constexpr std::string_view kConfirm =
    "UPDATE release_operations SET state='confirmed',error=NULL WHERE operation_id=?1";
// The new state may itself be 'pending': a failure that can be retried only records its sentence,
// and the row stays open for the next attempt.
constexpr std::string_view kSettle =
    "UPDATE release_operations SET state=?1,error=?2 WHERE operation_id=?3 AND state='pending'";

// A cursor of the comment pages: an integer in the signed 64-bit range; anything else ends them.
std::optional<std::int64_t> cursor_of(const json& value) {
    return bounded_integer(value, std::numeric_limits<std::int64_t>::min());
}

// Takes the cache lock for its own duration and changes only the row. The caller copies the
// receipt into its Operation afterwards, so memory does not get ahead of the database.
std::expected<void, ClientError> store_receipt(const Coordinator& self, const Operation& operation,
                                               const json& receipt) {
    const std::string text = torvi::json::dump(receipt);
    CacheGuard cache = self.lock_cache();
    auto update = cache->database.prepare(kStoreReceipt);
    if (!update || !update->bind(1, std::string_view(text)) ||
        !update->bind(2, std::string_view(operation.operation_id)) || !update->run())
        return cache_failed();
    return {};
}

// The found comment against the receipt and, for a comment request, the request and the
// profile's user.
std::expected<void, ClientError> comment_matches(const Coordinator& self,
                                                 const ReleaseMutation& request,
                                                 const json& receipt, const json& item) {
    using torvi::json::strict_equal;
    const json null = nullptr;
    // Each test below can only turn this to false, and the verdict falls once at the end.
    bool same = strict_equal(member(item, "feedback_id"), member(receipt, "feedback_id"));
    const auto item_version = bounded_integer(member(item, "plan_version"),
                                              std::numeric_limits<std::int64_t>::min());
    // The item's version must first read as a bounded integer, so two equal values that are not
    // integers still count as a mismatch.
    same = same && item_version && strict_equal(json(*item_version), member(receipt, "plan_version"));
    if (const auto* comment = std::get_if<ReleaseMutation::Comment>(&request.kind)) {
        // An absent task becomes JSON null here, so a request without a task is not satisfied by a
        // found comment that names one.
        const json task = comment->task_id ? json(*comment->task_id) : null;
        const json version = comment->task_version ? json(*comment->task_version) : null;
        same = same && strict_equal(member(item, "task_id"), task) &&
               strict_equal(member(item, "task_version"), version) &&
               strict_equal(member(item, "author_user_id"), json(self.inner().profile.user_id));
    }
    if (!same) return failure(sentences::unsupported_data);
    return {};
}

// The confirmed comment on the detail page or on at most 20 further pages.
Task<std::expected<void, ClientError>> find_comment(Coordinator self, ReleaseMutation request,
                                                    json receipt, std::string release_id,
                                                    json detail) {
    // The caller has checked that comment_id is a string; get would throw on another type.
    const std::string comment_id = receipt["comment_id"].get<std::string>();
    json page = member(detail, "comments");
    if (!page.is_array()) co_return failure(sentences::unsupported_data);
    std::optional<std::int64_t> cursor = cursor_of(member(detail, "next_comments_before"));
    // Required even when the comment is already on the first page, because every further page is
    // asked for with this same watermark.
    const std::optional<std::int64_t> watermark = cursor_of(member(detail, "watermark"));
    if (!watermark) co_return failure(sentences::unsupported_data);
    int further = 0;
    while (true) {
        for (const json& item : page) {
            const json& id = member(item, "id");
            // The first item with the right id decides the result. If its content does not match,
            // the search ends with that failure instead of moving on to later pages.
            if (id.is_string() && id.get_ref<const std::string&>() == comment_id)
                co_return comment_matches(self, request, receipt, item);
        }
        // Tested after the page has been searched, so the last permitted page still counts: with
        // 20 further pages allowed, up to 21 pages are read, the detail's own included. A missing
        // cursor ends the search sooner.
        if (!cursor || further == kFurtherCommentPages)
            co_return failure(sentences::resynchronize);
        ++further;
        ReleaseQuery next{ReleaseQuery::Comments{release_id, *cursor, *watermark}};
        auto reply = co_await fetch_release(self, std::move(next));
        if (!reply) co_return std::unexpected(reply.error());
        page = member(*reply, "items");
        if (!page.is_array()) co_return failure(sentences::unsupported_data);
        // The cursor comes from the newest reply; if it is not an integer, the page just read is
        // searched and then the loop stops.
        cursor = cursor_of(member(*reply, "next_before"));
    }
}

// The confirmation, its trim and its cached detail in one transaction: the row is confirmed
// exactly when its detail is cached.
std::expected<json, ClientError> finish_release(const Coordinator& self, const Operation& saved,
                                                const ReleaseQuery& query, const json& detail) {
    // Held from the access check to the commit, so the connection and revision read here still
    // apply when the rows are written.
    CacheGuard cache = self.lock_cache();
    // Access can be withdrawn while the detail is being fetched; the row then stays unconfirmed
    // and nothing is cached.
    if (cache->view->connection == "unauthorized") return failure(sentences::access_revoked);
    sqlite::Database& database = cache->database;
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    auto confirm = database.prepare(kConfirm);
    if (!confirm || !confirm->bind(1, std::string_view(saved.operation_id)) || !confirm->run())
        return cache_failed();
    // The row just confirmed is counted too, and the trim goes by age, so an operation that stayed
    // pending for long can be dropped here itself. The result is therefore built from `saved`, not
    // read back from the table.
    if (auto trimmed = trim_history(database); !trimmed) return std::unexpected(trimmed.error());
    if (auto cached = cache_query(database, query, detail, cache->view->release_revision); !cached)
        return std::unexpected(cached.error());
    kill_point("release.confirming");
    if (!transaction->commit()) return cache_failed();
    // The copy turns confirmed only after the commit, so a failed commit does not yield a
    // confirmed value.
    Operation operation = saved;
    operation.state = std::string(state::confirmed);
    operation.error.reset();
    return value_of(operation);
}

// Steps 3 to 7: send once, keep the receipt, re-read, find a comment, finish. `sent` tells
// whether the command went to the service, now or in an earlier attempt.
Task<std::expected<json, ClientError>> confirm_release(Coordinator self, Operation& operation,
                                                       bool& sent) {
    // Set before the post is awaited: a post that fails may still have reached the service, and
    // execute must treat it as possibly done. Both references point into execute's frame, which
    // outlives this task because it awaits it.
    sent = true;
    // With a saved receipt the command is not posted again and the work resumes at the re-read.
    // Without one, a retry posts again under the same operation_id.
    if (!operation.receipt) {
        auto reply = co_await release_post(self, std::string(kCommandsPath), operation.request,
                                           operation.operation_id);
        if (!reply) co_return std::unexpected(reply.error());
        // Checked before it is stored, because a later attempt takes the saved receipt as it is
        // and skips this step.
        if (auto checked = validate_receipt(operation.request, *reply); !checked)
            co_return std::unexpected(checked.error());
        kill_point("release.replied");
        if (auto stored = store_receipt(self, operation, *reply); !stored)
            co_return std::unexpected(stored.error());
        // The reply is moved only after store_receipt has written it out.
        operation.receipt = std::move(*reply);
        operation.error.reset();
        kill_point("release.receipt_stored");
        // Raising the revision lets a query that was under way during the change see that its
        // answer is stale.
        if (auto raised = invalidate_releases(self); !raised)
            co_return std::unexpected(raised.error());
        kill_point("release.invalidated");
    }
    const json& receipt = *operation.receipt;
    const json& release_id = member(receipt, "release_id");
    if (!release_id.is_string()) co_return failure(sentences::unsupported_data);
    auto plan_version = positive(member(receipt, "plan_version"));
    if (!plan_version) co_return std::unexpected(plan_version.error());
    // One query serves both as the request and, in finish_release, as the cache key, so the cached
    // detail is found under the exact plan version named by the receipt.
    const ReleaseQuery query{
        ReleaseQuery::Detail{release_id.get<std::string>(), *plan_version}};
    auto detail = co_await fetch_release(self, query);
    if (!detail) co_return std::unexpected(detail.error());
    if (auto canonical = validate_canonical(operation.request, receipt, *detail); !canonical)
        co_return std::unexpected(canonical.error());
    if (member(receipt, "comment_id").is_string()) {
        auto found = co_await find_comment(self, operation.request, receipt,
                                           release_id.get<std::string>(), *detail);
        if (!found) co_return std::unexpected(found.error());
    }
    co_return finish_release(self, operation, query, *detail);
}

// Access is rechecked before the state is looked at, so even the saved outcome of a finished
// operation is withheld when the check fails.
Task<std::expected<json, ClientError>> execute(Coordinator self, Operation operation) {
    if (auto checked = co_await self.recheck_access(); !checked)
        co_return std::unexpected(checked.error());
    // Confirmed and failed operations are returned as saved; nothing is sent for them, also on a
    // retry.
    if (operation.state != state::pending) co_return value_of(operation);
    bool sent = false;
    auto confirmed = co_await confirm_release(self, operation, sent);
    if (confirmed) co_return confirmed;
    const std::string& sentence = confirmed.error().sentence();
    // Only a failure that fails_for_good recognizes closes the row; after any other one it can be
    // executed again.
    const std::string_view settled = fails_for_good(sentence) ? state::failed : state::pending;
    CacheGuard cache = self.lock_cache();
    auto update = cache->database.prepare(kSettle);
    std::expected<void, ClientError> recorded;
    if (!update || !update->bind(1, settled) || !update->bind(2, std::string_view(sentence)) ||
        !update->bind(3, std::string_view(operation.operation_id)) || !update->run())
        recorded = cache_failed();
    // The flag is true for a command that may have reached the service and was not refused for
    // good. Such an operation can be returned as a value marked saved but unconfirmed, so this is
    // decided before either error is returned.
    if (auto unsaved = unsaved_outcome(sent && settled != state::failed, confirmed.error(), recorded))
        co_return value_of(saved_but_unconfirmed(std::move(operation), *unsaved));
    // A failure to record the outcome takes precedence over the error that was to be recorded.
    if (!recorded) co_return std::unexpected(recorded.error());
    co_return confirmed;
}

}  // namespace

// Decides by the wording of the sentence: two must match whole, while two phrases may stand
// anywhere in it and are case-sensitive. Rewording a sentence can therefore change whether an
// operation is closed as failed or left pending.
bool fails_for_good(std::string_view sentence) {
    return sentence == sentences::release_rejected || sentence == sentences::release_plan_changed ||
           sentence.find("pilot") != std::string_view::npos ||
           sentence.find("different original content") != std::string_view::npos;
}

// Changes a copy of the view and hands it to save under the same lock, so no other holder of the
// lock can come between reading the revision and saving it. It takes the lock itself.
std::expected<void, ClientError> invalidate_releases(const Coordinator& coordinator) {
    CacheGuard cache = coordinator.lock_cache();
    ClientView view = *cache->view;
    view.release_revision = saturating_increment(view.release_revision);
    return coordinator.save(cache, std::move(view));
}

// Both callers hold the release lock until this task ends, which keeps two release operations from
// being executed side by side under it.
Task<std::expected<json, ClientError>> execute_release(Coordinator coordinator,
                                                       Operation operation) {
    return execute(std::move(coordinator), std::move(operation));
}

}  // namespace torvi_client::releases
