// Review commands: saved in the journal before they are sent, sent once under their
// operation identity, and confirmed only when the service state read back shows them.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "../failures.h"
#include "../reading.h"
#include "../saved_but_unconfirmed.h"
#include "torvi/json/record.h"
#include "torvi/platform/kill_point.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/reviews/query_cache.h"
#include "torvi_client/reviews/read_back.h"
#include "torvi_client/reviews/receipts.h"
#include "torvi_client/reviews/store.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using ReviewOperation = reviews::Operation;
using reviews::ReviewFailure;
using torvi::platform::kill_point;
using torvi::platform::Task;
using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewQuery;

std::unexpected<ReviewFailure> attempt_failed(std::string_view sentence) {
    return std::unexpected(ReviewFailure{std::string(sentence), std::nullopt, false});
}

std::unexpected<ReviewFailure> attempt_failed(const ClientError& error) {
    return attempt_failed(error.sentence());
}

// The saved operation the request repeats (the given identity's, else the newest of the same
// text), or a new pending one within the pending cap. One immediate transaction, so that a
// second coordinator on the file cannot slip a row in between the lookup and the insert.
std::expected<ReviewOperation, ClientError> record_review(
    Store& store, const ReviewMutation& request, const std::optional<std::string>& identity) {
    sqlite::Database& database = store.database;
    auto text = reviews::encode(request);
    if (!text) return std::unexpected(text.error());
    auto transaction = sqlite::Transaction::begin_immediate(database);
    if (!transaction) return cache_failed();
    std::optional<std::string> candidate = identity;
    if (!candidate) {
        auto found = reviews::newest_identical(database, *text);
        if (!found) return std::unexpected(found.error());
        candidate = std::move(*found);
    }
    if (candidate) {
        auto saved = reviews::find_operation(database, *candidate);
        if (!saved) return std::unexpected(saved.error());
        if (*saved) {
            if ((*saved)->request != request)
                return failure(sentences::operation_identity_taken);
            return std::move(**saved);
        }
    }
    auto pending = reviews::pending_count(database);
    if (!pending) return std::unexpected(pending.error());
    if (*pending >= reviews::kMaxPending) return failure(sentences::review_operations_pending);
    auto task = reviews::operation_task(store, request);
    if (!task) return std::unexpected(task.error());
    std::string operation_id;
    if (identity) {
        operation_id = *identity;
    } else {
        auto fresh = torvi::uuid::random_v4();
        if (!fresh) return cache_failed();
        operation_id = torvi::uuid::to_text(*fresh);
    }
    const std::optional<std::string_view> task_text =
        *task ? std::optional<std::string_view>(**task) : std::nullopt;
    if (auto inserted = reviews::insert_operation(database, operation_id, *text, task_text);
        !inserted)
        return std::unexpected(inserted.error());
    if (!transaction->commit()) return cache_failed();
    return ReviewOperation{std::move(operation_id), std::string(reviews::state::pending), request,
                           std::nullopt, std::nullopt, std::nullopt, std::move(*task)};
}

// A receipt's task against the operation's: both canonical when they are UUIDs, so a
// service that spells its identifiers otherwise does not keep every decision pending.
bool same_task(const json& receipt, const std::optional<std::string>& operation_task) {
    const json& task = member(receipt, "task_id");
    if (task.is_null() || !operation_task) return true;
    if (!task.is_string()) return false;
    const std::string& given = task.get_ref<const std::string&>();
    const auto canonical_given = torvi::uuid::canonical(given);
    const auto canonical_own = torvi::uuid::canonical(*operation_task);
    if (canonical_given && canonical_own) return *canonical_given == *canonical_own;
    return given == *operation_task;
}

// The receipt stored in the same save that raises the review revision: either both or
// neither, so a later attempt that skips the post never leaves the revision behind.
std::expected<void, ClientError> keep_receipt(const Coordinator& self,
                                              const std::string& operation_id,
                                              const std::string& receipt_text,
                                              const std::optional<std::string>& listing_text) {
    CacheGuard cache = self.lock_cache();
    ClientView view = *cache->view;
    view.review_revision = saturating_increment(view.review_revision);
    return self.save(cache, std::move(view), {}, {}, [&](sqlite::Database& database) {
        return reviews::store_receipt(database, operation_id, receipt_text,
                                      listing_text ? std::optional<std::string_view>(*listing_text)
                                                   : std::nullopt);
    });
}

// The confirmation, its trim and the cached read-back in one transaction: the row is
// confirmed exactly when its read-back is cached.
std::expected<json, ClientError> confirm(const Coordinator& self, ReviewOperation& operation,
                                         const ReviewQuery& query, const json& result) {
    CacheGuard cache = self.lock_cache();
    if (cache->view->connection == "unauthorized") return failure(sentences::access_revoked);
    sqlite::Database& database = cache->database;
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    if (auto confirmed = reviews::confirm_operation(database, operation.operation_id); !confirmed)
        return std::unexpected(confirmed.error());
    if (auto cached = reviews::cache_query(database, query, result, cache->view->review_revision);
        !cached)
        return std::unexpected(cached.error());
    if (!transaction->commit()) return cache_failed();
    operation.state = std::string(reviews::state::confirmed);
    operation.error.reset();
    operation.error_code.reset();
    return torvi::json::to_value(operation);
}

// Reads back what the stored receipt names and compares it; answers the query and result
// that the confirmation caches.
struct ReadBack {
    ReviewQuery query;
    json result;
};

Task<std::expected<ReadBack, ClientError>> read_back(Coordinator self,
                                                     const ReviewOperation& operation) {
    const json& receipt = *operation.receipt;
    auto query = reviews::read_back_query(operation.request, receipt);
    if (!query) co_return std::unexpected(query.error());
    const Profile& profile = self.inner().profile;
    const reviews::Actor actor{profile.user_id, profile.device_id};
    if (const auto* comment = std::get_if<ReviewMutation::Comment>(&operation.request.kind)) {
        if (auto refreshed = co_await self.snapshot(); !refreshed)
            co_return std::unexpected(refreshed.error());
        if (auto shown = reviews::comment_shown(*comment, receipt, *self.view(), actor); !shown)
            co_return std::unexpected(shown.error());
    }
    auto result = co_await self.fetch_review(*query);
    if (!result) co_return std::unexpected(result.error());
    if (auto matches = reviews::read_back_matches(operation.request, receipt, *result, actor);
        !matches)
        co_return std::unexpected(matches.error());
    co_return ReadBack{std::move(*query), std::move(*result)};
}

Task<std::expected<json, ReviewFailure>> confirm_review(Coordinator self,
                                                        ReviewOperation& operation, bool& sent) {
    if (!operation.receipt) {
        if (auto allowed = self.release_access(); !allowed) co_return attempt_failed(allowed.error());
        sent = true;
        auto reply = co_await self.review_post(std::string(reviews::kCommandsPath),
                                               operation.operation_id, operation.request);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        kill_point("review.replied");
        if (auto checked = reviews::validate_receipt(operation.request, *reply); !checked)
            co_return attempt_failed(checked.error());
        // Kept whatever its size within the reply limit: the service has applied the
        // command, and a retry would only get the same receipt again.
        auto text = reviews::encode(*reply);
        if (!text) co_return attempt_failed(text.error());
        auto listing = reviews::receipt_listing(*reply, *text);
        if (!listing) co_return attempt_failed(listing.error());
        if (!same_task(*reply, operation.task_id))
            co_return attempt_failed(sentences::unsupported_data);
        if (auto kept = keep_receipt(self, operation.operation_id, *text, *listing); !kept)
            co_return attempt_failed(kept.error());
        operation.receipt = std::move(*reply);
        operation.error.reset();
        operation.error_code.reset();
        kill_point("review.receipt_stored");
    }
    auto shown = co_await read_back(self, operation);
    if (!shown) co_return attempt_failed(shown.error());
    kill_point("review.read_back");
    auto confirmed = confirm(self, operation, shown->query, shown->result);
    if (!confirmed) co_return attempt_failed(confirmed.error());
    kill_point("review.confirmed");
    co_return std::move(*confirmed);
}

// The identity check, a settled operation as stored, else one attempt; `sent` as for
// `confirm_review`.
Task<std::expected<json, ReviewFailure>> attempt_review(Coordinator self,
                                                        ReviewOperation& operation, bool& sent) {
    if (auto identity = co_await self.review_authenticate(); !identity)
        co_return attempt_failed(identity.error());
    if (operation.state != reviews::state::pending) co_return torvi::json::to_value(operation);
    co_return co_await self.confirm_review(operation, sent);
}

Task<std::expected<json, ClientError>> execute_review(Coordinator self, ReviewOperation operation) {
    bool sent = operation.receipt.has_value();
    auto outcome = co_await attempt_review(self, operation, sent);
    if (outcome) co_return std::move(*outcome);
    const ReviewFailure& failed = outcome.error();
    // A coded rejection comes only from the post, which only an operation without a receipt
    // makes; with a receipt the command did apply, whatever a later step says.
    const std::string_view new_state =
        failed.rejected && !operation.receipt ? reviews::state::failed : reviews::state::pending;
    CacheGuard cache = self.lock_cache();
    const std::optional<std::string_view> code =
        failed.code ? std::optional<std::string_view>(*failed.code) : std::nullopt;
    const auto recorded = reviews::record_failure(cache->database, operation.operation_id,
                                                  new_state, failed.message, code);
    if (auto unsaved =
            unsaved_outcome(sent && new_state != reviews::state::failed, failed.error(), recorded))
        co_return torvi::json::to_value(saved_but_unconfirmed(std::move(operation), *unsaved));
    if (!recorded) co_return std::unexpected(recorded.error());
    co_return failure(failed.message);
}

Task<std::expected<json, ClientError>> mutate_review(Coordinator self, ReviewMutation request,
                                                     std::optional<std::string> operation_id) {
    auto canonical = std::move(request).canonicalized();
    if (!canonical) co_return failure(canonical.error());
    std::optional<std::string> identity;
    if (operation_id) {
        identity = torvi::uuid::canonical(*operation_id);
        if (!identity) co_return failure(sentences::operation_identity_taken);
    }
    auto held = self.try_lock(OperationLock::review);
    if (!held) co_return std::unexpected(held.error());
    if (auto allowed = self.release_access(); !allowed) co_return std::unexpected(allowed.error());
    std::expected<ReviewOperation, ClientError> operation = cache_failed();
    {
        CacheGuard cache = self.lock_cache();
        operation = record_review(*cache, *canonical, identity);
    }
    if (!operation) co_return std::unexpected(operation.error());
    kill_point("review.recorded");
    co_return co_await self.execute_review(std::move(*operation));
}

}  // namespace

Task<std::expected<json, ClientError>> Coordinator::mutate_review(
    ReviewMutation request, std::optional<std::string> operation_id) const {
    return torvi_client::mutate_review(*this, std::move(request), std::move(operation_id));
}

Task<std::expected<json, ClientError>> Coordinator::execute_review(
    ReviewOperation operation) const {
    return torvi_client::execute_review(*this, std::move(operation));
}

Task<std::expected<json, ReviewFailure>> Coordinator::confirm_review(ReviewOperation& operation,
                                                                    bool& sent) const {
    return torvi_client::confirm_review(*this, operation, sent);
}

}  // namespace torvi_client
