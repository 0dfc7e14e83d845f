// Task edits against the fake workspace: the reply map from status and body to the saved
// edit's state and sentence, the receipt checks, reuse of a saved edit, the pending cap and a
// second edit refused while the first is on the wire.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/task_edit_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/sentences.h"

namespace torvi_client::task_edits_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TaskEditClient;
using torvi::testing::Reply;
using torvi_tasks::lifecycle::TaskEdit;

// The star stands for the task id, so one rule matches an edit of whichever task is sent.
const std::string kEditPath = "tasks/*/edit";

// The service takes the request but gives no answer, which leaves the client unable to tell
// whether the edit was applied.
Reply dropped() {
    Reply reply;
    reply.drop = true;
    return reply;
}

TEST(TaskEdits, EachReplyEndsTheEditInItsStateWithItsSentenceAndCode) {
    // The body carries a code that would give stale_task_version if it were read. The case expects
    // the general rejection instead, because a body past the limit yields no code.
    const std::string oversized =
        R"({"code":"stale_task_version","padding":")" + std::string(16'385, 'x') + "\"}";
    struct Case {
        const char* name;
        // Handed to the client's workspace. It decides how a 404 without a usable code is read:
        // with 1 the task is missing, with 0 the service does not know task edits yet.
        int lifecycle_version;
        std::function<void(TaskEditClient&)> arrange;
        const char* state;
        std::string_view error;  // empty: none
        const char* code;        // null: none
        // One identity check comes before the edit is sent. A 401 or 403 brings a second one,
        // which tells a refused edit from a revoked user.
        std::size_t identity_requests;
        // The default lets the rows leave this out; the revoked identity is the one case that ends
        // with another connection.
        const char* connection = "online";
    };
    // The inner lambda keeps its own copy of the reply, since it runs after this call has
    // returned. The final 1 limits the fault to a single request.
    auto answered = [](Reply reply) {
        return [reply](TaskEditClient& client) {
            client.workspace.fault("POST", kEditPath, reply, 1);
        };
    };
    // Unlike answered, this lets the workspace build its normal receipt and changes a detail of
    // it, so each case departs from a good receipt in just the part it names.
    auto tampered = [](std::function<void(json&)> edit) {
        return [edit](TaskEditClient& client) {
            client.workspace.tamper("POST", kEditPath, edit, 1);
        };
    };
    // The state follows from what the reply proves. A definite refusal fails the edit for good; a
    // lost reply, a passing server trouble or a receipt that does not match leaves it pending,
    // because it may have been applied and can be sent again under its key. The edit expects
    // version 3, so a receipt at 3 or 4 confirms it while 2 and 5 do not, and 3.0 is refused
    // because it is not an integer.
    const Case cases[] = {
        {"no reply", 1, answered(dropped()), "pending", sentences::service_unreachable, nullptr, 1},
        {"503", 1, answered(Reply::json(503, "{}")), "pending", sentences::service_unreachable,
         nullptr, 1},
        {"408", 1, answered(Reply::json(408, "")), "pending", sentences::service_unreachable,
         nullptr, 1},
        {"429", 1, answered(Reply::json(429, "")), "pending", sentences::service_unreachable,
         nullptr, 1},
        {"404 once task lifecycle is announced", 1, answered(Reply::json(404, "")), "failed",
         sentences::task_missing, "task_not_found", 1},
        {"404 task_not_found at /error/code", 0,
         answered(Reply::json(404, R"({"error":{"code":"task_not_found"}})")), "failed",
         sentences::task_missing, "task_not_found", 1},
        {"404 not_found", 0, answered(Reply::json(404, R"({"code":"not_found"})")), "failed",
         sentences::task_missing, "task_not_found", 1},
        {"empty 404 before task lifecycle", 0, answered(Reply::json(404, "")), "pending",
         sentences::task_edits_unsupported, "task_lifecycle_unavailable", 1},
        {"404 whose top-level code is a number", 0,
         answered(Reply::json(404, R"({"code":7,"error":{"code":"task_not_found"}})")), "pending",
         sentences::task_edits_unsupported, "task_lifecycle_unavailable", 1},
        {"405", 1, answered(Reply::json(405, "")), "pending", sentences::task_edits_unsupported,
         "task_lifecycle_unavailable", 1},
        {"401 with a passing identity", 1, answered(Reply::json(401, R"({"code":"unauthorized"})")),
         "failed", sentences::task_edit_rejected, "task_edit_rejected", 2},
        {"403 with a revoked identity", 1,
         [](TaskEditClient& client) {
             client.workspace.fault("POST", kEditPath, Reply::json(403, "{}"), 1);
             // The first identity check passes, the one after the 403 names another user.
             auto checks = std::make_shared<int>(0);
             // The rule has no limit, so it sees both identity checks. The counter is shared
             // because copies of a std::function would otherwise each count for themselves.
             client.workspace.tamper("GET", "identity", [checks](json& identity) {
                 if (++*checks == 2) identity["user_id"] = testing::numbered_uuid(77);
             });
         },
         "pending", sentences::access_revoked, nullptr, 2, "unauthorized"},
        {"stale_task_version", 1,
         answered(Reply::json(409, R"({"code":"stale_task_version"})")), "failed",
         sentences::task_changed, "stale_task_version", 1},
        {"idempotency_key_reused", 1,
         answered(Reply::json(409, R"({"error":{"code":"idempotency_key_reused"}})")), "failed",
         sentences::task_edit_rejected, "idempotency_key_reused", 1},
        {"task_edit_forbidden", 1,
         answered(Reply::json(403, R"({"code":"task_edit_forbidden"})")), "failed",
         sentences::task_edit_rejected, "task_edit_forbidden", 2},
        {"422 without a code", 1, answered(Reply::json(422, "{}")), "failed",
         sentences::task_edit_rejected, "task_edit_rejected", 1},
        {"422 with a body past the limit", 1, answered(Reply::json(422, oversized)), "failed",
         sentences::task_edit_rejected, "task_edit_rejected", 1},
        {"302", 1, answered(Reply::json(302, "")), "pending", sentences::redirects_disabled,
         nullptr, 1},
        {"2xx that is not JSON", 1, answered(Reply::json(200, "edited")), "pending",
         sentences::unsupported_data, nullptr, 1},
        {"receipt one version behind", 1,
         tampered([](json& body) { body["task"]["version"] = 2; }), "pending",
         sentences::unsupported_data, "invalid_task_edit_receipt", 1},
        {"receipt two versions ahead", 1,
         tampered([](json& body) { body["task"]["version"] = 5; }), "pending",
         sentences::unsupported_data, "invalid_task_edit_receipt", 1},
        {"receipt version 3.0", 1, tampered([](json& body) { body["task"]["version"] = 3.0; }),
         "pending", sentences::unsupported_data, "invalid_task_edit_receipt", 1},
        {"receipt with another title", 1,
         tampered([](json& body) { body["task"]["title"] = "Other"; }), "pending",
         sentences::unsupported_data, "invalid_task_edit_receipt", 1},
        {"receipt of another task", 1,
         tampered([](json& body) { body["task"]["task_id"] = testing::numbered_uuid(5); }),
         "pending", sentences::unsupported_data, "invalid_task_edit_receipt", 1},
        {"receipt with an active binding", 1,
         tampered([](json& body) {
             // An active binding is refused even with an empty delivery list.
             body["binding"] = {{"binding_id", testing::numbered_uuid(6)},
                                {"task_id", TaskEditClient::task_id},
                                {"active", true},
                                {"deliveries", json::array()}};
         }),
         "pending", sentences::unsupported_data, "invalid_task_edit_receipt", 1},
        {"receipt with a binding that lists deliveries", 1,
         tampered([](json& body) {
             // Being inactive is not enough: one listed delivery, even an empty object, spoils the
             // receipt.
             body["binding"] = {{"binding_id", testing::numbered_uuid(6)},
                                {"task_id", TaskEditClient::task_id},
                                {"active", false},
                                {"deliveries", json::array({json::object()})}};
         }),
         "pending", sentences::unsupported_data, "invalid_task_edit_receipt", 1},
        {"receipt at the expected version", 1,
         tampered([](json& body) { body["task"]["version"] = 3; }), "confirmed", "", nullptr, 1},
        {"receipt one version ahead", 1, [](TaskEditClient&) {}, "confirmed", "", nullptr, 1},
        {"receipt with an ended binding", 1,
         tampered([](json& body) {
             // Inactive and without deliveries is the one form of binding among these cases that
             // confirms the edit.
             body["binding"] = {{"binding_id", testing::numbered_uuid(6)},
                                {"task_id", TaskEditClient::task_id},
                                {"active", false},
                                {"deliveries", json::array()}};
         }),
         "confirmed", "", nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case starts with an empty journal and no requests, which the exact
        // counts below depend on.
        TaskEditClient client(c.lifecycle_version);
        c.arrange(client);
        const json saved = client.update(client.edit("Plan the launch"));
        // A failure means the edit was refused without a saved record. Stopping here matters
        // because reading a missing member of a const json is undefined.
        ASSERT_FALSE(saved.contains("failure")) << saved;
        EXPECT_EQ(saved["state"], c.state);
        EXPECT_EQ(saved["error"], c.error.empty() ? json(nullptr) : json(std::string(c.error)));
        EXPECT_EQ(saved["error_code"], c.code ? json(c.code) : json(nullptr));
        EXPECT_EQ(client.sent("GET", "identity").size(), c.identity_requests);
        EXPECT_EQ(client.coordinator().view()->connection, c.connection);
        const auto posts = client.sent("POST", "tasks/");
        // Exactly one request, whatever the reply: update does not try again by itself, even when
        // the edit stays pending.
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].target, client.workspace.path("tasks/" + client.task_id + "/edit"));
        // The operation's identity doubles as the idempotency key, so a later retry is recognized
        // by the service as the same edit.
        EXPECT_EQ(posts[0].header("Idempotency-Key"),
                  saved["operation_id"].get<std::string>());
        // The body is compared as text, so the member order and spelling on the wire are pinned
        // too.
        EXPECT_EQ(posts[0].body, torvi::json::to_text(client.edit("Plan the launch")));
        // Every outcome is stored before it is answered.
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        // The journal's record and the answer must be equal in full, not just in state.
        EXPECT_EQ(journal[0], saved);
        if (saved["state"] == "confirmed") {
            EXPECT_FALSE(saved["receipt"].is_null());
            // The snapshot after a confirmation shows the edit.
            const SharedView view = client.coordinator().view();
            ASSERT_EQ(view->tasks.size(), 1u);
            EXPECT_EQ(view->tasks[0]["title"], "Plan the launch");
        } else {
            // This also covers the cases where a receipt did arrive but failed its check: it is
            // not kept.
            EXPECT_TRUE(saved["receipt"].is_null());
        }
    }
}

TEST(TaskEdits, AnUpperCaseAssigneeIsConfirmedAgainstTheServicesLowerCaseOne) {
    TaskEditClient client;
    TaskEdit request = client.edit("Shout");
    // Digits and hyphens pass through toupper unchanged, so the result is the same UUID in another
    // spelling.
    for (char& c : request.assignee_user_id) c = static_cast<char>(std::toupper(c));
    const json saved = client.update(request);
    // The receipt check must therefore compare the assignee as an identity and not as text.
    EXPECT_EQ(saved["state"], "confirmed") << saved;
    // The request is stored as given.
    EXPECT_EQ(saved["request"]["assignee_user_id"], request.assignee_user_id);
    EXPECT_EQ(saved["receipt"]["task"]["assignee_user_id"], client.workspace.user_id());
}

TEST(TaskEdits, ChecksBeforeTheJournalWriteNothing) {
    TaskEditClient client;
    TaskEdit untitled = client.edit("");
    TaskEdit blocked = client.edit("Blocked");
    // The status is set without a reason to go with it, which the check on blocked tasks refuses.
    blocked.status = torvi_tasks::lifecycle::TaskStatus::blocked;
    struct Case {
        const char* name;
        TaskEdit request;
        std::string task;
        std::optional<std::string> operation_id;
        std::string_view failure;
    };
    // The first two failures are bare words from the request's own check; the other two are
    // sentences for the user.
    const Case cases[] = {
        {"a blank title", untitled, client.task_id, std::nullopt, "invalid_task_title"},
        {"blocked without a reason", blocked, client.task_id, std::nullopt,
         "invalid_blocked_reason"},
        {"a task id that is no UUID", client.edit("A"), "task-1", std::nullopt,
         sentences::task_edit_rejected},
        {"an operation id that is no UUID", client.edit("A"), client.task_id, "op-1",
         sentences::task_edit_identity_taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.update(c.request, c.operation_id, c.task), (json{{"failure", c.failure}}));
    }
    // Access is withdrawn directly on the coordinator, with no request involved.
    client.coordinator().status("unauthorized", sentences::access_revoked);
    EXPECT_EQ(client.update(client.edit("Revoked")),
              (json{{"failure", sentences::access_revoked}}));
    // No edit is saved under this identity, yet the answer is about access: that check comes
    // before the journal is searched.
    EXPECT_EQ(client.retry(testing::numbered_uuid(1)),
              (json{{"failure", sentences::access_revoked}}));
    // None of the six refused calls, four cases and the two after them, has left a row or sent an
    // edit.
    EXPECT_EQ(client.journal().size(), 0u);
    EXPECT_TRUE(client.sent("POST", "tasks/").empty());
}

TEST(TaskEdits, ASavedEditIsReusedOnlyForTheSameTaskAndRequestText) {
    TaskEditClient client;
    const std::string id = testing::numbered_uuid(31);
    const TaskEdit request = client.edit("Reused");
    const json first = client.update(request, id);
    ASSERT_EQ(first["state"], "confirmed") << first;

    // Settled: answered as stored, nothing sent.
    EXPECT_EQ(client.update(request, id), first);
    EXPECT_EQ(client.retry(id), first);
    EXPECT_EQ(client.sent("POST", "tasks/").size(), 1u);

    // A dump taken before the refused calls shows afterwards that they changed nothing in the
    // cache.
    const std::string before = client.tables();
    // The same assignee in upper case is another request text. Reuse is strict about spelling,
    // although the receipt check is not.
    TaskEdit recased = request;
    for (char& c : recased.assignee_user_id) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(client.update(recased, id),
              (json{{"failure", sentences::task_edit_identity_taken}}));
    // The request is identical here and the task alone differs, which is enough to refuse the
    // identity.
    EXPECT_EQ(client.update(request, id, testing::numbered_uuid(901)),
              (json{{"failure", sentences::task_edit_identity_taken}}));
    EXPECT_EQ(client.tables(), before);
    EXPECT_EQ(client.sent("POST", "tasks/").size(), 1u);
}

TEST(TaskEdits, APendingEditIsSentAgainUnderItsKeyAndAppliedOnce) {
    TaskEditClient client;
    // The fault acts on the finished reply, so the workspace has already applied the edit when the
    // answer is lost. The client cannot know this and keeps the edit pending.
    client.workspace.fault_after("POST", kEditPath,
                                 [](Reply reply) {
                                     reply.drop = true;
                                     return reply;
                                 },
                                 1);
    // Given in upper case to show that update stores and sends the identity in lower case.
    const std::string upper = "0000000A-0000-4000-8000-0000000000AB";
    const json first = client.update(client.edit("Once"), upper);
    ASSERT_EQ(first["state"], "pending") << first;
    const std::string stored = "0000000a-0000-4000-8000-0000000000ab";
    EXPECT_EQ(first["operation_id"], stored);
    // The retry takes the identity exactly as given.
    EXPECT_EQ(client.retry(upper), (json{{"failure", sentences::task_edit_unavailable}}));

    // Update lowers the identity again and so finds the pending edit. The fault was used up by the
    // first request, so this one is answered.
    const json second = client.update(client.edit("Once"), upper);
    EXPECT_EQ(second["state"], "confirmed") << second;
    const auto posts = client.sent("POST", "tasks/");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].header("Idempotency-Key"), stored);
    EXPECT_EQ(posts[1].header("Idempotency-Key"), stored);
    // Two requests under one key had one effect, and the task moved a single version, from 3 to 4.
    EXPECT_EQ(client.workspace.effects(stored), 1u);
    EXPECT_EQ(client.workspace.state()["tasks"][0]["version"], 4);
}

TEST(TaskEdits, EditsWithoutAnIdentityAreRecordedApart) {
    TaskEditClient client;
    // Without a count the fault lasts, so both edits stay pending.
    client.workspace.fault("POST", kEditPath, Reply::json(503, ""));
    const json first = client.update(client.edit("Twice"));
    const json second = client.update(client.edit("Twice"));
    EXPECT_NE(first["operation_id"], second["operation_id"]);
    for (const json& saved : {first, second}) {
        const std::string id = saved["operation_id"];
        const auto parsed = torvi::uuid::parse(id);
        ASSERT_TRUE(parsed.has_value()) << id;
        // Parsing the identity and writing it back must give the same text, so a generated
        // identity is already in canonical spelling.
        EXPECT_EQ(torvi::uuid::to_text(*parsed), id);
        // Index 14 follows eight digits, a hyphen, four digits and a hyphen. It holds the UUID
        // version, and 4 marks a random one.
        EXPECT_EQ(id[14], '4');
    }
    EXPECT_EQ(client.journal().size(), 2u);
}

TEST(TaskEdits, TenPendingEditsRefuseANewOneButNotAReuseOrARetry) {
    TaskEditClient client;
    client.workspace.fault("POST", kEditPath, Reply::json(503, ""));
    for (int n = 1; n <= 10; ++n)
        ASSERT_EQ(client.update(client.edit("Edit " + std::to_string(n)),
                                testing::numbered_uuid(n))["state"],
                  "pending");
    // Ten pending edits are the cap. The refusal comes before the journal is written, so the count
    // below stays at ten.
    EXPECT_EQ(client.update(client.edit("Eleventh")),
              (json{{"failure", sentences::task_edits_pending}}));
    EXPECT_EQ(client.journal().size(), 10u);
    // Edit 3 is already among the ten, so sending it again adds no row and the cap does not apply.
    // The fault still holds, hence pending.
    EXPECT_EQ(client.update(client.edit("Edit 3"), testing::numbered_uuid(3))["state"], "pending");
    client.workspace.clear_faults();
    // Confirming edit 1 frees a place and also moves the task to version 4, which makes the next
    // edit stale.
    EXPECT_EQ(client.retry(testing::numbered_uuid(1))["state"], "confirmed");
    // Nine pending: a new edit is recorded again (and sent, against the new version: stale).
    const json next = client.update(client.edit("Eleventh"));
    EXPECT_EQ(next["error_code"], "stale_task_version") << next;
}

TEST(TaskEdits, ASecondEditIsRefusedAtOnceWhileTheFirstIsHeld) {
    TaskEditClient client;
    // The service keeps the request before applying it, so the first edit is on the wire for as
    // long as the test needs.
    client.workspace.hold_before("POST", kEditPath, "first", 1);
    json first;
    std::thread editing([&] { first = client.update(client.edit("First")); });
    ASSERT_TRUE(client.service.wait_for_held("first", 1, 20s));
    // The second edit is turned away and not queued; if it waited for the first, this call would
    // block, since the release comes later.
    EXPECT_EQ(client.update(client.edit("Second")),
              (json{{"failure", sentences::task_edit_in_progress}}));
    // This identity was never saved, so the edit in progress is noticed before the journal is
    // searched.
    EXPECT_EQ(client.retry(testing::numbered_uuid(1)),
              (json{{"failure", sentences::task_edit_in_progress}}));
    // The history stays readable during an edit. It shows the first as pending, because an edit is
    // recorded before it is sent, and has no row for the refused second.
    auto page = client.coordinator().task_edit_operations_page(std::nullopt);
    ASSERT_TRUE(page.has_value()) << page.error();
    ASSERT_EQ((*page)["operations"].size(), 1u);
    EXPECT_EQ((*page)["operations"][0]["state"], "pending");
    client.service.release("first");
    // The thread writes first, so it may be read only after the join.
    editing.join();
    EXPECT_EQ(first["state"], "confirmed") << first;
    EXPECT_EQ(client.sent("POST", "tasks/").size(), 1u);
}

TEST(TaskEdits, AnEditOfAnUnknownTaskFailsForGood) {
    TaskEditClient client;
    // No fault is set here: the workspace itself does not know this task, and its own reply ends
    // the edit.
    const json saved = client.update(client.edit("Gone"), std::nullopt, testing::numbered_uuid(4));
    EXPECT_EQ(saved["state"], "failed");
    EXPECT_EQ(saved["error_code"], "task_not_found");
    // Failed edits are final.
    EXPECT_EQ(client.retry(saved["operation_id"]), saved);
    // The retry was answered from the journal; there is still just the one request.
    EXPECT_EQ(client.sent("POST", "tasks/").size(), 1u);
}

}  // namespace
}  // namespace torvi_client::task_edits_test
