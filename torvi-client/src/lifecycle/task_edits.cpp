// Task edits through their journal: recorded before they are sent, sent under the operation id
// as "Idempotency-Key", and every outcome stored before it is answered, so the journal always
// holds the latest known state of each edit.

#include <array>
#include <utility>

#include "../failures.h"
#include "../reading.h"
#include "../saved_but_unconfirmed.h"
#include "torvi/platform/kill_point.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"
#include "service_code.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using torvi::platform::kill_point;
using torvi::platform::Task;
using TaskEditOperation = lifecycle::Operation;
using lifecycle::SendFailure;
using torvi_tasks::lifecycle::TaskEdit;

// Carries a task edit from the caller's request to a stored outcome. update and retry_saved_edit
// take the task_edit operation lock, obtain a journaled operation and pass it to execute_edit,
// which sends it, checks the receipt and stores the result through persisted. send sorts failures
// into those that leave the edit pending, to be sent again under the same id, and those that
// settle it as failed. The cache lock is held only around database work and is released before
// anything is awaited.
SendFailure stays_pending(std::string_view sentence, std::optional<std::string> code = {}) {
    return {std::string(sentence), std::move(code), false};
}

// execute_edit turns this kind into the failed state, after which the edit is not sent again.
SendFailure for_good(std::string_view sentence, std::string code) {
    return {std::string(sentence), std::move(code), true};
}

struct CodedRejection {
    std::string_view code;
    std::string_view sentence;
};

// Refusals whose code is kept in the record. Each row pairs the service's code with the sentence
// shown for it.
constexpr std::array kCodedRejections = {
    CodedRejection{"stale_task_version", sentences::task_changed},
    CodedRejection{"idempotency_key_reused", sentences::task_edit_rejected},
    CodedRejection{"task_edit_forbidden", sentences::task_edit_rejected},
};

SendFailure rejection(const std::optional<std::string>& code) {
    for (const CodedRejection& known : kCodedRejections)
        if (code && *code == known.code) return for_good(known.sentence, std::string(known.code));
    // A missing or unlisted code ends here, and the service's own text is not carried into the
    // record.
    return for_good(sentences::task_edit_rejected, "task_edit_rejected");
}

// The identity check's failure as the send's: a revoked answer is recorded first.
SendFailure identity_failure(const Coordinator& self, const ClientError& error) {
    if (error.sentence() == sentences::access_revoked) self.network_error(error);
    // Whatever the identity error was, the edit itself stays pending and can be retried.
    return stays_pending(error.sentence());
}

Task<std::expected<json, SendFailure>> send(Coordinator self, TaskEditOperation operation) {
    // Comes before the request is built: when the identity check fails here, the edit has not been
    // posted in this attempt.
    if (auto identity = co_await self.authenticate(); !identity)
        co_return std::unexpected(identity_failure(self, identity.error()));

    Inner& inner = self.inner();
    torvi::platform::HttpRequest post;
    post.method = "POST";
    post.url = self.url("tasks/" + operation.task_id + "/edit");
    post.headers = {{"Authorization", "Bearer " + inner.profile.token},
                    {"Idempotency-Key", operation.operation_id},
                    {"Content-Type", "application/json"}};
    auto body = lifecycle::encode(operation.request);
    if (!body) co_return std::unexpected(stays_pending(body.error().sentence()));
    post.body = std::move(*body);
    auto reply = co_await inner.http_client.send(std::move(post));
    // Without a reply it is unknown whether the service applied the edit, so it must not be
    // settled as failed.
    if (!reply) co_return std::unexpected(stays_pending(sentences::service_unreachable));

    const int status = reply->status();
    // These statuses give no verdict on the edit: a 503 or 429 leaves it pending, while a 409 goes
    // on to the 4xx handling below. The body is not read, so the reply is closed here.
    if ((status >= 500 && status <= 599) || status == 408 || status == 429) {
        reply->close();
        co_return std::unexpected(stays_pending(sentences::service_unreachable));
    }
    // Has to come before the 4xx branch, which would end in rejection() and settle the edit as
    // failed.
    if (status == 405) {
        reply->close();
        co_return std::unexpected(
            stays_pending(sentences::task_edits_unsupported, "task_lifecycle_unavailable"));
    }
    if (status >= 400 && status <= 499) {
        // Reading the error body consumes the reply, so the code is taken once, ahead of the
        // branches that need it.
        const std::optional<std::string> code =
            service_code(co_await Coordinator::response_error_body(std::move(*reply)));
        if (status == 404) {
            // A 404 can mean a missing task or a service without this endpoint. A nonzero
            // lifecycle version in the view, or either code, points to the task and settles the
            // edit. With version 0 and no code, the edit stays pending as unsupported.
            if (self.view()->task_lifecycle_version != 0 || code == "task_not_found" ||
                code == "not_found")
                co_return std::unexpected(for_good(sentences::task_missing, "task_not_found"));
            co_return std::unexpected(
                stays_pending(sentences::task_edits_unsupported, "task_lifecycle_unavailable"));
        }
        if (status == 401 || status == 403) {
            // The device may still be enrolled and this edit alone refused.
            if (auto identity = co_await self.authenticate(); !identity)
                co_return std::unexpected(identity_failure(self, identity.error()));
        }
        co_return std::unexpected(rejection(code));
    }
    // Statuses outside 400 to 599 arrive here. An error from reading the answer leaves the edit
    // pending, since the service may have applied it.
    auto answer = co_await Coordinator::response(std::move(*reply));
    if (!answer) co_return std::unexpected(stays_pending(answer.error().sentence()));
    co_return std::move(*answer);
}

// The outcome stored and answered. An outcome that cannot be stored leaves the edit as
// `journaled` holds it, pending (the service may hold it), unless the service refused it.
std::expected<json, ClientError> persisted(const Coordinator& self,
                                           const TaskEditOperation& journaled,
                                           const TaskEditOperation& operation) {
    std::expected<void, ClientError> saved;
    {
        // The inner block limits the lock to the write itself.
        CacheGuard cache = self.lock_cache();
        saved = lifecycle::persist(cache->database, operation);
    }
    if (saved) return lifecycle::value_of(operation);
    const bool refused = operation.state == lifecycle::state::failed;
    // When unsaved_outcome yields a value, the caller gets the journaled copy passed through
    // saved_but_unconfirmed, so the answer does not claim a state the journal lacks. Otherwise the
    // storage error is returned.
    if (auto unsaved = unsaved_outcome(!refused, saved.error(), {}))
        return lifecycle::value_of(saved_but_unconfirmed(journaled, *unsaved));
    return std::unexpected(saved.error());
}

Task<std::expected<json, ClientError>> execute_edit(Coordinator self, TaskEditOperation operation) {
    // An edit already settled is answered from its record, without a second send.
    if (operation.state != lifecycle::state::pending) co_return lifecycle::value_of(operation);
    // Copied before any change below, because persisted falls back to the record as it stood
    // before this attempt.
    const TaskEditOperation journaled = operation;
    auto sent = co_await self.send_task_edit(operation);
    kill_point("task_edit.replied");
    if (sent) {
        if (lifecycle::validate_receipt(operation, *sent)) {
            operation.state = lifecycle::state::confirmed;
            operation.receipt = std::move(*sent);
            // An earlier attempt may have left an error in the record; a confirmed edit must not
            // carry it.
            operation.error.reset();
            operation.error_code.reset();
            auto value = persisted(self, journaled, operation);
            // Only an error stops here. An answer built by saved_but_unconfirmed is a value, so
            // the view is still refreshed after it.
            if (!value) co_return value;
            kill_point("task_edit.settled");
            // The view catches up with the edit; the edit is confirmed whatever it answers.
            (void)co_await self.snapshot();
            co_return value;
        }
        // The state is left untouched, so an unconvincing reply keeps the edit pending with the
        // reason recorded, and a retry sends it again under the same id.
        operation.error = std::string(sentences::unsupported_data);
        operation.error_code = "invalid_task_edit_receipt";
    } else {
        operation.error = sent.error().sentence;
        operation.error_code = sent.error().code;
        // Other failures keep the pending state and only replace the recorded error.
        if (sent.error().for_good) operation.state = lifecycle::state::failed;
    }
    co_return persisted(self, journaled, operation);
}

// Steps 5 to 9 of recording an edit: under the cache lock, the saved edit reused or a new one
// recorded.
std::expected<TaskEditOperation, ClientError> record_edit(const Coordinator& self,
                                                          const std::string& task_id,
                                                          const TaskEdit& edit,
                                                          const std::string& operation_id) {
    if (self.view()->connection == "unauthorized") return failure(sentences::access_revoked);
    CacheGuard cache = self.lock_cache();
    auto saved = lifecycle::operation(cache->database, operation_id);
    if (!saved) return std::unexpected(saved.error());
    // An id seen before must name the same task and the same encoded request; otherwise it is
    // refused as taken. A match returns the saved operation in whatever state it has, and
    // execute_edit then sends it or answers from the record. This happens before the limit below,
    // so a full journal does not block repeating a saved edit.
    if (*saved) {
        auto stored_text = lifecycle::encode((*saved)->request);
        auto given_text = lifecycle::encode(edit);
        if (!stored_text || !given_text) return cache_failed();
        if ((*saved)->task_id != task_id || *stored_text != *given_text)
            return failure(sentences::task_edit_identity_taken);
        return std::move(**saved);
    }
    auto pending = lifecycle::pending_count(cache->database);
    if (!pending) return std::unexpected(pending.error());
    // Tested before the insert, so the number pending can reach kPendingLimit but this path does
    // not take it higher. Confirmed and failed edits do not count.
    if (*pending >= lifecycle::kPendingLimit) return failure(sentences::task_edits_pending);
    TaskEditOperation operation{operation_id, task_id, edit, std::string(lifecycle::state::pending),
                                std::nullopt, std::nullopt, std::nullopt};
    // Written under the same cache lock as the lookup and the count, so both still hold at the
    // insert. Once this succeeds, an interrupted send leaves a pending record that can be retried.
    if (auto written = lifecycle::persist(cache->database, operation); !written)
        return std::unexpected(written.error());
    kill_point("task_edit.recorded");
    return operation;
}

Task<std::expected<json, ClientError>> update(Coordinator self, std::string task_id, TaskEdit edit,
                                              std::optional<std::string> operation_id) {
    if (auto valid = edit.validate(); !valid) co_return failure(valid.error());
    const std::optional<std::string> task = torvi::uuid::canonical(task_id);
    if (!task) co_return failure(sentences::task_edit_rejected);
    std::string identity;
    if (operation_id) {
        // The journal finds operations by exact text, so the id is brought to one spelling first;
        // otherwise two forms of one UUID would become two edits.
        auto canonical = torvi::uuid::canonical(*operation_id);
        if (!canonical) co_return failure(sentences::task_edit_identity_taken);
        identity = std::move(*canonical);
    } else {
        auto fresh = torvi::uuid::random_v4();
        if (!fresh) co_return cache_failed();
        identity = torvi::uuid::to_text(*fresh);
    }
    // Held in the coroutine until it finishes, so it covers recording, sending and storing the
    // outcome. A lock that cannot be had is answered as an error.
    auto held = self.try_lock(OperationLock::task_edit);
    if (!held) co_return std::unexpected(held.error());
    auto operation = record_edit(self, *task, edit, identity);
    if (!operation) co_return std::unexpected(operation.error());
    co_return co_await self.execute_task_edit(std::move(*operation));
}

Task<std::expected<json, ClientError>> retry_saved_edit(Coordinator self,
                                                        std::string operation_id) {
    // Taken before the journal is read, so another edit holding this lock cannot change the
    // operation between the read and the send.
    auto held = self.try_lock(OperationLock::task_edit);
    if (!held) co_return std::unexpected(held.error());
    if (self.view()->connection == "unauthorized") co_return failure(sentences::access_revoked);
    // Declared outside the block so that the operation outlives the cache guard, which must be
    // gone before the await below.
    std::optional<TaskEditOperation> saved;
    {
        CacheGuard cache = self.lock_cache();
        auto found = lifecycle::operation(cache->database, operation_id);
        if (!found) co_return std::unexpected(found.error());
        saved = std::move(*found);
    }
    if (!saved) co_return failure(sentences::task_edit_unavailable);
    co_return co_await self.execute_task_edit(std::move(*saved));
}

}  // namespace

Task<std::expected<json, ClientError>> Coordinator::update_task(
    std::string task_id, TaskEdit edit, std::optional<std::string> operation_id) const {
    return update(*this, std::move(task_id), std::move(edit), std::move(operation_id));
}

Task<std::expected<json, ClientError>> Coordinator::retry_task_edit(
    std::string operation_id) const {
    return retry_saved_edit(*this, std::move(operation_id));
}

std::expected<json, ClientError> Coordinator::task_edit_operations_page(
    std::optional<std::int64_t> before) const {
    // The cursor is a rowid taken from an earlier page: 0 and negative values are refused, and
    // leaving it out asks for the newest page.
    if (before && *before < 1) return failure(sentences::task_edit_cursor_invalid);
    CacheGuard cache = lock_cache();
    // Checked under the same lock as the read, so the connection state and the page belong
    // together.
    if (cache->view->connection == "unauthorized") return failure(sentences::access_revoked);
    return lifecycle::operations_page(cache->database, before);
}

Task<std::expected<json, ClientError>> Coordinator::execute_task_edit(
    TaskEditOperation operation) const {
    return execute_edit(*this, std::move(operation));
}

Task<std::expected<json, SendFailure>> Coordinator::send_task_edit(
    const TaskEditOperation& operation) const {
    // Not a coroutine itself: the referenced operation is copied into send's own parameter during
    // this call, so the task does not depend on the caller's object afterwards.
    return send(*this, operation);
}

}  // namespace torvi_client
