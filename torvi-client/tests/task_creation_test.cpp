// Task creation through its single-row journal: the checks before anything is written, the
// request saved and shown, the POST under the journal's key, the service's refusals that
// clear the journal and the failures that keep it for a retry, and the confirmation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/workspace_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/sentences.h"

namespace torvi_client::task_creation_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::RecordedRequest;
using torvi::testing::Reply;
using torvi_tasks::lifecycle::TaskCreate;
using torvi_tasks::lifecycle::TaskCreateGroup;

// With 0 the client refuses descriptions, groups and other assignees before sending; with 1 a
// described task goes through.
json seed(int planning) { return {{"workspace", {{"task_planning_version", planning}}}}; }

// A client that is synchronized and online once constructed, with helpers that turn results and
// journal rows into strings so a test can compare them in one line.
class Creation : public testing::WorkspaceClient {
  public:
    explicit Creation(int planning = 1) : WorkspaceClient(seed(planning)) {
        // A fatal gtest assertion cannot be used in a constructor because it returns a value-less
        // return, so a failed first snapshot ends the process instead.
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
        (void)published();
    }

    // The assignee is the user's own id, since naming someone else needs task planning. The empty
    // description and group are left out of the body that is sent.
    TaskCreate plain(std::string title) {
        return TaskCreate{std::move(title), workspace.user_id(), {}, std::nullopt};
    }
    // The new task's id, or the failure's text.
    std::string create(const TaskCreate& request) {
        auto receipt = runtime.block_on(coordinator().create_task_from_request(request));
        // Success and failure are both strings, so a test that expects a task must check for the
        // UUID form or compare ids; a failure sentence would otherwise pass for an id.
        return receipt ? receipt->task_id : receipt.error().sentence();
    }
    // Filters by method and not by path, so a check on the count also rules out POSTs to other
    // targets.
    std::vector<RecordedRequest> posts() {
        std::vector<RecordedRequest> posted;
        for (RecordedRequest& request : service.requests())
            if (request.method == "POST") posted.push_back(std::move(request));
        return posted;
    }
    // The journal row as "title task-id", "" when empty.
    std::string journal() {
        // The task id is NULL until an answer with an id has been recorded, and joining NULL would
        // make the whole SQL text NULL. So "Ship it -;" means saved but with no id yet, and the
        // ";" closes the row.
        return rows("SELECT title||' '||coalesce(task_id,'-') FROM task_creation");
    }
    std::string key() { return rows("SELECT request_id FROM task_creation"); }
    bool has_task(const std::string& id) {
        const SharedView view = coordinator().view();
        for (const ServerRow& task : view->tasks)
            if (task["id"] == id) return true;
        return false;
    }
};

TEST(TaskCreation, APlainTaskIsSentAsItsTwoMembersAndConfirmedByTheSnapshot) {
    // Version 0 shows that a plain task does not depend on task planning.
    Creation client(0);
    auto view = client.runtime.block_on(client.coordinator().create_task("Write the brief"));
    ASSERT_TRUE(view.has_value()) << view.error();
    const auto sent = client.posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, client.workspace.path("tasks"));
    // Compared as exact text, so an extra member such as an empty description or a null group
    // would fail here.
    EXPECT_EQ(sent[0].body, R"({"assignee_user_id":")" + client.workspace.user_id() +
                                R"(","title":"Write the brief"})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + client.workspace.token());
    // A missing header becomes an empty string and shows up as a failed parse below.
    const std::string key = sent[0].header("Idempotency-Key").value_or("");
    const auto parsed = torvi::uuid::parse(key);
    ASSERT_TRUE(parsed.has_value()) << key;
    // The round trip proves that the key is already in the form to_text writes, not merely one
    // that parse accepts.
    EXPECT_EQ(torvi::uuid::to_text(*parsed), key);
    EXPECT_EQ(client.workspace.effects(key), 1u);
    EXPECT_EQ((*view)->tasks.size(), 1u);
    EXPECT_EQ((*view)->tasks[0]["title"], "Write the brief");
    EXPECT_EQ((*view)->pending_task_creation, std::nullopt);
    EXPECT_EQ(client.journal(), "");
    // The view handed back to the caller equals the one the coordinator now shows.
    EXPECT_EQ(**view, *client.coordinator().view());
}

TEST(TaskCreation, RequestsTheServiceCannotTakeAreRefusedBeforeAnythingIsWritten) {
    Creation client(0);
    // Each of these three requests departs from a plain task in one way only, so each refusal has
    // a single possible cause.
    TaskCreate described = client.plain("Brief");
    described.description = "More";
    TaskCreate grouped = client.plain("Grouped");
    grouped.group = TaskCreateGroup{"00000000-0000-4000-8000-000000000077", 2};
    TaskCreate delegated = client.plain("Delegated");
    delegated.assignee_user_id = testing::numbered_uuid(5);
    for (const TaskCreate* request : {&described, &grouped, &delegated})
        EXPECT_EQ(client.create(*request), sentences::task_planning_unsupported);
    // The title check answers with the bare code, and create_task below gives the same answer as
    // the full request does.
    EXPECT_EQ(client.create(client.plain("")), "invalid_task_title");
    auto empty = client.runtime.block_on(client.coordinator().create_task(""));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().sentence(), "invalid_task_title");

    // This comes last because the connection would otherwise be a second reason for the refusals
    // above. The title is valid here, so being offline is the only cause left.
    client.coordinator().status("offline", std::nullopt);
    EXPECT_EQ(client.create(client.plain("Offline")), sentences::connect_before_creating);
    // Checked once after all the refusals, so a POST or a saved row from any one of them would
    // show.
    EXPECT_TRUE(client.posts().empty());
    EXPECT_EQ(client.journal(), "");
    EXPECT_EQ(client.coordinator().view()->pending_task_creation, std::nullopt);
}

TEST(TaskCreation, AfterAnUnreachableServiceOnlyTheSameRequestIsRetriedUnderTheSameKey) {
    Creation client;
    Reply dropped;
    dropped.drop = true;
    // The count of 1 limits the fault to the first POST, so the retry further down gets a normal
    // answer.
    client.workspace.fault("POST", "tasks", dropped, 1);
    TaskCreate request = client.plain("Ship it");
    request.description = "Before Friday";
    EXPECT_EQ(client.create(request), sentences::service_unreachable);
    EXPECT_EQ(client.journal(), "Ship it -;");
    const auto shown = client.coordinator().view()->pending_task_creation;
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->description, "Before Friday");

    // The saved request blocks a different one without contacting the service, which is why the
    // count of POSTs stays at 1.
    EXPECT_EQ(client.create(client.plain("Something else")), sentences::task_creation_awaiting);
    EXPECT_EQ(client.posts().size(), 1u);

    const std::string task_id = client.create(request);
    ASSERT_TRUE(torvi::uuid::is_uuid_text(task_id)) << task_id;
    const auto sent = client.posts();
    ASSERT_EQ(sent.size(), 2u);
    // An equal key and an equal body let the service recognise the second POST as the first one
    // repeated, so the effects for that key stay at one.
    EXPECT_EQ(sent[1].header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
    EXPECT_EQ(sent[1].body, sent[0].body);
    EXPECT_EQ(client.workspace.effects(*sent[0].header("Idempotency-Key")), 1u);
    EXPECT_TRUE(client.has_task(task_id));
    EXPECT_EQ(client.journal(), "");
}

TEST(TaskCreation, EachCodeOfTheTableClearsTheJournalWithItsSentence) {
    struct Case {
        int status;
        const char* code;
        std::string_view sentence;
    };
    // The code decides the outcome, not the status alone: the 403 rows here leave the connection
    // online, while a 403 with an unlisted code ends as unauthorized in the next test.
    const Case cases[] = {
        {422, "invalid_command", sentences::task_details_rejected},
        {422, "invalid_assignee", sentences::task_details_rejected},
        {422, "invalid_task_title", sentences::task_details_rejected},
        {422, "invalid_task_group", sentences::task_details_rejected},
        {422, "invalid_task_description", sentences::task_details_rejected},
        {422, "task_create_group_full", sentences::task_limit_reached},
        {409, "task_capacity_exceeded", sentences::task_limit_reached},
        {422, "task_create_group_changed", sentences::task_group_changed},
        {404, "task_create_group_missing", sentences::task_group_unavailable},
        {403, "task_create_group_forbidden", sentences::task_group_unavailable},
        {422, "task_create_assignee_not_member", sentences::task_assignee_unavailable},
        {403, "task_create_assignment_forbidden", sentences::task_assignee_unavailable},
    };
    // One client serves all twelve cases. As each title is new, from "Draft 1" to "Draft 12", a
    // row left by one case would make the next fail with the awaiting sentence.
    Creation client;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        client.workspace.fault("POST", "tasks",
                               Reply::json(c.status, json{{"code", c.code}}.dump()), 1);
        EXPECT_EQ(client.create(client.plain("Draft " + std::to_string(++n))), c.sentence);
        EXPECT_EQ(client.journal(), "");
        EXPECT_EQ(client.coordinator().view()->pending_task_creation, std::nullopt);
        EXPECT_EQ(client.coordinator().view()->connection, "online");
    }
    // An ordinary creation still succeeds after the twelve refusals, so none of them left a block
    // behind.
    EXPECT_TRUE(torvi::uuid::is_uuid_text(client.create(client.plain("Accepted"))));
}

TEST(TaskCreation, OtherRefusalsKeepTheJournalForARetry) {
    // The code is one that would clear the journal in a small body. The padding alone is 16384
    // characters and the whole body 16423, so keeping the journal shows that the code was not
    // acted on.
    const std::string oversized =
        R"({"code":"invalid_command","padding":")" + std::string(16384, 'x') + "\"}";
    struct Case {
        const char* name;
        Reply reply;
        std::string_view sentence;
        // The connection is expected separately because it does not follow from the sentence: the
        // 503 case reports an unreachable service yet stays online.
        const char* connection;
    };
    const Case cases[] = {
        {"an unknown code", Reply::json(422, R"({"code":"task_title_taken"})"),
         sentences::task_creation_unconfirmed, "online"},
        {"a body over the limit", Reply::json(422, oversized),
         sentences::task_creation_unconfirmed, "online"},
        {"a nested code only", Reply::json(422, R"({"error":{"code":"invalid_command"}})"),
         sentences::task_creation_unconfirmed, "online"},
        {"no JSON", Reply::json(400, "busy"), sentences::task_creation_unconfirmed, "online"},
        {"503", Reply::json(503, "{}"), sentences::service_unreachable, "online"},
        {"401", Reply::json(401, R"({"code":"unauthorized"})"), sentences::access_revoked,
         "unauthorized"},
        {"403 without a known code", Reply::json(403, R"({"code":"forbidden"})"),
         sentences::access_revoked, "unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, because each one leaves its row in place and the last two
        // also leave the connection unauthorized.
        Creation client;
        client.workspace.fault("POST", "tasks", c.reply, 1);
        EXPECT_EQ(client.create(client.plain("Kept")), c.sentence);
        EXPECT_EQ(client.journal(), "Kept -;");
        EXPECT_TRUE(client.coordinator().view()->pending_task_creation.has_value());
        EXPECT_EQ(client.coordinator().view()->connection, c.connection);
    }
}

TEST(TaskCreation, AnAnswerWithoutATaskIdOrASnapshotWithoutTheTaskKeepsTheJournal) {
    Creation client;
    // The service handles the request first and only its reply is emptied, so the task exists
    // although the client learns no id.
    client.workspace.fault_after("POST", "tasks",
                                 [](Reply reply) {
                                     reply.body = "{}";
                                     return reply;
                                 },
                                 1);
    EXPECT_EQ(client.create(client.plain("Lagging")), sentences::unsupported_data);
    EXPECT_EQ(client.journal(), "Lagging -;");

    // The service now answers with the stored task id, but the snapshot lags behind it.
    client.workspace.serve_cursor(client.workspace.cursor() - 1);
    EXPECT_EQ(client.create(client.plain("Lagging")), sentences::resynchronize);
    // The id is now recorded although the creation was reported as failed. The row reads as 36
    // characters of UUID and a ";", hence the substr below.
    const std::string recorded = client.rows("SELECT task_id FROM task_creation");
    ASSERT_TRUE(torvi::uuid::is_uuid_text(recorded.substr(0, 36))) << recorded;
    EXPECT_EQ(client.posts().size(), 2u);

    // Lifts the lag, so the snapshot can now contain the task and the recorded id can be
    // confirmed.
    client.workspace.serve_cursor(std::nullopt);
    const std::string task_id = client.create(client.plain("Lagging"));
    EXPECT_EQ(task_id + ";", recorded);
    EXPECT_EQ(client.posts().size(), 2u);  // confirmed without another POST
    EXPECT_TRUE(client.has_task(task_id));
    EXPECT_EQ(client.journal(), "");
}

TEST(TaskCreation, ASecondCreationIsRefusedAtOnceWhileTheFirstIsHeld) {
    Creation client;
    // Holding the POST before it is applied keeps the first creation in flight for as long as the
    // test needs.
    client.workspace.hold_before("POST", "tasks", "first", 1);
    std::string first;
    std::thread creating([&] { first = client.create(client.plain("First")); });
    // Without this wait the second creation could start first and take the journal itself.
    ASSERT_TRUE(client.service.wait_for_held("first", 1, 20s));
    // The answer must come while the first is still held. A call that queued behind it would never
    // return, since the release comes only afterwards.
    EXPECT_EQ(client.create(client.plain("Second")), sentences::task_creation_in_progress);
    EXPECT_EQ(client.journal(), "First -;");
    client.service.release("first");
    // The join must precede the read of first, which the other thread writes.
    creating.join();
    EXPECT_TRUE(torvi::uuid::is_uuid_text(first)) << first;
    EXPECT_EQ(client.posts().size(), 1u);
}

}  // namespace
}  // namespace torvi_client::task_creation_test
