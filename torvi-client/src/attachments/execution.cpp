// The execution of one saved image comment: its stored frame checked and
// uploaded under its operation id, the receipt checked and stored, and the
// new feedback confirmed against a fresh snapshot. Every outcome is written
// to the operation's row after the transfer lock is released.
#include <utility>

#include "../failures.h"
#include "../reading.h"
#include "../saved_but_unconfirmed.h"
#include "torvi/json/strict_equal.h"
#include "torvi/json/write.h"
#include "torvi/platform/kill_point.h"
#include "torvi_client/attachments/operations.h"
#include "torvi_client/attachments/store.h"
#include "torvi_client/bounded_json.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/path_segment.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"
#include "torvi_tasks/attachments/image_frame.h"
#include "service_code.h"

namespace torvi_client {
namespace {

using ImageOperation = attachments::Operation;
using nlohmann::json;
using torvi::platform::HttpResponse;
using torvi::platform::Task;
using torvi_tasks::attachments::ImageFrame;

// The stored frame, sent only while it is still the frame of this request.
std::expected<std::string, ClientError> stored_frame(const Coordinator& self,
                                                     const ImageOperation& operation) {
    // Declared outside the locked block so that the bytes outlive the guard; the checks below then
    // run on copies.
    std::string frame;
    std::string request_hash;
    {
        CacheGuard cache = self.lock_cache();
        if (auto allowed = attachments::access(*cache); !allowed)
            return std::unexpected(allowed.error());
        auto select = cache->database.prepare(
            "SELECT frame,request_hash FROM image_operations WHERE operation_id=?1");
        if (!select || !select->bind(1, std::string_view(operation.operation_id)))
            return cache_failed();
        auto row = select->step();
        // The frame column is null once an operation is confirmed (confirm_image clears it), so
        // such a row ends here with the cache sentence instead of sending an empty body.
        if (!row || !*row || select->is_null(0)) return cache_failed();
        auto bytes = select->blob(0);
        auto hash = select->text(1);
        if (!bytes || !hash) return cache_failed();
        frame = std::move(*bytes);
        request_hash = std::move(*hash);
    }
    // Hashed and decoded with the cache lock free.
    if (attachments::digest(frame) != request_hash) return cache_failed();
    // The hash ties the bytes to the row; this comparison ties them to the request in hand. A
    // frame that is intact but carries another comment is refused.
    auto decoded = ImageFrame::decode(frame);
    if (!decoded || !(decoded->comment == operation.request)) return cache_failed();
    return frame;
}

// Reads again the hash that stored_frame compared, under a lock hold of its own, because
// stored_frame hands back only the frame and upload needs the hash to check the receipt.
std::expected<std::string, ClientError> stored_hash(const Coordinator& self,
                                                    const ImageOperation& operation) {
    CacheGuard cache = self.lock_cache();
    auto select =
        cache->database.prepare("SELECT request_hash FROM image_operations WHERE operation_id=?1");
    if (!select || !select->bind(1, std::string_view(operation.operation_id))) return cache_failed();
    auto row = select->step();
    if (!row || !*row) return cache_failed();
    auto hash = select->text(0);
    if (!hash) return cache_failed();
    return std::move(*hash);
}

// POSTs the frame and reads its receipt; the checked receipt is stored.
Task<std::expected<void, ClientError>> upload(Coordinator self, ImageOperation& operation) {
    auto frame = stored_frame(self, operation);
    if (!frame) co_return std::unexpected(frame.error());
    auto request_hash = stored_hash(self, operation);
    if (!request_hash) co_return std::unexpected(request_hash.error());

    Inner& inner = self.inner();
    torvi::platform::HttpRequest post;
    post.method = "POST";
    post.url = self.url("tasks/" + path_segment(operation.request.task_id) + "/image-feedback");
    // The operation id is the idempotency key and is the same in every attempt, so a POST repeated
    // after a lost reply carries the key of the first one.
    post.headers = {{"Authorization", "Bearer " + inner.profile.token},
                    {"Content-Type", std::string(attachments::kFrameMediaType)},
                    {"Idempotency-Key", operation.operation_id}};
    // The deadline depends on the frame's size, so it has to be taken before the frame is moved
    // into the body below.
    post.total_timeout = attachments::transfer_deadline(
        inner.request_timeout, inner.image_transfer_allowance, frame->size());
    post.body = std::move(*frame);
    // The cache lock is free while the transfer runs; whatever was read under it earlier may have
    // changed by the time the reply is there.
    auto reply = co_await inner.http_client.send(std::move(post));
    // A failed send does not tell whether the service took the comment. This sentence is not one
    // that settles_for_good accepts, so the row stays pending and a later attempt can repeat the
    // POST.
    if (!reply) co_return failure(sentences::service_unreachable);
    auto accepted = co_await self.check_image_response(std::move(*reply));
    if (!accepted) co_return std::unexpected(accepted.error());
    auto receipt = co_await bounded_json(std::move(*accepted), attachments::kReceiptLimit);
    if (!receipt) co_return std::unexpected(receipt.error());
    // Checked before it is stored, because a stored receipt makes later attempts skip the upload
    // and go straight to the confirmation.
    if (auto valid = attachments::validate_receipt(operation.request, *receipt, *request_hash,
                                                   inner.profile);
        !valid)
        co_return std::unexpected(valid.error());
    // If the process ends here, the row has no receipt yet, and the next attempt uploads again
    // under the same key.
    torvi::platform::kill_point("image.replied");
    {
        CacheGuard cache = self.lock_cache();
        // Asked again because access may have been lost during the transfer; the receipt is then
        // not written.
        if (auto allowed = attachments::access(*cache); !allowed)
            co_return std::unexpected(allowed.error());
        const std::string text = torvi::json::dump(*receipt);
        auto update = cache->database.prepare(
            "UPDATE image_operations SET receipt=?1,error=NULL WHERE operation_id=?2 AND "
            "state='pending'");
        if (!update || !update->bind(1, std::string_view(text)) ||
            !update->bind(2, std::string_view(operation.operation_id)) || !update->run())
            co_return cache_failed();
    }
    // Changed only after the row was written, so the operation in memory does not claim a receipt
    // that the database lacks.
    operation.receipt = std::move(*receipt);
    operation.error.reset();
    torvi::platform::kill_point("image.received");
    co_return std::expected<void, ClientError>();
}

// Finds the new feedback in a fresh snapshot and settles the operation.
Task<std::expected<void, ClientError>> confirm_image(Coordinator self, ImageOperation& operation) {
    // Runs before the cache lock is taken, since it is awaited; the view read below therefore
    // already includes what this snapshot brought.
    if (auto refreshed = co_await self.snapshot(); !refreshed)
        co_return std::unexpected(refreshed.error());
    if (!operation.receipt) co_return failure(sentences::unsupported_data);
    const json& feedback_id = member(*operation.receipt, "feedback_id");
    CacheGuard cache = self.lock_cache();
    if (auto allowed = attachments::access(*cache); !allowed)
        co_return std::unexpected(allowed.error());
    // Holding the shared view keeps its rows in place, so `found` may point into the list.
    const SharedView view = cache->view;
    const ServerRow* found = nullptr;
    for (const ServerRow& row : view->feedback) {
        if (torvi::json::strict_equal(member(row, "id"), feedback_id)) {
            found = &row;
            break;
        }
    }
    // The receipt stays in the row and the sentence leaves it pending, so the next attempt takes
    // another snapshot without sending the image again.
    if (!found) co_return failure(sentences::resynchronize);
    if (auto agrees = attachments::check_feedback_row(operation.request, *operation.receipt,
                                                      *found, self.inner().profile);
        !agrees)
        co_return std::unexpected(agrees.error());
    sqlite::Database& database = cache->database;
    // Covers the update and the trimming, so either both are kept or neither. It is declared after
    // the cache guard and so destroyed before it: the rollback of an early return still runs under
    // the lock.
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) co_return cache_failed();
    // Confirmation drops the frame's bytes, which are no longer needed for a repeat; the receipt
    // stays in the row.
    auto update = database.prepare(
        "UPDATE image_operations SET state='confirmed',frame=NULL,error=NULL WHERE "
        "operation_id=?1");
    if (!update || !update->bind(1, std::string_view(operation.operation_id)) || !update->run())
        co_return cache_failed();
    if (auto trimmed = attachments::trim_operations(database); !trimmed)
        co_return std::unexpected(trimmed.error());
    if (!transaction->commit()) co_return cache_failed();
    // Set after the commit, so that a failed commit leaves the operation pending in memory as in
    // the database.
    operation.state = std::string(attachments::state::confirmed);
    operation.error.reset();
    co_return std::expected<void, ClientError>();
}

// Steps 2 to 7, under the transfer lock the caller holds.
Task<std::expected<void, ClientError>> attempt_image_comment(Coordinator self,
                                                             ImageOperation& operation) {
    if (auto identity = co_await self.image_authenticate(); !identity)
        co_return std::unexpected(identity.error());
    if (auto gate = self.image_task_access(operation.request.task_id); !gate)
        co_return std::unexpected(gate.error());
    // An operation that is already settled still passes the identity and task checks above, then
    // returns with nothing sent or written.
    if (operation.state != attachments::state::pending) co_return std::expected<void, ClientError>();
    // A receipt from an earlier attempt means the service has accepted the upload; only the
    // confirmation is left to do.
    if (!operation.receipt) {
        if (auto sent = co_await upload(self, operation); !sent)
            co_return std::unexpected(sent.error());
    }
    co_return co_await confirm_image(self, operation);
}

// Decides between failed and pending by the sentence alone. A 409 gives assignment_changed and
// settles the row as failed; a 503 gives service_unreachable and leaves it pending for another
// attempt.
bool settles_for_good(const std::string& sentence) {
    return sentence == sentences::image_rejected || sentence == sentences::assignment_changed;
}

// Writes the attempt's failure to a pending row; the revoked sentence is the
// call's failure, everything else the operation's value form (pending, whatever the
// attempt did, when the failure cannot be written and the service did not refuse it).
std::expected<json, ClientError> record_failure(const Coordinator& self, ImageOperation operation,
                                                const ClientError& error) {
    const std::string& sentence = error.sentence();
    if (sentence == sentences::access_revoked) self.network_error(error);
    // An operation that is no longer pending keeps its state and error; the failure of this
    // attempt is then not recorded.
    if (operation.state == attachments::state::pending) {
        const std::string_view next =
            settles_for_good(sentence) ? attachments::state::failed : attachments::state::pending;
        CacheGuard cache = self.lock_cache();
        auto update = cache->database.prepare(
            "UPDATE image_operations SET state=?1,error=?2 WHERE operation_id=?3 AND "
            "state='pending'");
        std::expected<void, ClientError> recorded;
        if (!update || !update->bind(1, next) || !update->bind(2, std::string_view(sentence)) ||
            !update->bind(3, std::string_view(operation.operation_id)) || !update->run())
            recorded = cache_failed();
        if (!recorded) {
            // True where the service may hold the comment although the attempt failed. A lost
            // reply gives true; a 409, which settles as failed, and a revoked access give false.
            const bool may_hold =
                next != attachments::state::failed && sentence != sentences::access_revoked;
            if (auto unsaved = unsaved_outcome(may_hold, error, recorded))
                return attachments::value_of(saved_but_unconfirmed(std::move(operation), *unsaved));
            return std::unexpected(recorded.error());
        }
        operation.state = std::string(next);
        operation.error = sentence;
    }
    // Comes after the write, so a revoked access leaves the row pending with its error noted, and
    // the caller still gets a failure instead of a value.
    if (sentence == sentences::access_revoked) return std::unexpected(error);
    return attachments::value_of(operation);
}

// The operation lives in this coroutine's frame, and the steps below change it by reference. The
// failure is carried out of the block in `failed`, because returning from inside would record it
// with the transfer lock still held.
Task<std::expected<json, ClientError>> execute_image_comment(Coordinator self,
                                                             ImageOperation operation) {
    std::optional<ClientError> failed;
    {
        auto transfer = co_await self.inner().image_transfer_lock.lock();
        auto done = co_await attempt_image_comment(self, operation);
        if (!done) failed = done.error();
    }
    if (failed) co_return record_failure(self, std::move(operation), *failed);
    co_return attachments::value_of(operation);
}

Task<std::expected<void, ClientError>> authenticate_for_images(Coordinator self) {
    // A view already marked unauthorized is refused without a request to the service.
    if (self.view()->connection == "unauthorized") co_return failure(sentences::access_revoked);
    if (auto identity = co_await self.authenticate(); !identity) {
        if (identity.error().sentence() == sentences::access_revoked)
            self.network_error(identity.error());
        co_return std::unexpected(identity.error());
    }
    // Access is read again under the lock, as the cached state may have changed while the
    // authentication was awaited.
    CacheGuard cache = self.lock_cache();
    co_return attachments::access(*cache);
}

bool names_not_found(const json& body) { return names_code(body, "not_found"); }

// Turns the status into a sentence, and with it into the row's fate: record_failure keeps the
// operation pending or settles it by the sentence chosen here. A 2xx reply is handed back with its
// body unread.
Task<std::expected<HttpResponse, ClientError>> checked(Coordinator self, HttpResponse reply) {
    const int status = reply.status();
    if (status >= 200 && status <= 299) co_return std::move(reply);
    if (status == 401) {
        reply.close();
        const ClientError revoked(sentences::access_revoked);
        self.network_error(revoked);
        co_return std::unexpected(revoked);
    }
    if (status == 403) {
        reply.close();
        // A 403 can concern the identity or only this image, so the identity is asked for again.
        // If that fails, its own failure is returned, and an unreachable service does not settle
        // the row; if it succeeds, the refusal was for the image.
        if (auto identity = co_await self.image_authenticate(); !identity)
            co_return std::unexpected(identity.error());
        co_return failure(sentences::image_rejected);
    }
    if (status == 404 || status == 405) {
        // The body tells two cases apart. With the not_found code the comment is rejected, which
        // settles it as failed; any other body, or one that cannot be read, counts as a service
        // without image feedback and leaves the row pending.
        auto body = co_await bounded_json(std::move(reply), attachments::kReceiptLimit);
        if (body && names_not_found(*body)) co_return failure(sentences::image_rejected);
        co_return failure(sentences::image_feedback_unsupported);
    }
    reply.close();
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
        co_return failure(sentences::service_unreachable);
    if (status == 409) co_return failure(sentences::assignment_changed);
    // Everything left over, such as a 400 or a redirect that reached this point, counts as a
    // rejection and settles the operation as failed.
    co_return failure(sentences::image_rejected);
}

}  // namespace

// Passes a copy of the coordinator, which the coroutine's frame then owns; a member coroutine
// would keep only `this` and depend on the caller's object across its suspensions.
Task<std::expected<json, ClientError>> Coordinator::execute_image(ImageOperation operation) const {
    return execute_image_comment(*this, std::move(operation));
}

Task<std::expected<void, ClientError>> Coordinator::image_authenticate() const {
    return authenticate_for_images(*this);
}

Task<std::expected<HttpResponse, ClientError>> Coordinator::check_image_response(
    HttpResponse reply) const {
    return checked(*this, std::move(reply));
}

}  // namespace torvi_client
