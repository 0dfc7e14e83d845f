// Task creation through its single-row journal: the request saved before it is sent, sent
// again under the same idempotency key until the service's answer is known, and cleared once
// the new task is in the refreshed view or the service refused it for good.

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "failures.h"
#include "reading.h"
#include "saved_but_unconfirmed.h"
#include "torvi/json/parse.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi/platform/kill_point.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"
#include "torvi_client/task_creation.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using torvi::platform::kill_point;
using torvi_tasks::lifecycle::TaskCreate;

// Both views point at string constants with static storage, so a sentence found in the table can
// be returned and kept without a copy.
struct Rejection {
    std::string_view code;
    std::string_view sentence;
};

// The service's codes that refuse a creation for good.
constexpr std::array kRejections = {
    Rejection{"invalid_command", sentences::task_details_rejected},
    Rejection{"invalid_assignee", sentences::task_details_rejected},
    Rejection{"invalid_task_title", sentences::task_details_rejected},
    Rejection{"invalid_task_group", sentences::task_details_rejected},
    Rejection{"invalid_task_description", sentences::task_details_rejected},
    Rejection{"task_create_group_full", sentences::task_limit_reached},
    Rejection{"task_capacity_exceeded", sentences::task_limit_reached},
    Rejection{"task_create_group_changed", sentences::task_group_changed},
    Rejection{"task_create_group_missing", sentences::task_group_unavailable},
    Rejection{"task_create_group_forbidden", sentences::task_group_unavailable},
    Rejection{"task_create_assignee_not_member", sentences::task_assignee_unavailable},
    Rejection{"task_create_assignment_forbidden", sentences::task_assignee_unavailable},
};

// Answers nullopt for a code that is not a string or not in the table, and the caller then keeps
// the journal row. A code must be listed here before it counts as final: "task_capacity_exceeded"
// gives the limit sentence, while an unlisted "not_found" gives nullopt.
std::optional<std::string_view> creation_rejection_sentence(const json& body) {
    const json& code = member(body, "code");
    if (!code.is_string()) return std::nullopt;
    for (const Rejection& rejection : kRejections)
        if (rejection.code == code.get_ref<const std::string&>()) return rejection.sentence;
    return std::nullopt;
}

PendingTaskCreation pending_of(const TaskCreate& request) {
    return {request.title, request.description, request.assignee_user_id, request.group};
}

// Deletes the journal row of that request id, reloads the journal into the view and
// publishes it.
std::expected<void, ClientError> clear_journal(const Coordinator& self, CacheGuard& cache,
                                               const std::string& request_id) {
    // The condition on request_id leaves a row of another request in place, and the reload below
    // then shows that row instead of an empty journal.
    auto remove = cache->database.prepare("DELETE FROM task_creation WHERE id=1 AND request_id=?1");
    if (!remove || !remove->bind(1, std::string_view(request_id)) || !remove->run())
        return cache_failed();
    auto journal = load_task_creation(cache->database);
    if (!journal) return std::unexpected(journal.error());
    // A published view is never changed in place. It is copied, altered and swapped in, so readers
    // who still hold the older one keep a consistent picture.
    ClientView view = *cache->view;
    view.pending_task_creation = std::move(*journal);
    cache->view = std::make_shared<const ClientView>(std::move(view));
    self.publish(cache);
    return {};
}

// Saves the request in the journal (an equal earlier one is taken over) and shows it.
std::expected<TaskCreation, ClientError> journal(const Coordinator& self, const TaskCreate& request,
                                                 const std::string& request_text) {
    // Each call draws an id, but it is used only if the insert below finds the table empty.
    auto fresh = torvi::uuid::random_v4();
    if (!fresh) return cache_failed();
    CacheGuard cache = self.lock_cache();
    // The fixed id 1 limits the table to one row. If a first attempt stored key A, a retry draws
    // B, its insert is ignored, and the row read back still carries A, so the service sees the
    // same key again.
    auto insert = cache->database.prepare(
        "INSERT OR IGNORE INTO task_creation(id,request_id,title,request) VALUES(1,?1,?2,?3)");
    // The text of the uuid is a temporary that lives to the end of this whole condition, so run()
    // has to stay in the same expression as the bind.
    if (!insert || !insert->bind(1, std::string_view(torvi::uuid::to_text(*fresh))) ||
        !insert->bind(2, std::string_view(request.title)) ||
        !insert->bind(3, std::string_view(request_text)) || !insert->run())
        return cache_failed();
    auto saved = load_task_creation_row(cache->database);
    if (!saved || !*saved) return cache_failed();
    // A different request is refused while one is waiting, and the waiting row is left untouched.
    // With "A" in the journal, asking for "B" fails here, while asking for "A" again carries on
    // with the saved row.
    if ((*saved)->request != request) return failure(sentences::task_creation_awaiting);
    ClientView view = *cache->view;
    view.pending_task_creation = pending_of((*saved)->request);
    cache->view = std::make_shared<const ClientView>(std::move(view));
    self.publish(cache);
    // The row may already hold a task id from an earlier attempt, which lets the caller skip the
    // POST.
    return std::move(**saved);
}

// Steps after the checks of the request and the lock; `journaled` tells whether the journal
// row was reached, `sent` whether the service may hold the task: posted now or earlier, and not
// refused.
torvi::platform::Task<std::expected<TaskCreationReceipt, ClientError>> attempt_task_creation(
    Coordinator self, TaskCreate request, bool& journaled, bool& sent) {
    // Both flags are references into the awaiting caller's frame, so this coroutine has to be
    // awaited there and cannot be detached.
    Inner& inner = self.inner();
    {
        const SharedView view = self.view();
        if (view->connection == "unauthorized") co_return failure(sentences::access_revoked);
        if (view->connection != "online") co_return failure(sentences::connect_before_creating);
        // With planning version 0 only a bare title assigned to the user themselves passes. The
        // check comes before the journal, so a request refused here leaves no row behind.
        if (view->task_planning_version == 0 &&
            (!request.description.empty() || request.group ||
             request.assignee_user_id != inner.profile.user_id))
            co_return failure(sentences::task_planning_unsupported);
    }
    const std::string request_text = torvi::json::value_text(request);
    auto saved = journal(self, request, request_text);
    if (!saved) co_return std::unexpected(saved.error());
    journaled = true;
    TaskCreation creation = std::move(*saved);
    kill_point("task_creation.recorded");

    // Set before the send, because a lost reply does not tell whether the service acted.
    sent = true;
    // A known task id means the service has already answered, so only the refresh and the search
    // for the task remain.
    if (!creation.task_id) {
        torvi::platform::HttpRequest post;
        post.method = "POST";
        post.url = self.url("tasks");
        post.headers = {{"Authorization", "Bearer " + inner.profile.token},
                        {"Idempotency-Key", creation.request_id},
                        {"Content-Type", "application/json"}};
        // The body comes from the journal row, like the key, so that a retry repeats the saved
        // request under its own key.
        post.body = torvi::json::dump(creation.request_value);
        auto reply = co_await inner.http_client.send(std::move(post));
        if (!reply) co_return failure(sentences::service_unreachable);
        // Taken now because the reply is moved away before the status is last used.
        const int status = reply->status();
        if (status >= 400 && status <= 499) {
            const json body = co_await Coordinator::response_error_body(std::move(*reply));
            // A listed code wins over the status: task_create_group_forbidden sent with 403 gives
            // the group sentence and clears the row, and is not taken for lost access.
            if (auto sentence = creation_rejection_sentence(body)) {
                sent = false;
                CacheGuard cache = self.lock_cache();
                if (auto cleared = clear_journal(self, cache, creation.request_id); !cleared)
                    co_return std::unexpected(cleared.error());
                co_return failure(*sentence);
            }
            if (status == 401 || status == 403) co_return failure(sentences::access_revoked);
            // A 4xx without a listed code settles nothing, so the row stays for another attempt.
            co_return failure(sentences::task_creation_unconfirmed);
        }
        auto answer = co_await Coordinator::response(std::move(*reply));
        if (!answer) co_return std::unexpected(answer.error());
        const json& task_id = member(*answer, "task_id");
        // The type is tested first because get_ref throws on a value that is not a string.
        if (!task_id.is_string() ||
            !torvi::uuid::is_uuid_text(task_id.get_ref<const std::string&>()))
            co_return failure(sentences::unsupported_data);
        kill_point("task_creation.replied");
        {
            // The guard ends with this block, so the cache is not kept locked while snapshot() is
            // awaited.
            CacheGuard cache = self.lock_cache();
            // Saved before the refresh: if the refresh fails or the process stops, the next
            // attempt finds the id and does not post again.
            auto update = cache->database.prepare(
                "UPDATE task_creation SET task_id=?1 WHERE id=1 AND request_id=?2");
            if (!update || !update->bind(1, std::string_view(task_id.get_ref<const std::string&>())) ||
                !update->bind(2, std::string_view(creation.request_id)) || !update->run())
                co_return cache_failed();
        }
        creation.task_id = task_id.get<std::string>();
        kill_point("task_creation.created");
    }

    if (auto refreshed = co_await self.snapshot(); !refreshed)
        co_return std::unexpected(refreshed.error());

    CacheGuard cache = self.lock_cache();
    // The view may have changed during the awaits, so access is checked again under the lock.
    if (cache->view->connection == "unauthorized") co_return failure(sentences::access_revoked);
    bool present = false;
    for (const ServerRow& task : cache->view->tasks) {
        const json& id = member(task, "id");
        if (id.is_string() && id.get_ref<const std::string&>() == *creation.task_id) present = true;
    }
    // The row and its task id stay, so repeating the same request refreshes and looks again
    // without a POST.
    if (!present) co_return failure(sentences::resynchronize);
    kill_point("task_creation.confirmed");
    // The guard is held from the search to the delete, and the receipt then carries the view that
    // clear_journal has just stored, with the journal reloaded.
    if (auto cleared = clear_journal(self, cache, creation.request_id); !cleared)
        co_return std::unexpected(cleared.error());
    co_return TaskCreationReceipt{cache->view, *creation.task_id};
}

// The coroutine holds its own handle, so the state outlives a caller's copy.
torvi::platform::Task<std::expected<TaskCreationReceipt, ClientError>> create_requested_task(
    Coordinator self, TaskCreate request) {
    if (auto valid = request.validate(); !valid) co_return failure(valid.error());
    // Held until this coroutine ends, across all its awaits, so the journal row is worked on by
    // one creation at a time.
    auto held = self.try_lock(OperationLock::task_creation);
    if (!held) co_return std::unexpected(held.error());
    bool journaled = false;
    bool sent = false;
    auto outcome = co_await attempt_task_creation(self, std::move(request), journaled, sent);
    // Before the journal step, access_revoked was merely read from a view already marked
    // unauthorized. After it, the loss may be news and is passed on.
    if (!outcome && journaled && outcome.error().sentence() == sentences::access_revoked)
        self.network_error(outcome.error());
    // The request stays in the journal for a retry: its answer is the unconfirmed one.
    if (!outcome && unsaved_outcome(sent, outcome.error(), {}))
        co_return failure(sentences::task_creation_unconfirmed);
    co_return outcome;
}

torvi::platform::Task<std::expected<SharedView, ClientError>> create_plain(Coordinator self,
                                                                           std::string title) {
    // No description, no group and the user as assignee: the combination that planning version 0
    // accepts.
    TaskCreate request{std::move(title), self.inner().profile.user_id, {}, std::nullopt};
    auto receipt = co_await self.create_task_from_request(std::move(request));
    if (!receipt) co_return std::unexpected(receipt.error());
    co_return receipt->view;
}

}  // namespace

torvi::platform::Task<std::expected<TaskCreationReceipt, ClientError>>
Coordinator::create_task_from_request(TaskCreate request) const {
    return create_requested_task(*this, std::move(request));
}

torvi::platform::Task<std::expected<SharedView, ClientError>> Coordinator::create_task(
    std::string title) const {
    return create_plain(*this, std::move(title));
}

torvi::platform::Task<nlohmann::json> Coordinator::response_error_body(
    torvi::platform::HttpResponse reply) {
    torvi::platform::HttpBody body = co_await reply.read_body(ERROR_BODY_LIMIT);
    // An oversized or unparsable body becomes a null value and not an error, which leaves the
    // decision to the caller's status checks.
    if (body.outcome == torvi::platform::HttpBody::Outcome::over_limit) co_return json(nullptr);
    auto parsed = torvi::json::parse(body.bytes);
    if (!parsed) co_return json(nullptr);
    co_return torvi::json::to_nlohmann(*parsed);
}

}  // namespace torvi_client
