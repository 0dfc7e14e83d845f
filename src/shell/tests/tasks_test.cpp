// The task commands through the command table on the recording handle, against the fake
// workspace on loopback: the guard of the `tasks`, `releases` and `groups` modules and of the
// commands without a profile, the creation's receipt, the edit history's cursor and a sample
// of the coordinator's sentences passing through unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/connected.h"
#include "support/shell_fixture.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/sentences.h"

namespace torvi::shell::tasks_test {
namespace {

using nlohmann::json;
using testing::Shell;
using torvi::testing::FakeWorkspace;

const std::string kTaskId = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";
// The refusals are whole answers with one member, "failure", so comparing them for equality also
// rules out extra members.
const json kConnectFirst = {{"failure", "Connect a workspace first."}};
const json kShuttingDown = {{"failure", "Torvi is shutting down. Check its state before retrying."}};
const json kIdentityChanged = {
    {"failure", "The workspace identity changed. Read status again before changing workspace "
                "state."}};

// The task starts at version 3, the version that edit() expects by default. Changing one without
// the other would make the edits stale.
json seed() {
    return {{"workspace", {{"task_lifecycle_version", 1}, {"task_planning_version", 1}}},
            {"tasks",
             json::array({{{"id", kTaskId},
                           {"workspace_id", FakeWorkspace::kWorkspaceId},
                           {"version", 3},
                           {"title", "Draft the plan"},
                           {"description", "Old words"},
                           {"acceptance_criteria", ""},
                           {"assignee_user_id", FakeWorkspace::kUserId},
                           {"status", "todo"},
                           {"blocked_reason", nullptr}}})}};
}

// A valid edit of the seeded task unless the caller spoils it: an empty title, for example, is
// answered with "invalid_task_title".
json edit(const std::string& title, int version = 3) {
    return {{"expected_version", version},   {"title", title},
            {"description", "New words"},    {"acceptance_criteria", "It reads well"},
            {"assignee_user_id", FakeWorkspace::kUserId}, {"status", "in_progress"},
            {"blocked_reason", nullptr}};
}

class Tasks : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but GoogleTest still calls TearDown,
        // which is why TearDown asks IsSkipped before it touches the keyring.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    }
    void TearDown() override {
        // Keyring items live outside the temporary directory, so deleting the directory would
        // leave them behind.
        if (!IsSkipped()) testing::forget_keyring_items(directory.path());
    }

    // Signs in with a credential for the fake workspace and requires a published view that is
    // online. A failed ASSERT here returns only from this helper, so the calling test goes on with
    // its failure recorded.
    void connect(Shell& shell) {
        const auto file = testing::write_credential(directory.path() / "credential.json", workspace);
        ASSERT_TRUE(testing::succeeded(shell.connect(file, service.origin())));
        ASSERT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
    }

    // Read from the fake workspace itself, so it matches the identity of a shell that connect()
    // signed in. Tests of the guard alter one member of it.
    json profile() const {
        return {{"server_url", service.origin()},
                {"workspace_id", workspace.workspace_id()},
                {"user_id", workspace.user_id()},
                {"device_id", workspace.device_id()}};
    }

    // The requests of the feature commands the fake received since `from`: every write, and
    // the reads of releases and group context.
    std::size_t feature_requests_since(std::size_t from) const {
        const auto requests = service.requests();
        std::size_t sent = 0;
        // `from` is the number of requests at an earlier moment, so the loop sees only later ones.
        // The joined conditions give one bool, so a POST to a release path adds 1, not 2.
        for (std::size_t i = from; i < requests.size(); ++i)
            sent += requests[i].method == "POST" ||
                    requests[i].target.find("/releases/") != std::string::npos ||
                    requests[i].target.find("/groups/") != std::string::npos;
        return sent;
    }

    // The workspace is built on the service, so the service must be declared first. It is then
    // also destroyed after the workspace.
    torvi::testing::FakeService service;
    FakeWorkspace workspace{service, seed()};
    torvi::testing::TempDirectory directory;
};

// One guarded command with valid arguments, and its module's refusal while shutting down.
struct ModuleCall {
    std::string name;
    json arguments;
    // Kept for each command because the modules do not share one sentence: the groups module words
    // its refusal differently from the other two.
    json shutting_down;
};

// The commands of the `tasks`, `releases` and `groups` modules, each with valid arguments for
// `profile`.
std::vector<ModuleCall> module_calls(const json& profile) {
    // Well-formed ids that the seed does not contain. The arguments pass as valid, so a refusal in
    // the guard tests comes from the guard, while a call that gets past it may still fail for
    // another reason.
    const std::string operation = "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69";
    const std::string group = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
    const std::string binding = "6b5c4d3e-2f10-4b0c-9d8e-7f6a5b4c3d2e";
    const json import = {{"kind", "import_plan"}, {"source_namespace", "roadmap"},
                         {"source_key", "guarded"}, {"name", "Guarded"},
                         {"purpose", "Guarded work"}, {"task_ids", json::array({kTaskId})}};
    const json message = {{"group_id", group}, {"plan_version", 1}, {"binding_id", binding},
                          {"binding_generation", 1}, {"body", "Guarded"}};
    // One name per module shows in the table below which refusal each command belongs to, even
    // where two sentences are equal.
    const json tasks = kShuttingDown;
    const json releases = kShuttingDown;
    const json groups = {{"failure", "Torvi is shutting down. Reopen it before retrying."}};
    return {
        {"update_task", {{"profile", profile}, {"taskId", kTaskId}, {"request", edit("Guarded")}},
         tasks},
        {"retry_task_edit", {{"profile", profile}, {"operationId", operation}}, tasks},
        {"task_edit_operations", {{"profile", profile}}, tasks},
        {"task_query", {{"profile", profile}, {"query", {{"kind", "members"}}}}, tasks},
        {"release_query",
         {{"profile", profile},
          {"query", {{"kind", "list"}, {"before", nullptr}, {"watermark", nullptr}}}},
         releases},
        {"preview_release", {{"profile", profile}, {"request", import}}, releases},
        {"mutate_release", {{"profile", profile}, {"request", import}}, releases},
        {"retry_release_operation", {{"profile", profile}, {"operationId", operation}}, releases},
        {"release_operations", {{"profile", profile}}, releases},
        {"release_operation", {{"profile", profile}, {"operationId", operation}}, releases},
        {"release_operations_page", {{"profile", profile}}, releases},
        {"publish_group_feedback",
         {{"profile", profile}, {"operationId", operation}, {"request", message}}, groups},
        {"retry_group_feedback", {{"profile", profile}, {"operationId", operation}}, groups},
        {"group_feedback_operations", {{"profile", profile}}, groups},
        {"group_context",
         {{"profile", profile}, {"groupId", group}, {"bindingId", binding}, {"generation", 1}},
         groups},
    };
}

// Each case gets its own shell and data directory, while the fake service and workspace are shared
// by all cases. What a case sent is therefore measured from a count taken inside that case.
TEST_F(Tasks, TheModuleGuardRefusesInOrderAndTheCommandsWithoutAProfileNeedOnlyAConnection) {
    struct Case {
        const char* name;
        bool connected;
        bool shutting_down;
        std::function<void(json&)> change;
        json expected;  // of the module's commands; null: they run
    };
    const Case cases[] = {
        {"no connection", false, false, {}, kConnectFirst},
        {"shutting down", true, true, {}, kShuttingDown},
        {"another service", true, false, [](json& p) { p["server_url"] = "https://other.example"; },
         kIdentityChanged},
        {"the service in upper case", true, false,
         [](json& p) { p["server_url"] = "HTTP://127.0.0.1:" + p["server_url"].get<std::string>().substr(17); },
         kIdentityChanged},
        {"another workspace", true, false,
         [](json& p) { p["workspace_id"] = "1b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60"; }, kIdentityChanged},
        {"another user", true, false,
         [](json& p) { p["user_id"] = "7a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b"; }, kIdentityChanged},
        {"another device", true, false,
         [](json& p) { p["device_id"] = "d4d5e6f7-0819-4a2b-8c3d-4e5f60718293"; }, kIdentityChanged},
        {"the connected identity", true, false, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps this case's credential and saved state apart from those of the other cases.
        torvi::testing::TempDirectory own;
        Shell shell(own.path());
        if (c.connected) {
            const auto file = testing::write_credential(own.path() / "credential.json", workspace);
            ASSERT_TRUE(testing::succeeded(shell.connect(file, service.origin())));
            ASSERT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
        }
        // Set directly on the state and only after connecting, so the connection is complete and
        // the refusal can come from the flag alone.
        shell.app->state().shutting_down = c.shutting_down;
        json identity = profile();
        // Cases without a change hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (c.change) c.change(identity);
        // Taken after the connection is made, so requests sent while connecting are not counted
        // against the guarded commands.
        const std::size_t before = service.requests().size();
        for (const auto& call : module_calls(identity)) {
            SCOPED_TRACE(call.name);
            const json answer = shell.call(call.name, call.arguments);
            if (c.expected.is_null()) {
                // A command that gets past the guard may still fail, since most of the ids do not
                // exist in the workspace. So this only rules out the three answers a guard could
                // give.
                EXPECT_FALSE(answer == call.shutting_down || answer == kConnectFirst ||
                             answer == kIdentityChanged)
                    << answer.dump();
            } else {
                // While shutting down, the expected sentence depends on the command's module. In
                // the other refused cases it is the same for the whole table.
                EXPECT_EQ(answer, c.shutting_down ? call.shutting_down : c.expected);
            }
        }
        if (!c.expected.is_null()) {
            // A refusal must come before anything is sent: no write and no read of releases or
            // group context may reach the service.
            EXPECT_EQ(feature_requests_since(before), 0u);
        }

        // The commands without a profile run whenever a workspace is connected.
        const json created = shell.call("create_task_with_receipt", {{"title", std::string("Made while ") + c.name}});
        // Takes no profile, so an identity altered by the case cannot affect it, and the shutdown
        // flag does not stop it either.
        const json added = shell.call("add_feedback", {{"taskId", kTaskId}, {"body", "Noted"}});
        const json plain = shell.call("create_task", {{"title", std::string("Plain ") + c.name}});
        if (!c.connected) {
            EXPECT_EQ(created, kConnectFirst);
            EXPECT_EQ(added, kConnectFirst);
            EXPECT_EQ(plain, kConnectFirst);
        } else {
            EXPECT_TRUE(created.contains("task_id")) << created.dump();
            // Feedback answers with the view itself, while the receipt nests its view under
            // "view". Both list the same number of tasks, because feedback adds none.
            EXPECT_EQ(added["tasks"].size(), created["view"]["tasks"].size()) << added.dump();
            EXPECT_FALSE(plain.contains("failure")) << plain.dump();
        }
        // TearDown only forgets the items of the fixture's directory, so each case has to clear
        // those of its own.
        testing::forget_keyring_items(own.path());
    }
}

// Puts a coordinator straight into the shell's state, without signing in, so that its view can
// lack one identity field at a time.
TEST_F(Tasks, AViewLackingAnIdentityFieldIsRefused) {
    const char* fields[] = {"server_url", "workspace_id", "user_id", "device_id"};
    for (const char* field : fields) {
        SCOPED_TRACE(field);
        Shell shell(directory.path());
        testing::Connected connected;
        // Works on a copy of the current view, removes the one field and then shows the result, so
        // the other three fields still match the profile.
        torvi_client::ClientView view = *connected.coordinator().view();
        const std::string name = field;
        if (name == "server_url") view.server_url.reset();
        if (name == "workspace_id") view.workspace_id.reset();
        if (name == "user_id") view.user_id.reset();
        if (name == "device_id") view.device_id.reset();
        connected.show(view);
        // The coordinator is a parameter and not a capture, so the coroutine's own frame holds it.
        // It is put in place under the connection's lock.
        shell.runtime.block_on([](DesktopState& s, torvi_client::Coordinator c) -> platform::Task<void> {
            auto connection = co_await s.active_connection.lock();
            connection->coordinator = std::move(c);
        }(shell.app->state(), connected.coordinator()));
        // The profile is complete and correct, so the refusals below can only come from the field
        // that the view lacks. A missing field counts as a changed identity, not as a match.
        json identity = {{"server_url", testing::kIdentity.server_url},
                         {"workspace_id", testing::kIdentity.workspace_id},
                         {"user_id", testing::kIdentity.user_id},
                         {"device_id", testing::kIdentity.device_id}};
        for (const auto& call : module_calls(identity)) {
            SCOPED_TRACE(call.name);
            EXPECT_EQ(shell.call(call.name, call.arguments), kIdentityChanged);
        }
        // Creation skips the profile guard but still needs the connected user, whom it makes the
        // assignee of the new task. Without a user id it is refused with a sentence of its own.
        if (name == "user_id") {
            EXPECT_EQ(shell.call("create_task_with_receipt", {{"title", "No user"}}),
                      json({{"failure", "Connect to a workspace before creating a task."}}));
        }
        // `connected` is declared after the shell and so is destroyed before it. Resetting the
        // coordinator here keeps the shell from holding it past that point.
        shell.runtime.block_on([](DesktopState& s) -> platform::Task<void> {
            auto connection = co_await s.active_connection.lock();
            connection->coordinator.reset();
        }(shell.app->state()));
    }
}

TEST_F(Tasks, TheHistoryCursorAndTenPendingEditsAnswerTheCoordinatorsSentences) {
    Shell shell(directory.path());
    connect(shell);
    // The cursors 0 and -1 are integers and reach the coordinator, which refuses them. The
    // fraction 2.5 is stopped earlier, when the arguments are read, and so gets a different
    // sentence.
    EXPECT_EQ(shell.call("task_edit_operations", {{"profile", profile()}, {"before", 0}}),
              json({{"failure", "Invalid task edit history cursor."}}));
    EXPECT_EQ(shell.call("task_edit_operations", {{"profile", profile()}, {"before", -1}}),
              json({{"failure", "Invalid task edit history cursor."}}));
    EXPECT_EQ(shell.call("task_edit_operations", {{"profile", profile()}, {"before", 2.5}}),
              json({{"failure", "Command task_edit_operations: argument before must be an integer."}}));
    EXPECT_EQ(shell.call("update_task", {{"profile", profile()}, {"taskId", kTaskId}, {"request", edit("")}}),
              json({{"failure", "invalid_task_title"}}));

    // Ten edits the service does not confirm stay pending; the eleventh is refused.
    workspace.fault("POST", "tasks/*/edit", torvi::testing::Reply::json(503, "{}"));
    // Every edit can name version 3, because the service confirms none of them and the task's
    // version does not move. An edit that cannot be delivered answers with its saved operation and
    // an "error" member, not with "failure".
    for (int i = 0; i < 10; ++i) {
        const json saved = shell.call(
            "update_task", {{"profile", profile()}, {"taskId", kTaskId}, {"request", edit("Edit " + std::to_string(i))}});
        ASSERT_EQ(saved["state"], "pending") << saved.dump();
        // Pins the exact size of the answer, so a member added to or dropped from the operation
        // shows up here.
        EXPECT_EQ(saved.size(), 7u);
        EXPECT_EQ(saved["error"], "Cannot reach the workspace service. Changes remain on this device.");
    }
    EXPECT_EQ(shell.call("update_task", {{"profile", profile()}, {"taskId", kTaskId}, {"request", edit("Eleventh")}}),
              json({{"failure", std::string(torvi_client::sentences::task_edits_pending)}}));
    const json page = shell.call("task_edit_operations", {{"profile", profile()}});
    // Ten operations also means that neither the refused eleventh edit nor the one with the empty
    // title was kept.
    ASSERT_EQ(page["operations"].size(), 10u) << page.dump();
    // The newest comes first: the loop's last title, "Edit 9", is at index 0.
    EXPECT_EQ(page["operations"][0]["request"]["title"], "Edit 9");
    EXPECT_EQ(shell.call("retry_task_edit", {{"profile", profile()}, {"operationId", "not an id"}})
                  .contains("failure"),
              true);
}

// Checks the text of the answer as well as its content, because the order of the two members is
// part of what is tested.
TEST_F(Tasks, AReceiptCarriesTheCreationsOwnViewBeforeTheTaskId) {
    Shell shell(directory.path());
    connect(shell);
    const std::size_t before = service.requests().size();
    // Goes through dispatch to get the raw text. Parsing into nlohmann::json sorts the members by
    // name, which would put "task_id" before "view" and hide the order that was written.
    const platform::CommandResult result = shell.runtime.block_on(dispatch(
        shell.app, platform::CommandCall{"main", "create_task_with_receipt",
                                         R"({"title":"Only a title","description":null})"}));
    ASSERT_EQ(result.kind(), platform::CommandResult::Kind::value) << result.text();
    EXPECT_TRUE(result.text().starts_with(R"({"view":{)")) << result.text();
    const json receipt = json::parse(result.text());
    ASSERT_EQ(receipt.size(), 2u);
    const std::string task_id = receipt["task_id"];
    // With exactly two members and "view" at the start, this ending proves that "task_id" is
    // written last.
    EXPECT_TRUE(result.text().ends_with(R"(,"task_id":")" + task_id + "\"}"));
    bool shown = false;
    // The view in the receipt must already include the new task, so a caller can show it without
    // another read.
    for (const auto& task : receipt["view"]["tasks"]) shown = shown || task["id"] == task_id;
    EXPECT_TRUE(shown);
    const auto requests = service.requests();
    std::vector<json> posted;
    // Looks only at requests made after connecting, and only at POSTs whose target is exactly the
    // tasks path, so other traffic does not disturb the count.
    for (std::size_t i = before; i < requests.size(); ++i)
        if (requests[i].method == "POST" && requests[i].target == workspace.path("tasks"))
            posted.push_back(json::parse(requests[i].body));
    ASSERT_EQ(posted.size(), 1u);
    // The null description is left out of the request instead of being sent as null, and the
    // assignee is filled in with the connected user, although the call named neither.
    EXPECT_EQ(posted[0], json({{"title", "Only a title"}, {"assignee_user_id", workspace.user_id()}}));
}

}  // namespace
}  // namespace torvi::shell::tasks_test
