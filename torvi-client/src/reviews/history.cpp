// The review history: pages of saved operations, single operations and the pending
// publication of a repository, read from the journal under the cache lock alone; and the
// retry of one saved operation under the review lock.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "../failures.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/reviews/store.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using ReviewOperation = reviews::Operation;
using torvi::platform::Task;
using torvi_tasks::reviews::ReviewMutation;

// A page holds at most this many operations and this many bytes of their compact text.
constexpr std::size_t kPageOperations = 20;
// This is 480 × 1024. Only the listings themselves are counted, not the commas between them or the
// object around them, so the text of a full page can be slightly longer.
constexpr std::uint64_t kPageBytes = 491'520;

// Looks only at the connection word and sends nothing. A view marked "offline" or "error" passes,
// so the saved history stays readable while the service cannot be reached.
std::expected<void, ClientError> access(const ClientView& view) {
    if (view.connection == "unauthorized") return failure(sentences::access_revoked);
    return {};
}

std::uint64_t compact_length(const json& value) {
    torvi::json::CountingSink size;
    torvi::json::write_value(size, value);
    return size.bytes();
}

// The operation's value form as a single read answers it: without the checkpoint snapshot,
// which only the service needs.
json without_snapshot(const ReviewOperation& operation) {
    // The edit touches only this copy; the saved operation keeps its snapshot. The contains test
    // comes first because indexing a missing key on a mutable json object would insert a null
    // "request".
    json value = torvi::json::to_value(operation);
    if (value.contains("request") && value["request"].is_object())
        value["request"].erase("snapshot");
    return value;
}

// The saved operation of an identity given in any UUID spelling (checked before the lock),
// read under the cache lock after the access test on the master view; none when not stored.
std::expected<std::optional<ReviewOperation>, ClientError> saved_operation(
    const Coordinator& self, std::string_view operation_id) {
    const std::optional<std::string> identity = torvi::uuid::canonical(operation_id);
    if (!identity) return failure(sentences::operation_identity_taken);
    // The one guard covers both the access test and the read. Coordinator::status changes the
    // connection under the same lock, so a revocation cannot land between the two.
    CacheGuard cache = self.lock_cache();
    if (auto allowed = access(*cache->view); !allowed) return std::unexpected(allowed.error());
    return reviews::find_operation(cache->database, *identity);
}

// The saved identity and receipt go to execute_review as they are. An operation without a receipt
// is posted again under the same identity, one with a receipt is only read back, and one no longer
// pending is answered as stored.
Task<std::expected<json, ClientError>> retry_operation(Coordinator self, std::string operation_id,
                                                       Coordinator::ReviewRetryRefusal refusal) {
    const std::optional<std::string> identity = torvi::uuid::canonical(operation_id);
    if (!identity) co_return failure(sentences::operation_identity_taken);
    // Held until the coroutine ends, including the awaited attempt, so that a retry and a new
    // command from mutate_review do not run side by side.
    auto held = self.try_lock(OperationLock::review);
    if (!held) co_return std::unexpected(held.error());
    if (auto allowed = self.release_access(); !allowed) co_return std::unexpected(allowed.error());
    // Declared outside the block so that the result outlives the cache guard. The guard has to be
    // released before execute_review, which takes the cache lock itself.
    std::expected<std::optional<ReviewOperation>, ClientError> saved =
        std::optional<ReviewOperation>{};
    {
        CacheGuard cache = self.lock_cache();
        saved = reviews::find_operation(cache->database, *identity);
    }
    if (!saved) co_return std::unexpected(saved.error());
    if (!*saved) co_return failure(sentences::review_operation_unavailable);
    // The caller's refusal is optional. It sees the saved operation before anything is sent, and
    // the text it returns becomes the error; the row is left as it was.
    if (refusal)
        if (std::optional<std::string> refused = refusal(**saved))
            co_return std::unexpected(ClientError(std::move(*refused)));
    co_return co_await self.execute_review(std::move(**saved));
}

}  // namespace

std::expected<json, ClientError> Coordinator::review_operations_page_filtered(
    std::optional<std::int64_t> before, std::optional<std::string_view> task_id,
    bool registrations_only) const {
    if (auto allowed = access(*view()); !allowed) return std::unexpected(allowed.error());
    // Tested before the database is touched; the smallest cursor accepted is 1.
    if (before && *before <= 0) return failure(sentences::review_cursor_invalid);
    std::optional<std::string> task;
    if (task_id) {
        task = torvi::uuid::canonical(*task_id);
        if (!task) return failure(sentences::review_rejected);
    }
    CacheGuard cache = lock_cache();
    auto rows = reviews::public_operations(
        cache->database, before, task ? std::optional<std::string_view>(*task) : std::nullopt,
        registrations_only);
    if (!rows) return std::unexpected(rows.error());
    json operations = json::array();
    std::uint64_t total = 0;
    std::optional<std::int64_t> last_listed;
    bool stopped = false;
    for (auto& [row, listing] : *rows) {
        const std::uint64_t length = compact_length(listing);
        // Tested before the row is added, so a page may reach either limit exactly. With 400,000
        // bytes listed, a listing of 100,000 would make 500,000 and ends the page before it. A
        // twentieth row does not stop the loop, only a further one does, so exactly 20 small rows
        // give no cursor.
        if (operations.size() == kPageOperations || total + length > kPageBytes) {
            stopped = true;
            break;
        }
        operations.push_back(std::move(listing));
        total += length;
        last_listed = row;
    }
    // A newest matching row that alone passes the limit can never be listed.
    if (stopped && !last_listed) return failure(sentences::unsupported_data);
    // Null tells the caller that every row read was listed. Otherwise the cursor is the last row
    // listed, not the one that did not fit, and the check above ensures there is one.
    json next_before = nullptr;
    if (stopped) next_before = *last_listed;
    return json{{"next_before", std::move(next_before)}, {"operations", std::move(operations)}};
}

std::expected<json, ClientError> Coordinator::review_operations_page(
    std::optional<std::int64_t> before, std::optional<std::string_view> task_id) const {
    return review_operations_page_filtered(before, task_id, false);
}

std::expected<json, ClientError> Coordinator::review_registration_operations_page(
    std::optional<std::int64_t> before) const {
    // No task filter is given, as a registration belongs to no task; review_registration_operation
    // refuses one that has a task.
    return review_operations_page_filtered(before, std::nullopt, true);
}

std::expected<json, ClientError> Coordinator::review_operations() const {
    // Takes the first page alone and drops its cursor, so the page limits apply here too. The loop
    // below turns rows 9, 8, 7 into 7, 8, 9.
    auto page = review_operations_page_filtered(std::nullopt, std::nullopt, false);
    if (!page) return page;
    json oldest_first = json::array();
    const json& newest_first = (*page)["operations"];
    for (auto listed = newest_first.rbegin(); listed != newest_first.rend(); ++listed)
        oldest_first.push_back(*listed);
    return oldest_first;
}

std::expected<json, ClientError> Coordinator::review_operation(
    std::string_view task_id, std::string_view operation_id) const {
    const std::optional<std::string> task = torvi::uuid::canonical(task_id);
    if (!task) return failure(sentences::review_rejected);
    auto saved = saved_operation(*this, operation_id);
    if (!saved) return std::unexpected(saved.error());
    // An unknown identity is a successful answer of JSON null, which callers can tell from a
    // failed read.
    if (!*saved) return json(nullptr);
    // Compares two optionals, so an operation saved without a task never equals the given one and
    // is refused as well.
    if ((*saved)->task_id != task) return failure(sentences::review_operation_other_task);
    return without_snapshot(**saved);
}

std::expected<json, ClientError> Coordinator::review_registration_operation(
    std::string_view operation_id) const {
    auto saved = saved_operation(*this, operation_id);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return json(nullptr);
    if (!std::holds_alternative<ReviewMutation::RegisterRepository>((*saved)->request.kind) ||
        (*saved)->task_id)
        return failure(sentences::review_operation_not_registration);
    return torvi::json::to_value(**saved);
}

std::expected<std::optional<std::string>, ClientError> Coordinator::pending_checkpoint_operation(
    std::string_view task_id, std::string_view repository_id) const {
    const std::optional<std::string> task = torvi::uuid::canonical(task_id);
    if (!task) return failure(sentences::review_rejected);
    const std::optional<std::string> repository = torvi::uuid::canonical(repository_id);
    if (!repository) return failure(sentences::review_rejected);
    CacheGuard cache = lock_cache();
    if (auto allowed = access(*cache->view); !allowed) return std::unexpected(allowed.error());
    // Only a publication still pending is found, and the oldest row wins if there are several. The
    // identifiers are compared as plain text, which works because mutate_review canonicalizes a
    // request before it is recorded and both arguments are made canonical above.
    auto select = cache->database.prepare(
        "SELECT operation_id FROM review_operations WHERE state='pending' AND task_id=?1 AND "
        "json_extract(request,'$.kind')='publish' AND json_extract(request,'$.repository_id')=?2 "
        "ORDER BY rowid LIMIT 1");
    // The order matters: a failed prepare ends the test before either bind dereferences the
    // statement. The bound views point into locals declared before the statement, which therefore
    // outlive it.
    if (!select || !select->bind(1, std::string_view(*task)) ||
        !select->bind(2, std::string_view(*repository)))
        return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    // No row is a normal result, an empty optional; only a failing step or column read counts as a
    // cache failure.
    if (!*row) return std::optional<std::string>{};
    auto id = select->text(0);
    if (!id) return cache_failed();
    return std::optional<std::string>{std::move(*id)};
}

Task<std::expected<json, ClientError>> Coordinator::retry_review_operation(
    std::string operation_id, ReviewRetryRefusal refusal) const {
    // The coordinator is passed by value, so the task works on its own copy and does not refer
    // back to this object after the call returns.
    return retry_operation(*this, std::move(operation_id), std::move(refusal));
}

}  // namespace torvi_client
