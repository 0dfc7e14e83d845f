// Group messages through their journal: saved before they are sent to "groups/feedback" under
// the operation id, every outcome written to a row that is still pending, and the newest 100
// confirmed rows kept.

#include <string>
#include <utility>

#include "torvi/json/parse.h"
#include "torvi/json/record.h"
#include "torvi/json/strict_equal.h"
#include "torvi/json/value_classes.h"
#include "torvi/json/write.h"
#include "torvi/platform/kill_point.h"
#include "torvi/unicode/utf8.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/groups/journal.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace groups {

std::expected<void, ClientError> initialize(sqlite::Database& database) {
    // The table keeps SQLite's implicit rowid because it is not declared WITHOUT ROWID. The
    // listing and the trim both use that rowid as the order of insertion.
    if (!database.execute("CREATE TABLE IF NOT EXISTS group_feedback_operations(operation_id "
                          "TEXT PRIMARY KEY, request TEXT NOT NULL, state TEXT NOT NULL, receipt "
                          "TEXT,error TEXT);"))
        return std::unexpected(ClientError(sentences::cache_failed));
    return {};
}

}  // namespace groups

namespace {

using connector::CommandFailure;
using connector::FailureKind;
using nlohmann::json;
using torvi::platform::kill_point;
using torvi::platform::Task;
using torvi_tasks::groups::GroupFeedback;

constexpr std::string_view kSelectRequest =
    "SELECT request FROM group_feedback_operations WHERE operation_id=?1";
// Counts failed rows as well as pending ones. kTrim deletes confirmed rows only, so a failed
// message goes on counting here.
constexpr std::string_view kUnconfirmed =
    "SELECT count(*) FROM group_feedback_operations WHERE state!='confirmed'";
constexpr std::string_view kInsertFeedbackOperation =
    "INSERT INTO group_feedback_operations(operation_id,request,state) VALUES(?1,?2,'pending')";
// json() embeds the stored texts as JSON values instead of quoted strings, and a NULL receipt
// comes out as null. Malformed stored text makes the step fail, and with it the whole listing.
constexpr std::string_view kFeedbackOperationListing =
    "SELECT json_object('operation_id',operation_id,'request',json(request),'state',state,"
    "'receipt',json(receipt),'error',error) FROM group_feedback_operations ORDER BY rowid";
// The condition on 'pending' makes the first final outcome stand: a later reply to the same
// operation matches no row and changes nothing.
constexpr std::string_view kSettle =
    "UPDATE group_feedback_operations SET state=?2,receipt=?3,error=?4 WHERE operation_id=?1 AND "
    "state='pending'";
// Keeps the ?1 confirmed rows with the highest rowids. With ?1 at 100 and 101 confirmed rows, the
// oldest one goes; pending and failed rows are never touched.
constexpr std::string_view kTrim =
    "DELETE FROM group_feedback_operations WHERE state='confirmed' AND rowid NOT IN (SELECT rowid "
    "FROM group_feedback_operations WHERE state='confirmed' ORDER BY rowid DESC LIMIT ?1)";

// Refusals made in this file share one sentence, so only the kind tells them apart.
std::unexpected<CommandFailure> refused(FailureKind kind = FailureKind::Rejected) {
    return std::unexpected(CommandFailure(kind, sentences::group_message_unconfirmed));
}

bool blank(std::string_view text) { return torvi::unicode::trim_white_space(text).empty(); }

// The saved object of that identity in the listing, or the refusal.
std::expected<json, CommandFailure> listed(const Coordinator& self, std::string_view id) {
    // This call takes the cache lock itself, so retry_message calls listed only while it holds no
    // guard.
    auto all = self.group_feedback_operations();
    if (!all) return refused(FailureKind::Unauthorized);
    for (json& entry : *all)
        if (torvi::json::text_equals(torvi::json::member(entry, "operation_id"), id))
            return std::move(entry);
    return refused();
}

// Whether the reply confirms exactly the saved message.
bool confirms(const json& request, const json& receipt) {
    using torvi::json::member;
    using torvi::json::strict_equal;
    // The checks go from shape to content: operator[] on a const object needs the key to exist, so
    // contains comes before it. The three echoed members must equal the saved request strictly,
    // and the receipt must add version 1 and a feedback id that is a UUID.
    if (!receipt.is_object()) return false;
    for (const char* key : {"group_id", "binding_id", "body"})
        if (!receipt.contains(key) || !strict_equal(receipt[key], member(request, key)))
            return false;
    return strict_equal(member(receipt, "version"), json(1)) &&
           torvi::json::is_uuid_text(member(receipt, "feedback_id"));
}

// Sends a saved message and records what came of it. It is both the second half of a publish and
// the whole of a retry, and it reads everything from the journal row, so the two behave alike. The
// coordinator and id are held by value across the suspension.
Task<std::expected<json, CommandFailure>> retry_message(Coordinator self, std::string id) {
    auto saved = listed(self, id);
    if (!saved) co_return std::unexpected(saved.error());
    // A confirmed or failed row is returned as it stands and nothing is sent again.
    if (!torvi::json::text_equals(torvi::json::member(*saved, "state"), "pending"))
        co_return std::move(*saved);
    const json request = (*saved)["request"];
    auto reply = co_await self.connector_post("groups/feedback", id, request);
    kill_point("group_feedback.replied");
    std::string_view state = "failed";
    std::optional<std::string> receipt;
    std::optional<std::string_view> error;
    if (!reply) {
        // Only an unavailable service leaves the message open to another retry. Any other failure
        // keeps the initial "failed", which is final.
        if (reply.error().kind() == FailureKind::Unavailable) state = "pending";
        error = reply.error().sentence();
    } else if (confirms(request, *reply)) {
        state = "confirmed";
        receipt = torvi::json::dump(*reply);
    } else {
        // A reply came but does not prove that this message was stored, so the row stays pending
        // with the reason in error and can be sent again.
        state = "pending";
        error = sentences::group_receipt_incomplete;
    }
    {
        // The lock is taken only now, so the cache is free while the request is on its way. The
        // block closes before listed locks it again.
        CacheGuard cache = self.lock_cache();
        auto update = cache->database.prepare(kSettle);
        if (!update || !update->bind(1, std::string_view(id)) || !update->bind(2, state) ||
            !(receipt ? update->bind(3, std::string_view(*receipt)) : update->bind_null(3)) ||
            !(error ? update->bind(4, *error) : update->bind_null(4)) || !update->run())
            co_return refused();
        auto trim = cache->database.prepare(kTrim);
        if (!trim || !trim->bind(1, groups::kConfirmedKept) || !trim->run()) co_return refused();
    }
    // Read back from the journal instead of built from the reply: if another call settled the row
    // in the meantime, the caller sees that outcome.
    co_return listed(self, id);
}

// Checks the message, records it as pending, then sends it through retry_message. Publishing again
// with the same id and the same content adds no row and works as a retry; the same id with other
// content is refused.
Task<std::expected<json, CommandFailure>> publish_message(Coordinator self, std::string id,
                                                          GroupFeedback request) {
    if (!torvi::uuid::canonical(id) || !torvi::uuid::canonical(request.group_id) ||
        !torvi::uuid::canonical(request.binding_id) || request.plan_version < 1 ||
        request.binding_generation < 1 || blank(request.body) ||
        request.body.size() > groups::kBodyLimit ||
        // Bytes that are not UTF-8 would be saved as a request the listing cannot read back.
        !torvi::unicode::is_valid_utf8(request.body))
        co_return refused();
    // This exact text is both what is stored and what a repeat is compared with, so a change in
    // how the record is written would make repeats of older rows be refused.
    const std::string text = torvi::json::to_text(request);
    {
        CacheGuard cache = self.lock_cache();
        // Both connection checks come before the journal lookup, so they stop repeats as well as
        // new messages.
        if (cache->view->connection == "unauthorized") co_return refused(FailureKind::Unauthorized);
        if (cache->view->group_connection_version == 0) co_return refused();
        sqlite::Database& database = cache->database;
        auto select = database.prepare(kSelectRequest);
        if (!select || !select->bind(1, std::string_view(id))) co_return refused();
        auto row = select->step();
        if (!row) co_return refused();
        if (*row) {
            if (select->text(0) != text) co_return refused();
        } else {
            // Only a new message is held to the limit on unconfirmed rows; a repeat already has
            // its row and skips this.
            auto count = database.prepare(kUnconfirmed);
            if (!count) co_return refused();
            auto counted = count->step();
            if (!counted || !*counted || count->integer(0) > groups::kUnconfirmedLimit)
                co_return refused();
            auto insert = database.prepare(kInsertFeedbackOperation);
            if (!insert || !insert->bind(1, std::string_view(id)) ||
                !insert->bind(2, std::string_view(text)) || !insert->run())
                co_return refused();
            // The row is stored and nothing has been sent: from here on, the message can be sent
            // by a retry with its id alone.
            kill_point("group_feedback.recorded");
        }
    }
    co_return co_await retry_message(self, std::move(id));
}

}  // namespace

Task<std::expected<json, CommandFailure>> Coordinator::publish_group_feedback(
    std::string operation_id, GroupFeedback request) const {
    // Passes a copy of the coordinator, so the task does not depend on this object staying alive.
    return publish_message(*this, std::move(operation_id), std::move(request));
}

Task<std::expected<json, CommandFailure>> Coordinator::retry_group_feedback(
    std::string operation_id) const {
    return retry_message(*this, std::move(operation_id));
}

std::expected<json, ClientError> Coordinator::group_feedback_operations() const {
    CacheGuard cache = lock_cache();
    if (cache->view->connection == "unauthorized")
        return std::unexpected(ClientError(sentences::access_revoked));
    auto select = cache->database.prepare(kFeedbackOperationListing);
    if (!select) return std::unexpected(ClientError(sentences::cache_failed));
    json operations = json::array();
    while (true) {
        auto row = select->step();
        // An empty result is a failed step, while false inside it means the rows have ended. A
        // failure at any row drops the whole list, so a caller never takes a partial one for
        // complete.
        if (!row) return std::unexpected(ClientError(sentences::cache_failed));
        if (!*row) return operations;
        const std::optional<std::string> text = select->text(0);
        if (!text) return std::unexpected(ClientError(sentences::cache_failed));
        auto parsed = torvi::json::parse(*text);
        if (!parsed) return std::unexpected(ClientError(sentences::cache_failed));
        operations.push_back(torvi::json::to_nlohmann(*parsed));
    }
}

}  // namespace torvi_client
