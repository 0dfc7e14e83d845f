// Release requests: changes recorded in the journal and executed under the release lock,
// the preview of an import, queries answered by the service or, when it is out of reach, from
// the query cache, and the journal's three listings.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "../failures.h"
#include "../history_page.h"
#include "torvi/json/parse.h"
#include "torvi/json/write.h"
#include "torvi/platform/kill_point.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/cached_query_result.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/releases/checks.h"
#include "torvi_client/releases/execution.h"
#include "torvi_client/releases/journal.h"
#include "torvi_client/releases/service.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using ReleaseOperation = releases::Operation;
using torvi::platform::kill_point;
using torvi::platform::Task;
using torvi_tasks::releases::ReleaseMutation;
using torvi_tasks::releases::ReleaseQuery;

// The state plays no part: repeating a request without an identity finds its newest row even when
// that is confirmed or failed, and its saved outcome is returned instead of a second send.
constexpr std::string_view kNewestWithText =
    "SELECT operation_id FROM release_operations WHERE request=?1 ORDER BY rowid DESC LIMIT 1";
constexpr std::string_view kPendingCount =
    "SELECT count(*) FROM release_operations WHERE state='pending'";
// Receipt and error are left out and so start as NULL.
constexpr std::string_view kInsertReleaseOperation =
    "INSERT INTO release_operations(operation_id,request,state) VALUES(?1,?2,'pending')";
// Lists every pending row plus the newest ?1 settled ones, confirmed and failed together, oldest
// first. With a limit of 3, settled rowids 1, 2, 4 and 6 and pending 3, the result is 2, 3, 4, 6.
constexpr std::string_view kReleaseOperationListing =
    "SELECT json_object('operation_id',operation_id,'state',state,'request',json(request),"
    "'receipt',json(receipt),'error',error) FROM release_operations WHERE state='pending' OR "
    "rowid IN (SELECT rowid FROM release_operations WHERE state!='pending' ORDER BY rowid DESC "
    "LIMIT ?1) ORDER BY rowid";
// The rowid comes first because it is the paging cursor, and `<` leaves out the row the cursor
// names. A NULL parameter turns its filter off. The release is looked for in the request and in
// the receipt, so an operation is also found when only its receipt names the release.
constexpr std::string_view kHistory =
    "SELECT rowid,json_object('operation_id',operation_id,'state',state,'request',json(request),"
    "'receipt',json(receipt),'error',error) FROM release_operations WHERE (?1 IS NULL OR "
    "rowid<?1) AND (?2 IS NULL OR json_extract(request,'$.release_id')=?2 OR "
    "json_extract(receipt,'$.release_id')=?2) ORDER BY rowid DESC LIMIT 21";

// The saved operation of the request: the one of the given identity, or the newest of the
// same text; otherwise a new pending row within the pending cap. Under the cache lock.
std::expected<ReleaseOperation, ClientError> record_release(
    sqlite::Database& database, const ReleaseMutation& request,
    const std::optional<std::string>& identity) {
    // Encoded once, so the text looked up below is the same text that is inserted.
    auto text = releases::encode(request);
    if (!text) return std::unexpected(text.error());
    std::optional<std::string> candidate = identity;
    if (!candidate) {
        auto select = database.prepare(kNewestWithText);
        if (!select || !select->bind(1, std::string_view(*text))) return cache_failed();
        auto row = select->step();
        if (!row) return cache_failed();
        if (*row) candidate = select->text(0);
    }
    if (candidate) {
        // An identity that has no row yet is no error; it falls through and becomes the key of the
        // new row.
        auto saved = releases::find_operation(database, *candidate);
        if (!saved) return std::unexpected(saved.error());
        if (*saved) {
            // One identity stands for one request. Reusing it for different content is refused,
            // since the saved outcome would answer another change.
            if ((*saved)->request != request) return failure(sentences::release_identity_taken);
            // Returned in whatever state it has and before the cap is tested, so a known operation
            // can be continued even when the pending limit is reached.
            return std::move(**saved);
        }
    }
    auto count = database.prepare(kPendingCount);
    if (!count) return cache_failed();
    auto counted = count->step();
    if (!counted || !*counted) return cache_failed();
    // The new row is not counted yet, so `>=` keeps the total at the limit: if it were 5, a fifth
    // pending row is accepted and a sixth refused.
    if (count->integer(0) >= releases::kPendingLimit)
        return failure(sentences::release_operations_pending);
    std::string operation_id;
    if (identity) {
        operation_id = *identity;
    } else {
        auto fresh = torvi::uuid::random_v4();
        if (!fresh) return cache_failed();
        operation_id = torvi::uuid::to_text(*fresh);
    }
    // The insert and the trim are committed together. The trim removes confirmed rows only, so it
    // cannot take the pending row just added.
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    auto insert = database.prepare(kInsertReleaseOperation);
    if (!insert || !insert->bind(1, std::string_view(operation_id)) ||
        !insert->bind(2, std::string_view(*text)) || !insert->run())
        return cache_failed();
    if (auto trimmed = releases::trim_history(database); !trimmed)
        return std::unexpected(trimmed.error());
    if (!transaction->commit()) return cache_failed();
    // Built from the values just written; the two empty fields match the NULL columns.
    return ReleaseOperation{std::move(operation_id), std::string(releases::state::pending), request,
                            std::nullopt, std::nullopt};
}

Task<std::expected<json, ClientError>> mutate_release(Coordinator self, ReleaseMutation request,
                                              std::optional<std::string> operation_id) {
    // Must come before recording, because both the lookup by text and the comparison with a saved
    // request work on the canonical form.
    if (auto canonical = request.canonicalize(); !canonical) co_return failure(canonical.error());
    std::optional<std::string> identity;
    if (operation_id) {
        // Different spellings of one UUID are brought to a single form, so they find the same row.
        // Text that is no UUID is refused before any lock is taken.
        identity = torvi::uuid::canonical(*operation_id);
        if (!identity) co_return failure(sentences::release_identity_taken);
    }
    // Kept in this frame until the coroutine ends, so it covers the recording and the whole
    // execution, not just the database step.
    auto held = self.try_lock(OperationLock::release);
    if (!held) co_return std::unexpected(held.error());
    if (auto allowed = self.release_access(); !allowed) co_return std::unexpected(allowed.error());
    std::expected<ReleaseOperation, ClientError> operation;
    {
        // The block ends the cache lock before the execution is awaited, since the steps there
        // take that lock themselves.
        CacheGuard cache = self.lock_cache();
        operation = record_release(cache->database, request, identity);
    }
    if (!operation) co_return std::unexpected(operation.error());
    // By now the row is committed and nothing has been sent. If the process stops here, the change
    // is still in the journal and can be retried by its identity.
    kill_point("release.recorded");
    co_return co_await releases::execute_release(self, std::move(*operation));
}

// Works only on a recorded operation and does not create one. A pending row continues from what it
// has saved, with or without a receipt; a settled one just returns its outcome.
Task<std::expected<json, ClientError>> retry_release(Coordinator self, std::string operation_id) {
    const std::optional<std::string> identity = torvi::uuid::canonical(operation_id);
    if (!identity) co_return failure(sentences::release_identity_taken);
    auto held = self.try_lock(OperationLock::release);
    if (!held) co_return std::unexpected(held.error());
    if (auto allowed = self.release_access(); !allowed) co_return std::unexpected(allowed.error());
    std::expected<std::optional<ReleaseOperation>, ClientError> saved;
    {
        CacheGuard cache = self.lock_cache();
        saved = releases::find_operation(cache->database, *identity);
    }
    if (!saved) co_return std::unexpected(saved.error());
    if (!*saved) co_return failure(sentences::release_operation_unavailable);
    co_return co_await releases::execute_release(self, std::move(**saved));
}

Task<std::expected<json, ClientError>> preview_release_import(Coordinator self, ReleaseMutation request) {
    if (auto canonical = request.canonicalize(); !canonical) co_return failure(canonical.error());
    // Only an import has a preview; other kinds of change are refused before the service is
    // contacted.
    if (!std::holds_alternative<ReleaseMutation::ImportPlan>(request.kind))
        co_return failure(sentences::release_rejected);
    if (auto checked = co_await self.recheck_access(); !checked)
        co_return std::unexpected(checked.error());
    // No operation id goes with the post, and neither the journal nor the release lock is
    // involved, so a preview leaves nothing to retry.
    auto reply = co_await releases::release_post(self, std::string(releases::kPreviewPath),
                                                 std::move(request), std::nullopt);
    if (!reply) co_return reply;
    if (auto checked = releases::validate_preview(*reply); !checked)
        co_return std::unexpected(checked.error());
    co_return reply;
}

Task<std::expected<json, ClientError>> query_release(Coordinator self, ReleaseQuery query) {
    if (auto canonical = query.canonicalize(); !canonical) co_return failure(canonical.error());
    // Memberships need a task planning version other than 0 in the current view; without it the
    // query is refused locally and the cache is not consulted either.
    if (std::holds_alternative<ReleaseQuery::Memberships>(query.kind) &&
        self.view()->task_planning_version == 0)
        co_return failure(sentences::memberships_unavailable);
    if (auto allowed = self.release_access(); !allowed) co_return std::unexpected(allowed.error());
    // Read before the first await, so a release change made while the query is out shows up as a
    // difference afterwards.
    const std::int64_t start_revision = self.view()->release_revision;
    // Both branches below replace this value. An access check that fails lands in the same
    // variable, so an unreachable service leads to the cache whichever of the two calls notices
    // it.
    std::expected<json, ClientError> reply = failure(sentences::service_unreachable);
    if (auto checked = co_await self.recheck_access(); !checked)
        reply = std::unexpected(checked.error());
    else
        reply = co_await releases::fetch_release(self, query);
    if (!reply) {
        // Only unreachability may be answered from the cache. Other errors, such as a refusal, are
        // passed on, so that old data does not hide them.
        if (reply.error().sentence() != sentences::service_unreachable)
            co_return std::unexpected(reply.error());
        co_return self.cached_release_query(query, reply.error().sentence());
    }
    CacheGuard cache = self.lock_cache();
    // A revocation recorded while the query was out keeps its reply out of the cache.
    if (cache->view->connection == "unauthorized") co_return failure(sentences::access_revoked);
    // Stored under the revision from before the fetch, as the reply may predate a later change. It
    // must also run before the reply is moved into the result.
    if (auto cached = releases::cache_query(cache->database, query, *reply, start_revision); !cached)
        co_return std::unexpected(cached.error());
    CachedQueryResult result = CachedQueryResult::fresh(std::move(*reply));
    // If the query began at revision 7 and a release change raised it to 8 meanwhile, the reply is
    // still returned but marked stale, and its row carries 7.
    result.stale = cache->view->release_revision != start_revision;
    co_return torvi::json::to_value(result);
}

// Each row's JSON text as a value.
std::expected<json, ClientError> parsed_row(const std::optional<std::string>& text) {
    if (!text) return cache_failed();
    auto parsed = torvi::json::parse_nlohmann(*text);
    if (!parsed) return cache_failed();
    return std::move(*parsed);
}

}  // namespace

// This wrapper and the three after it pass a copy of the coordinator by value into the coroutine,
// so the task does not depend on this object staying alive while it is suspended.
Task<std::expected<json, ClientError>> Coordinator::mutate_release_with_operation_id(
    ReleaseMutation request, std::optional<std::string> operation_id) const {
    return mutate_release(*this, std::move(request), std::move(operation_id));
}

Task<std::expected<json, ClientError>> Coordinator::retry_release_operation(
    std::string operation_id) const {
    return retry_release(*this, std::move(operation_id));
}

Task<std::expected<json, ClientError>> Coordinator::preview_release(ReleaseMutation request) const {
    return preview_release_import(*this, std::move(request));
}

Task<std::expected<json, ClientError>> Coordinator::release_query(ReleaseQuery query) const {
    return query_release(*this, std::move(query));
}

// Takes the cache lock itself; query_release calls it before taking its own. The sentence says why
// the service could not answer and travels with the result.
std::expected<json, ClientError> Coordinator::cached_release_query(
    const ReleaseQuery& query, std::string_view sentence) const {
    CacheGuard cache = lock_cache();
    // Saved data is withheld once access is revoked, even though it could still be read locally.
    if (cache->view->connection == "unauthorized") return failure(sentences::access_revoked);
    auto text = releases::cached_query(cache->database, query);
    if (!text) return std::unexpected(text.error());
    std::optional<json> data;
    // A miss is not a failure: the data stays empty and the result still carries the sentence.
    if (*text) {
        auto parsed = torvi::json::parse_nlohmann(**text);
        if (!parsed) return cache_failed();
        data = std::move(*parsed);
        // The saved reply is checked against the query and the profile's workspace on its way out,
        // so stored data that no longer passes is not shown.
        if (auto checked = releases::validate_query(query, *data, inner().profile.workspace_id);
            !checked)
            return std::unexpected(checked.error());
    }
    return torvi::json::to_value(CachedQueryResult::cached(std::move(data), std::string(sentence)));
}

// Steps through the listing under one cache lock, so the rows belong to a single state of the
// journal. One unreadable row fails the whole listing instead of being left out.
std::expected<json, ClientError> Coordinator::release_operations() const {
    if (auto allowed = release_access(); !allowed) return std::unexpected(allowed.error());
    CacheGuard cache = lock_cache();
    auto select = cache->database.prepare(kReleaseOperationListing);
    if (!select || !select->bind(1, releases::kConfirmedKept)) return cache_failed();
    json operations = json::array();
    while (true) {
        auto row = select->step();
        if (!row) return cache_failed();
        if (!*row) return operations;
        auto value = parsed_row(select->text(0));
        if (!value) return value;
        operations.push_back(std::move(*value));
    }
}

// An unknown but well-formed identity gives JSON null as a success, while retry_release treats the
// same case as an error.
std::expected<json, ClientError> Coordinator::release_operation(
    std::string_view operation_id) const {
    if (auto allowed = release_access(); !allowed) return std::unexpected(allowed.error());
    const std::optional<std::string> identity = torvi::uuid::canonical(operation_id);
    if (!identity) return failure(sentences::release_identity_taken);
    CacheGuard cache = lock_cache();
    auto saved = releases::find_operation(cache->database, *identity);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return json(nullptr);
    return releases::value_of(**saved);
}

// Pages backwards from the newest operation: without `before` it starts at the top, and with 40 it
// starts at the highest rowid below 40. Values under 1 are refused.
std::expected<json, ClientError> Coordinator::release_operations_page(
    std::optional<std::int64_t> before, std::optional<std::string_view> release_id) const {
    if (auto allowed = release_access(); !allowed) return std::unexpected(allowed.error());
    if (before && *before < 1) return failure(sentences::release_cursor_invalid);
    std::optional<std::string> release;
    if (release_id) {
        // The SQL compares release ids as text, so another spelling of the same UUID would match
        // nothing without this step.
        release = torvi::uuid::canonical(*release_id);
        if (!release) return failure(sentences::release_rejected);
    }
    CacheGuard cache = lock_cache();
    auto history = cache->database.prepare(kHistory);
    // The absent filters are bound as NULL explicitly, which is what the IS NULL tests in the
    // statement look for.
    if (!history || !(before ? history->bind(1, *before) : history->bind_null(1)) ||
        !(release ? history->bind(2, std::string_view(*release)) : history->bind_null(2)))
        return cache_failed();
    // The statement is handed over before it has been stepped, and the rows are read while the
    // cache lock is still held.
    return history_page(*history, releases::kPageOperations, releases::kPageBytes);
}

}  // namespace torvi_client
