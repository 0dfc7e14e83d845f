// The comment outbox: comments queued on this device under their operation ids, sent in queue
// order by the sync worker's flush, each with its operation id as the idempotency key.

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "failures.h"
#include "reading.h"
#include "torvi/json/write.h"
#include "torvi/platform/kill_point.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/path_segment.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"
#include "torvi_client/text.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using torvi::platform::kill_point;

// One pending row of a flush.
struct QueuedComment {
    // The operation id, sent as the Idempotency-Key; a row sent again carries the same key.
    std::string id;
    std::string task_id;
    std::string body;
    // The version the view held when the comment was queued, not the one current at sending.
    std::int64_t task_version = 0;
};

// The task's version in the view: the first task of exactly that id text, with an integer
// version in the signed 64-bit range.
std::optional<std::int64_t> cached_task_version(const ClientView& view, std::string_view task_id) {
    for (const ServerRow& task : view.tasks) {
        const json& id = member(task, "id");
        if (!id.is_string() || id.get_ref<const std::string&>() != task_id) continue;
        // The first match decides: if its version is unusable the result is none, and later rows
        // with the same id are not tried.
        return bounded_integer(member(task, "version"), std::numeric_limits<std::int64_t>::min());
    }
    return std::nullopt;
}

// The task and body already kept under the operation id (queued or receipted), or none.
std::expected<std::optional<std::pair<std::string, std::string>>, ClientError> kept_content(
    sqlite::Database& database, std::string_view operation_id) {
    // Both tables are searched because an id stays taken once its receipt exists, even if the
    // outbox no longer holds the row. While both hold it, either copy will do, as the receipt is
    // copied from the outbox row.
    auto select = database.prepare(
        "SELECT task_id,body FROM outbox WHERE id=?1 UNION ALL SELECT task_id,body FROM "
        "feedback_receipts WHERE operation_id=?1 LIMIT 1");
    if (!select || !select->bind(1, operation_id)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<std::pair<std::string, std::string>>{};
    auto task_id = select->text(0);
    auto body = select->text(1);
    if (!task_id || !body) return cache_failed();
    return std::optional{std::pair{std::move(*task_id), std::move(*body)}};
}

// Counts rows in every state, so failed comments also take up room under kOutboxLimit.
std::expected<std::int64_t, ClientError> outbox_rows(sqlite::Database& database) {
    auto count = database.prepare("SELECT count(*) FROM outbox");
    if (!count) return cache_failed();
    auto row = count->step();
    // An aggregate without GROUP BY yields a row even for an empty table, so a missing row is a
    // failure, not a count of zero.
    if (!row || !*row) return cache_failed();
    return count->integer(0);
}

// Replaces the master view by a copy with the outbox reloaded, and publishes it.
std::expected<void, ClientError> reload_pending(const Coordinator& self, CacheGuard& cache) {
    auto pending = load_pending(cache->database);
    if (!pending) return std::unexpected(pending.error());
    // Published views are const and shared, so the change goes into a copy and the pointer is
    // swapped; a reader that holds the old view keeps it unchanged. The caller's guard covers the
    // load, the swap and the publishing.
    ClientView view = *cache->view;
    view.pending = std::move(*pending);
    cache->view = std::make_shared<const ClientView>(std::move(view));
    self.publish(cache);
    return {};
}

std::expected<std::vector<QueuedComment>, ClientError> pending_rows(sqlite::Database& database) {
    // Rowid order is the order of queueing. A row stays 'pending' while it is being sent, so a
    // flush that stops before an answer is recorded leaves it for the next one. Failed rows are
    // not selected and so are not sent again by a flush.
    auto select = database.prepare(
        "SELECT id,task_id,body,task_version FROM outbox WHERE state='pending' ORDER BY rowid");
    if (!select) return cache_failed();
    std::vector<QueuedComment> rows;
    while (true) {
        auto row = select->step();
        if (!row) return cache_failed();
        if (!*row) return rows;
        auto id = select->text(0);
        auto task_id = select->text(1);
        auto body = select->text(2);
        if (!id || !task_id || !body) return cache_failed();
        rows.push_back({std::move(*id), std::move(*task_id), std::move(*body), select->integer(3)});
    }
}

// The request body, keys in sorted order: {"anchor":{"kind":"task","task_id":…,
// "task_version":…},"body":…}.
std::string feedback_request(const QueuedComment& row) {
    // Every value comes from the stored row, so sending it again produces the same bytes under the
    // same idempotency key. Both strings go through write_string, which quotes and escapes them;
    // the version is a plain number.
    torvi::json::StringSink sink;
    sink.append(std::string_view(R"({"anchor":{"kind":"task","task_id":)"));
    torvi::json::write_string(sink, row.task_id);
    sink.append(std::string_view(R"(,"task_version":)"));
    sink.append(std::string_view(std::to_string(row.task_version)));
    sink.append(std::string_view(R"(},"body":)"));
    torvi::json::write_string(sink, row.body);
    sink.append('}');
    return sink.take();
}

std::expected<void, ClientError> mark_failed(const Coordinator& self, const QueuedComment& row,
                                             const ClientError& rejection) {
    // Takes the cache lock itself, so flush_outbox calls it while holding no guard of its own. The
    // rejection's sentence is stored with the row, and the reload then shows it in the published
    // view.
    CacheGuard cache = self.lock_cache();
    auto update = cache->database.prepare("UPDATE outbox SET state='failed',error=?1 WHERE id=?2");
    if (!update || !update->bind(1, std::string_view(rejection.sentence())) ||
        !update->bind(2, std::string_view(row.id)) || !update->run())
        return cache_failed();
    return reload_pending(self, cache);
}

// The receipt and the row's feedback id, in one transaction.
std::expected<void, ClientError> record_receipt(sqlite::Database& database,
                                                const QueuedComment& row,
                                                const std::string& feedback_id) {
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    // Both statements take the feedback id as ?1 and the row id as ?2, so one loop binds either.
    // The insert reads task, body and version from the outbox row, which must therefore still be
    // there. OR IGNORE keeps a receipt that already exists when the same operation is recorded
    // again.
    for (const char* sql :
         {"INSERT OR IGNORE INTO feedback_receipts(operation_id,task_id,body,task_version,"
          "feedback_id) SELECT id,task_id,body,task_version,?1 FROM outbox WHERE id=?2",
          "UPDATE outbox SET feedback_id=?1 WHERE id=?2"}) {
        auto statement = database.prepare(sql);
        if (!statement || !statement->bind(1, std::string_view(feedback_id)) ||
            !statement->bind(2, std::string_view(row.id)) || !statement->run())
            return cache_failed();
    }
    if (!transaction->commit()) return cache_failed();
    return {};
}

// The coroutine holds its own handle, so the state outlives a caller's copy.
torvi::platform::Task<std::expected<void, ClientError>> flush_outbox(Coordinator self) {
    Inner& inner = self.inner();
    std::vector<QueuedComment> rows;
    {
        // The lock is held only while the rows are copied and not across the sends below, so
        // comments can be queued during a slow request. A comment added after this read waits for
        // the next flush.
        CacheGuard cache = self.lock_cache();
        auto read = pending_rows(cache->database);
        if (!read) co_return std::unexpected(read.error());
        rows = std::move(*read);
    }
    for (const QueuedComment& row : rows) {
        torvi::platform::HttpRequest request;
        request.method = "POST";
        request.url = self.url("tasks/" + path_segment(row.task_id) + "/feedback");
        request.headers = {{"Authorization", "Bearer " + inner.profile.token},
                           {"Idempotency-Key", row.id},
                           {"Content-Type", "application/json"}};
        request.body = feedback_request(row);
        // Asked again before each send, because a revocation may be recorded while an earlier row
        // is on its way; the remaining rows then stay pending.
        if (self.view()->connection == "unauthorized") co_return failure(sentences::access_revoked);

        kill_point("outbox.posting");
        auto reply = co_await inner.http_client.send(std::move(request));
        // Stopping here, rather than going on to the next row, keeps the queue order: this row and
        // those behind it remain pending.
        if (!reply) co_return failure(sentences::service_unreachable);
        auto answer = co_await Coordinator::response(std::move(*reply));
        if (!answer) {
            const std::string& sentence = answer.error().sentence();
            // These two failures say nothing about the comment itself, so the flush ends and the
            // row stays pending. Any other failure is taken as a rejection of this one comment: it
            // is marked failed and the loop goes on, so it doesn't hold up the rows behind it.
            if (sentence == sentences::service_unreachable || sentence == sentences::access_revoked)
                co_return std::unexpected(answer.error());
            if (auto marked = mark_failed(self, row, answer.error()); !marked)
                co_return marked;
            continue;
        }
        const json& feedback_id = member(*answer, "feedback_id");
        // Checked before anything is written: an answer without a UUID ends the flush with no
        // receipt, and the row stays pending.
        if (!feedback_id.is_string() ||
            !torvi::uuid::is_uuid_text(feedback_id.get_ref<const std::string&>()))
            co_return failure(sentences::unsupported_data);
        kill_point("outbox.replied");

        // One guard covers the receipt and the save, so no other holder of the lock sees the state
        // between them. It is released at the end of the pass, before the next request is awaited.
        // The receipt is committed first and so outlasts a failed save.
        CacheGuard cache = self.lock_cache();
        if (auto recorded =
                record_receipt(cache->database, row, feedback_id.get_ref<const std::string&>());
            !recorded)
            co_return recorded;
        kill_point("outbox.receipted");
        if (auto saved = self.save(cache, *cache->view); !saved) co_return saved;
    }
    co_return std::expected<void, ClientError>{};
}

}  // namespace

std::expected<SharedView, ClientError> Coordinator::add_feedback(
    std::string_view task_id, std::string_view body, std::optional<std::string> operation_id) const {
    // A caller that may repeat the call should pass its own id: each call without one draws a new
    // id and so queues a separate comment.
    if (!operation_id) {
        auto fresh = torvi::uuid::random_v4();
        if (!fresh) return failure(sentences::comment_operation_invalid);
        operation_id = torvi::uuid::to_text(*fresh);
    }
    return add_feedback_with_id(task_id, body, *operation_id);
}

std::expected<SharedView, ClientError> Coordinator::add_feedback_with_id(
    std::string_view task_id, std::string_view body, std::string_view operation_id) const {
    // The arguments are checked before the lock is taken, so a malformed call neither waits for
    // the cache nor touches it.
    if (auto checked = text(body, kCommentBodyLimit); !checked)
        return std::unexpected(checked.error());
    if (!torvi::uuid::is_uuid_text(operation_id))
        return failure(sentences::comment_operation_invalid);
    if (!torvi::uuid::is_uuid_text(task_id)) return failure(sentences::task_invalid);
    {
        CacheGuard cache = lock_cache();
        if (cache->view->connection == "unauthorized") return failure(sentences::access_revoked);
        sqlite::Database& database = cache->database;
        // Looked up before the version and the limit, so repeating an accepted call succeeds even
        // if the queue has filled up or the task has left the view since.
        auto kept = kept_content(database, operation_id);
        if (!kept) return std::unexpected(kept.error());
        if (*kept) {
            // Same id, task and body means the same comment: the current view is returned and no
            // second row is made. The texts are compared exactly, and any difference refuses the
            // id as taken.
            if ((*kept)->first == task_id && (*kept)->second == body) return cache->view;
            return failure(sentences::comment_operation_taken);
        }
        const auto version = cached_task_version(*cache->view, task_id);
        // The comment is anchored to a version of the task, so a task that the view lacks, or
        // holds without a usable version, can't be commented on.
        if (!version) return failure(sentences::task_not_cached);
        auto count = outbox_rows(database);
        if (!count) return std::unexpected(count.error());
        // The count is taken before the insert, so the row that brings the table to exactly
        // kOutboxLimit is accepted and the next one is refused.
        if (*count >= static_cast<std::int64_t>(kOutboxLimit))
            return failure(sentences::comment_queue_full);
        auto insert = database.prepare(
            "INSERT INTO outbox(id,task_id,body,task_version,state) "
            "VALUES(?1,?2,?3,?4,'pending')");
        if (!insert || !insert->bind(1, operation_id) || !insert->bind(2, task_id) ||
            !insert->bind(3, body) || !insert->bind(4, *version) || !insert->run())
            return cache_failed();
        kill_point("outbox.queued");
        // The row is already stored at this point, so an error from the reload doesn't undo it; a
        // repeat with the same id finds it above.
        if (auto reloaded = reload_pending(*this, cache); !reloaded)
            return std::unexpected(reloaded.error());
    }
    // Notified after the guard's block has ended, so a woken worker doesn't find the lock still
    // held by this call.
    inner_->flush_wakeup.notify();
    return view();
}

// Success means that each row read at the start was receipted or marked failed. An error means
// that the flush stopped early, and rows it had not reached are still pending.
torvi::platform::Task<std::expected<void, ClientError>> Coordinator::flush() const {
    return flush_outbox(*this);
}

}  // namespace torvi_client
