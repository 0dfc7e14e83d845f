// Control operations through a real control server over its socket, on the shell of a private
// directory, against the fake workspace on loopback: the status report with and without a
// connection, the task list, opening a folder, sentences passing through, identifiers in two
// spellings, the review rows on the review commands, the deadline (an operation still waiting
// for the operation lock when its client gives up never runs, and one that holds it runs to its
// end first), and the import operations on real repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/shell_fixture.h"
#include "torvi/control/client.h"
#include "torvi/control/sentences.h"
#include "torvi/control/server.h"
#include "torvi/profiles/private_files.h"
#include "torvi/shell/control.h"
#include "torvi/shell/sentences.h"
#include "torvi_client/sentences.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::control_socket_test {
namespace {

using nlohmann::json;
using testing::Shell;
using torvi::testing::FakeWorkspace;

// Written in lower case, the spelling the workspace serves. The test of the two spellings sends
// upper(kTaskId) and expects the same task to be found.
const std::string kTaskId = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";

// The state the fake workspace starts with: one task at version 3. With the default of 0 the
// workspace does not offer group connections; a test that wants them raises the number on the
// workspace before it connects.
json seed(int group_connection_version = 0) {
    return {{"workspace",
             {{"task_lifecycle_version", 1},
              {"task_planning_version", 1},
              {"group_connection_version", group_connection_version}}},
            {"tasks", json::array({{{"id", kTaskId},
                                    {"workspace_id", FakeWorkspace::kWorkspaceId},
                                    {"version", 3},
                                    {"title", "Draft the plan"},
                                    {"description", "Old words"},
                                    {"acceptance_criteria", ""},
                                    {"assignee_user_id", FakeWorkspace::kUserId},
                                    {"status", "todo"},
                                    {"blocked_reason", nullptr}}})}};
}

// A full edit of the seeded task. The expected_version of 3 has to equal the version in seed(), so
// a change to one number needs the same change in the other.
json edit(const std::string& title) {
    return {{"expected_version", 3},
            {"title", title},
            {"description", "New words"},
            {"acceptance_criteria", "It reads well"},
            {"assignee_user_id", FakeWorkspace::kUserId},
            {"status", "in_progress"},
            {"blocked_reason", nullptr}};
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for a negative char.
    // Digits and hyphens pass through unchanged, so an identifier keeps its shape.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Builds the whole expected response, so a test that compares with it checks the error code and
// the exact sentence together.
torvi_control::Response failed(std::string_view message) {
    return torvi_control::Response::failure(torvi_control::codes::operation_failed,
                                            std::string(message));
}

// Joins one shell in a private directory to a fake workspace and a control server. A test calls
// serve() first, then connect() if it needs the workspace, and then talks to the shell through
// request(). The group version has to be set before connect().
class ControlSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but googletest still calls TearDown(),
        // which therefore has to cope with a fixture that never served.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    }
    void TearDown() override {
        // The handle is not valid when serve() was never reached, as in a skipped test. Otherwise
        // the server is cancelled and then joined, because its handler works on shell.app, which
        // is destroyed together with the fixture.
        if (server_.valid()) {
            server_.cancel();
            server_.join_blocking();
        }
        // Keyring items live outside the temporary directory, so deleting the directory would
        // leave them behind. A skipped test has no session bus through which to reach the keyring.
        if (!IsSkipped()) testing::forget_keyring_items(directory.path());
    }

    // Starts the server with the given limits. The bind is finished before this returns, so a
    // request may follow at once. A failed ASSERT leaves this helper but not the test that called
    // it.
    void serve(torvi_control::ServerLimits limits = {}) {
        ASSERT_TRUE(profiles::private_directory(directory.path()).has_value());
        // Binding blocks while running is spawned: a bind error can be reported here with its
        // sentence, and the accepting loop then goes on beside the test's own thread.
        auto bound = shell.runtime.block_on(torvi_control::Server::bind(endpoint()));
        ASSERT_TRUE(bound.has_value()) << bound.error().sentence;
        // The bound server is moved into the task, so from here server_ is the fixture's one means
        // of stopping it.
        server_ = shell.runtime.spawn(
            torvi_control::Server::run(std::move(*bound), control::handler(shell.app), limits));
    }

    // Server and client are given the same path under the private directory, so a request reaches
    // the server of this test and not that of another.
    std::string endpoint() const { return (directory.path() / "control/endpoint.json").string(); }

    // Sends one operation and blocks for its answer. A refusal by the shell is an ordinary
    // Response with ok false, for the caller to compare; only the lack of any response is recorded
    // as a failure here. ADD_FAILURE is used because a fatal ASSERT cannot appear in a function
    // that returns a value.
    torvi_control::Response request(const std::string& operation, const json& payload) {
        auto response = torvi_control::request(endpoint(), {operation, payload});
        if (!response) {
            ADD_FAILURE() << "no response to " << operation;
            return {};
        }
        return *response;
    }

    // Connects the shell itself, not through the control socket. It checks the published view as
    // well as the result of connect, so that a test goes on only with a shell that has reported
    // itself online.
    void connect() {
        const auto file =
            testing::write_credential(directory.path() / "credential.json", workspace);
        ASSERT_TRUE(testing::succeeded(shell.connect(file, service.origin())));
        ASSERT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
    }

    // The identity that operations carry to say which connection they mean. It is built from the
    // fake workspace and not from the shell, so comparing it with a reported profile is a real
    // check.
    json profile() const {
        return {{"server_url", service.origin()},
                {"workspace_id", workspace.workspace_id()},
                {"user_id", workspace.user_id()},
                {"device_id", workspace.device_id()}};
    }

    // Counts the POST requests the service received, failed ones included. The match is on the end
    // of the target: "tasks/import" does not count a request to "tasks/import-preview", which ends
    // differently. Each comparison adds 0 or 1.
    std::size_t sent_to(std::string_view route) const {
        std::size_t count = 0;
        for (const auto& request : service.requests())
            count += request.method == "POST" && request.target.ends_with(route);
        return count;
    }

    // Shows whether an edit really left the shell: an answer taken from a saved operation does not
    // raise this count.
    std::size_t edits_sent() const {
        std::size_t sent = 0;
        for (const auto& request : service.requests())
            sent += request.method == "POST" && request.target.ends_with("/edit");
        return sent;
    }

    // The order of these members matters. The workspace is built on the service and the shell on
    // the directory, and since C++ destroys members in reverse, each is gone before the one it was
    // built on.
    torvi::testing::FakeService service;
    FakeWorkspace workspace{service, seed()};
    torvi::testing::TempDirectory directory;
    Shell shell{directory.path()};

  private:
    // Private, so that starting and stopping stay in serve() and TearDown(), for derived fixtures
    // too.
    platform::TaskHandle server_;
};

// Without connect(), the shell has no profile and no tasks, yet status and tasks still succeed
// with empty values. An operation that needs the workspace is refused instead.
TEST_F(ControlSocket, StatusAndTasksWithoutAConnection) {
    serve();
    const torvi_control::Response status = request("status", json::object());
    ASSERT_TRUE(status.ok);
    const json& report = *status.result;
    EXPECT_EQ(report["api_version"], 1);
    EXPECT_EQ(report["profile"], nullptr);
    EXPECT_EQ(report["connection"], "disconnected");
    EXPECT_EQ(report["task_count"], 0);
    EXPECT_EQ(report["pending_task_creation"], nullptr);
    const json& capabilities = report["capabilities"];
    EXPECT_EQ(capabilities["checkpoint_publication_modes"], json::array({"commit", "manual"}));
    EXPECT_EQ(capabilities["arbitrary_live_attachment"], false);
    EXPECT_EQ(capabilities["requires_running_app"], true);
    EXPECT_EQ(capabilities["group_connection_version"], 0);
    std::vector<std::string> names;
    for (const json& name : capabilities["operations"]) names.push_back(name.get<std::string>());
    // Every operation once but the group preparation, which this workspace does not offer.
    std::set<std::string> expected(torvi_bridge::agent::operation_names.begin(),
                                   torvi_bridge::agent::operation_names.end());
    expected.erase("prepare_group_connection");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The comparison of sets above cannot see a name listed twice. Equal sizes rule that out.
    ASSERT_EQ(names.size(), expected.size());
    // The report's own order, the dispatch table's, not the enumeration's.
    std::vector<std::string> listed;
    // The argument false stands for a workspace without group connections, matching the version 0
    // reported above.
    for (const torvi_bridge::agent::OperationName name : control::capability_operations(false))
        listed.emplace_back(torvi_bridge::agent::name_of(name));
    EXPECT_EQ(names, listed);
    // Compares positions in the reported list. A missing name would give the end iterator and
    // could look late in the list, but the comparison of sets above already reports a missing
    // name.
    const auto before = [&](std::string_view first, std::string_view second) {
        return std::ranges::find(names, first) < std::ranges::find(names, second);
    };
    EXPECT_EQ(names.front(), "status");
    EXPECT_TRUE(before("retry_import", "connections"));
    EXPECT_TRUE(before("review_operations_page", "review_registration_operation"));
    EXPECT_TRUE(before("image_operations", "retry_image_operation"));

    // The whole response is compared, so an added, missing or renamed key fails here as well as a
    // wrong value.
    EXPECT_EQ(request("tasks", json::object()),
              torvi_control::Response::success({{"profile", nullptr},
                                                {"connection", "disconnected"},
                                                {"tasks", json::array()},
                                                {"local_task_worktrees", json::object()}}));
    // A feature's guard sentence reaches the agent unchanged.
    EXPECT_EQ(request("update_task", {{"profile", profile()},
                                      {"task_id", kTaskId},
                                      {"request", edit("Offline")},
                                      {"operation_id", nullptr}}),
              torvi_control::Response::failure(torvi_control::codes::operation_failed,
                                               sentences::connect_first));

    // Shutting down: refused with the control sentence.
    shell.app->state().shutting_down.store(true);
    // Just the flag is set and no shutdown runs, so the server still accepts the request and the
    // refusal comes from the operation's own check. Even status, which needs no connection, is
    // refused.
    EXPECT_EQ(request("status", json::object()),
              torvi_control::Response::failure(torvi_control::codes::operation_failed,
                                               sentences::shutting_down_operation));
    // The flag is cleared so that teardown meets the shell in its ordinary state.
    shell.app->state().shutting_down.store(false);
}

// The counterpart of the test without a connection: here the profile, the task count and the full
// list of operations come from a live workspace.
TEST_F(ControlSocket, StatusOfAConnectionWithGroupConnectionsListsTheGroupPreparation) {
    // Set before connect(), so that the connection begins with version 1 in place of the 0 from
    // seed().
    workspace.set("group_connection_version", 1);
    serve();
    connect();
    const torvi_control::Response status = request("status", json::object());
    ASSERT_TRUE(status.ok);
    const json& report = *status.result;
    EXPECT_EQ(report["profile"], profile());
    EXPECT_EQ(report["connection"], "online");
    EXPECT_EQ(report["task_count"], 1);
    const json& operations = report["capabilities"]["operations"];
    // Every operation once, the group preparation last.
    std::set<std::string> names;
    for (const json& name : operations) names.insert(name.get<std::string>());
    EXPECT_EQ(names, std::set<std::string>(torvi_bridge::agent::operation_names.begin(),
                                           torvi_bridge::agent::operation_names.end()));
    // Catches a name listed twice, which the set hides, and makes sure the list is not empty
    // before back() is read.
    ASSERT_EQ(operations.size(), torvi_bridge::agent::operation_count);
    EXPECT_EQ(operations.back(), "prepare_group_connection");

    const torvi_control::Response tasks = request("tasks", json::object());
    ASSERT_TRUE(tasks.ok);
    EXPECT_EQ(tasks.result->at("profile"), profile());
    ASSERT_EQ(tasks.result->at("tasks").size(), 1u);
    EXPECT_EQ(tasks.result->at("tasks")[0]["id"], kTaskId);

    // The image rows on the real routes: no stages yet, and removing one that is not there.
    EXPECT_EQ(request("image_stages", {{"profile", profile()}, {"task_id", kTaskId}}),
              torvi_control::Response::success(json::array()));
    EXPECT_EQ(request("remove_image_stage", {{"profile", profile()},
                                             {"task_id", kTaskId},
                                             {"stage_id", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"}}),
              torvi_control::Response::success({{"removed", true}}));
    // Another workspace's identity is refused by the feature's guard.
    json other = profile();
    // Just the workspace differs; server, user and device still match. One changed part of the
    // identity is enough for a refusal.
    other["workspace_id"] = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
    const torvi_control::Response refused =
        request("image_operations", {{"profile", other}, {"task_id", kTaskId}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error->message,
              "The workspace identity changed. Read status again before changing workspace "
              "state.");
}

TEST_F(ControlSocket, OpenFolderNeedsAnAbsolutePathAndAnswersTheViewItEmitted) {
    serve();
    {
        // Refused before any lock: the repository lock is held meanwhile.
        auto held = shell.app->state().repository_lock.try_lock();
        // The guard keeps the lock to the end of this block. Were the path checked after locking,
        // the request would wait for a lock that is not released until it has returned, and could
        // not answer with this sentence.
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(request("open_folder", {{"path", "project"}}),
                  torvi_control::Response::failure(torvi_control::codes::operation_failed,
                                                   sentences::folder_not_absolute));
    }
    const std::filesystem::path folder = directory.path() / "project";
    // The folder is left empty: opening it succeeds although there is no repository in it.
    std::filesystem::create_directories(folder);
    const torvi_control::Response opened = request("open_folder", {{"path", folder.string()}});
    ASSERT_TRUE(opened.ok) << opened.error->message;
    ASSERT_FALSE(shell.app->events().empty());
    // The newest event is taken, since earlier ones may come from other work. The view travels as
    // text in the event, so it is parsed before it is compared with the response.
    const auto event = shell.app->events().back();
    EXPECT_EQ(event.name, repositories_event);
    EXPECT_EQ(json::parse(event.json), *opened.result);
    // A later read gives the same response, which shows that the opened folder was kept and not
    // merely answered once.
    EXPECT_EQ(request("repositories", json::object()), opened);
}

TEST_F(ControlSocket, SessionsNeedNoWorkspaceConnection) {
    serve();
    // A stand-in `claude` in HOME that lists no session.
    const std::filesystem::path home = directory.path() / "home";
    const std::filesystem::path program = home / ".local/bin/claude";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '[]'\n";
    // The owner needs execute permission, which a file written through ofstream does not normally
    // get.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::filesystem::path folder = directory.path() / "project";
    std::filesystem::create_directories(folder);
    const char* const saved_home = std::getenv("HOME");
    // The value is copied because the pointer from getenv may no longer be good after setenv. The
    // pointer itself is used later just to tell an unset HOME from an empty one.
    const std::string previous = saved_home ? saved_home : "";
    ::setenv("HOME", home.c_str(), 1);
    const torvi_control::Response found = request(
        "sessions", {{"provider", "claude_code"}, {"workspace", folder.string()}, {"name", nullptr}});
    // HOME is put back before the first ASSERT, because a failed ASSERT returns at once and would
    // leave the changed value to later tests in the process.
    if (saved_home) ::setenv("HOME", previous.c_str(), 1);
    else ::unsetenv("HOME");
    ASSERT_TRUE(found.ok) << found.error->message;
    EXPECT_EQ(found.result->at("provider"), "claude_code");
    EXPECT_EQ(found.result->at("resolution"), "listed");
    // The answer names the resolved path, which can differ from the one sent when the temporary
    // directory lies behind a symbolic link.
    EXPECT_EQ(found.result->at("workspace"), std::filesystem::canonical(folder).string());
    EXPECT_EQ(found.result->at("sessions"), json::array());
}

TEST_F(ControlSocket, ATaskListOverTheResponseLimitIsTheServersFailureNotAHang) {
    json rows = json::array();
    // The snapshot's most rows, each large enough for the list to pass 1 MiB.
    for (int i = 0; i < 100; ++i) {
        // An identifier has 36 characters and needs one more for the ending null. The prefix gives
        // 24 and the padded number 12: for i = 7 the text ends in 000000000007.
        char id[37];
        std::snprintf(id, sizeof id, "9b2e4c6a-1d3f-4a5b-8c7d-%012d", i);
        // The descriptions alone come to 100 * 11,000 = 1,100,000 bytes, above the 1,048,576 of 1
        // MiB, so the list is too large whatever the other fields add.
        rows.push_back({{"id", id},
                        {"workspace_id", FakeWorkspace::kWorkspaceId},
                        {"version", 1},
                        {"title", "Task " + std::to_string(i)},
                        {"description", std::string(11'000, 'd')},
                        {"acceptance_criteria", ""},
                        {"assignee_user_id", FakeWorkspace::kUserId},
                        {"status", "todo"},
                        {"blocked_reason", nullptr}});
    }
    json large = seed();
    large["tasks"] = std::move(rows);
    // The fixture's own workspace already holds its single task, so this test brings a second
    // service and workspace. For that reason it also connects by hand, as connect() is tied to the
    // fixture's pair.
    torvi::testing::FakeService big_service;
    FakeWorkspace big{big_service, large};
    serve();
    const auto file = testing::write_credential(directory.path() / "credential.json", big);
    ASSERT_TRUE(testing::succeeded(shell.connect(file, big_service.origin())));
    ASSERT_TRUE(shell.published([](const json& v) { return v["connection"] == "online"; }));
    EXPECT_EQ(request("tasks", json::object()),
              torvi_control::Response::failure(torvi_control::codes::response_too_large,
                                               torvi_control::messages::response_too_large));
    // The same server answers the next request, and the count of 100 shows that the tasks were
    // loaded in full: it was the size of the answer that failed, not the connection.
    const torvi_control::Response status = request("status", json::object());
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.result->at("task_count"), 100);
}

TEST_F(ControlSocket, AnUpperCaseOperationIdFindsTheSavedEdit) {
    serve();
    connect();
    const std::string operation = "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69";
    // Both identifiers go out in upper case, while the answer below has the operation in lower
    // case. The shell thus settles on one spelling before it saves the edit.
    const torvi_control::Response updated =
        request("update_task", {{"profile", profile()},
                                {"task_id", upper(kTaskId)},
                                {"request", edit("Renamed")},
                                {"operation_id", upper(operation)}});
    ASSERT_TRUE(updated.ok) << updated.error->message;
    EXPECT_EQ(updated.result->at("operation_id"), operation);
    const torvi_control::Response retried =
        request("retry_task_edit", {{"profile", profile()}, {"operation_id", upper(operation)}});
    ASSERT_TRUE(retried.ok) << retried.error->message;
    EXPECT_EQ(retried.result->at("operation_id"), operation);
    // The retry found the confirmed edit and answered from it. A second POST here would mean that
    // the two spellings were treated as two operations.
    EXPECT_EQ(edits_sent(), 1u);
}

TEST_F(ControlSocket, AtTheDeadlineAWaitingOperationWithdrawsAndAStartedOneFinishesFirst) {
    // Half a second keeps the two expected timeouts short. The other limits keep their defaults,
    // and each further request in this test has to finish within the same time.
    serve({.handler = std::chrono::milliseconds(500)});
    connect();
    const std::string first = "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69";
    const std::string second = "4a1d3b6f-8c2e-4d9f-a07b-2f3e4d5c6b7a";
    const torvi_control::Response timed_out = torvi_control::Response::failure(
        torvi_control::codes::handler_timeout, torvi_control::messages::handler_timeout);
    // Both calls edit the same task from the same version and differ in operation and title, so
    // the saved operations show which of them ran.
    const auto update = [&](const std::string& operation, const std::string& title) {
        return request("update_task", {{"profile", profile()},
                                       {"task_id", kTaskId},
                                       {"request", edit(title)},
                                       {"operation_id", operation}});
    };

    // The first holds the operation lock while the service holds its edit.
    workspace.hold_before("POST", "tasks/*/edit", "edit", 1);
    // The timeout ends the client's wait, not the operation, which stays at the service with the
    // lock held.
    EXPECT_EQ(update(first, "First"), timed_out);
    // Makes sure the first edit has reached the service, and so holds the lock, before the second
    // is sent. Without this the second might get the lock itself.
    ASSERT_TRUE(service.wait_for_held("edit", 1, std::chrono::seconds(20)));
    // The second waits behind it for the lock until its client gives up.
    EXPECT_EQ(update(second, "Second"), timed_out);

    service.release("edit");
    // Behind the lock in arrival order: the second, had it stayed, would run before this.
    json operations;
    // Confirmation comes some time after the release, so the saved operations are polled: up to
    // 200 rounds with pauses of 50 ms, about 10 seconds besides the requests. If the loop runs
    // out, the checks below report the last page.
    for (int i = 0; i < 200; ++i) {
        const torvi_control::Response page =
            request("task_edit_operations", {{"profile", profile()}, {"before", nullptr}});
        ASSERT_TRUE(page.ok) << page.error->message;
        operations = page.result->at("operations");
        if (operations.size() == 1 && operations[0]["state"] == "confirmed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(operations.size(), 1u) << operations.dump();
    EXPECT_EQ(operations[0]["operation_id"], first);
    EXPECT_EQ(operations[0]["state"], "confirmed");
    EXPECT_EQ(edits_sent(), 1u);
    // Checked at the workspace too, so that an edit which took effect without being saved in the
    // shell would still be noticed.
    EXPECT_EQ(workspace.effects(second), 0u);
}

TEST_F(ControlSocket, TheReviewRowsReachTheReviewCommands) {
    serve();
    connect();
    const torvi_control::Response operations =
        request("review_operations", {{"profile", profile()}});
    ASSERT_TRUE(operations.ok) << operations.error->message;
    const torvi_control::Response sources =
        request("review_sources", {{"profile", profile()}, {"task_id", kTaskId}});
    ASSERT_TRUE(sources.ok) << sources.error->message;
    EXPECT_EQ(sources.result->at("sources"), json::array());
    // A source never saved: removing it is no failure.
    EXPECT_EQ(request("remove_review_source",
                      {{"profile", profile()}, {"source_id", "7e6d5c4b-3a29-4187-a6f5-e4d3c2b1a098"}}),
              torvi_control::Response::success({{"removed", true}}));
    // An operation that was never saved is a successful answer without a value, not a failure.
    const torvi_control::Response unknown =
        request("review_operation", {{"profile", profile()},
                                     {"task_id", kTaskId},
                                     {"operation_id", "3f0c2a5e-7b1d-4c8e-9a6f-1e2d3c4b5a69"}});
    ASSERT_TRUE(unknown.ok) << unknown.error->message;
    // Both forms of no value are accepted, a missing result and a JSON null. The dump is evaluated
    // only when the check fails, and then a result is there.
    EXPECT_TRUE(!unknown.result || unknown.result->is_null()) << unknown.result->dump();
    // Refused by the operation's validation, before the review command.
    const json registration = {{"kind", "register_repository"}, {"key", "web"}, {"name", "Web"}};
    EXPECT_EQ(request("add_code_comment",
                      {{"profile", profile()}, {"request", registration}, {"operation_id", nullptr}}),
              failed("The review request kind must match the operation."));
    // The reads, the removal and the refused comment have together sent no review command to the
    // workspace.
    EXPECT_EQ(sent_to("reviews/commands"), 0u);
}

// The import operations against a project folder of two real repositories, opened through the
// control route.
class ControlImports : public ControlSocket {
  protected:
    // Adds to the base setup an opened folder whose worktrees can be mapped. The order matters:
    // the repositories must exist before the folder is opened, and opening it goes through the
    // running server.
    void SetUp() override {
        ControlSocket::SetUp();
        // GTEST_SKIP in the base returns from the base's SetUp() alone, so the skip has to be
        // checked again here before anything is started.
        if (IsSkipped()) return;
        git.repository("project/web");
        git.repository("project/api");
        serve();
        connect();
        const torvi_control::Response opened =
            request("open_folder", {{"path", project().string()}});
        ASSERT_TRUE(opened.ok) << opened.error->message;
        // The worktree identifiers are not known beforehand, so they are taken from the discovery
        // and filed under the repository's name for use in the bindings.
        for (const json& repository : opened.result->at("discovery").at("repositories"))
            worktrees[repository.at("name").get<std::string>()] =
                repository.at("worktree_id").get<std::string>();
        ASSERT_EQ(worktrees.size(), 2u) << opened.result->dump();
    }

    std::filesystem::path project() const { return git.root() / "project"; }

    // One task that refers to the repository key "web", the same key that import() binds. The
    // additional pair of braces makes "tasks" an array with one object; without it the pairs would
    // become a plain object.
    static json batch(const std::string& source_key) {
        return {{"source_namespace", "tracker"},
                {"tasks",
                 {{{"source_key", source_key},
                   {"title", "Imported " + source_key},
                   {"source_status", "open"},
                   {"description", ""},
                   {"labels", json::array()},
                   {"repository_keys", {"web"}}}}}};
    }

    // Binds the key "web" to the given worktree, which may be one that does not fit. With dry_run
    // the operation previews; without it, it imports.
    torvi_control::Response import(const json& request_batch, const std::string& worktree,
                                   bool dry_run) {
        return request("import_tasks",
                       {{"profile", profile()},
                        {"request", request_batch},
                        {"repository_bindings",
                         {{{"repository_key", "web"}, {"worktree_id", worktree}}}},
                        {"dry_run", dry_run}});
    }

    torvi::testing::GitFixture git;
    std::map<std::string, std::string> worktrees;
};

TEST_F(ControlImports, MappingIssuesStopTheImportAndAMatchingMappingPreviewsThenImports) {
    // A well-formed identifier that the discovery did not return, so the refusal is about the
    // mapping and not about the spelling.
    const std::string undiscovered = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
    EXPECT_EQ(import(batch("T-1"), undiscovered, true),
              torvi_control::Response::success(
                  {{"dry_run", true},
                   {"items", json::array()},
                   {"profile", profile()},
                   {"ready", false},
                   {"repository_issues",
                    {{{"code", "worktree_unavailable"},
                      {"message", "Read repositories and map this key to an exact available "
                                  "worktree ID."},
                      {"repository_key", "web"}}}}}));
    // The same bad mapping is reported as data by a dry run but fails a real import, since there
    // is nothing to carry out.
    EXPECT_EQ(import(batch("T-1"), undiscovered, false), failed(sentences::mappings_incomplete));
    EXPECT_EQ(sent_to("tasks/import") + sent_to("tasks/import-preview"), 0u);

    // A dry run with a good mapping asks the workspace for its preview, and the counts below show
    // that it does not import.
    const torvi_control::Response previewed = import(batch("T-1"), worktrees["web"], true);
    ASSERT_TRUE(previewed.ok) << previewed.error->message;
    EXPECT_EQ(previewed.result->at("dry_run"), true);
    EXPECT_EQ(previewed.result->at("profile"), profile());
    EXPECT_EQ(previewed.result->at("repository_issues"), json::array());
    EXPECT_EQ(previewed.result->at("items")[0]["action"], "create");
    EXPECT_EQ(sent_to("tasks/import-preview"), 1u);
    EXPECT_EQ(sent_to("tasks/import"), 0u);

    const torvi_control::Response imported = import(batch("T-1"), worktrees["web"], false);
    ASSERT_TRUE(imported.ok) << imported.error->message;
    EXPECT_EQ(imported.result->at("state"), "confirmed");
    EXPECT_EQ(imported.result->at("dry_run"), false);
    EXPECT_EQ(imported.result->at("repository_issues"), json::array());
    EXPECT_EQ(sent_to("tasks/import"), 1u);

    // The imported task keeps its worktree: another one is a conflict, and nothing is previewed.
    EXPECT_EQ(import(batch("T-1"), worktrees["api"], true),
              torvi_control::Response::success(
                  {{"dry_run", true},
                   {"items", json::array()},
                   {"profile", profile()},
                   {"ready", false},
                   {"repository_issues",
                    {{{"code", "saved_mapping_conflict"},
                      {"message", torvi_client::sentences::import_mapping_conflict}}}}}));
    // Still 1 from the earlier preview: the conflict was found in the shell before the workspace
    // was asked.
    EXPECT_EQ(sent_to("tasks/import-preview"), 1u);

    const torvi_control::Response listed = request("imports", {{"profile", profile()}});
    ASSERT_TRUE(listed.ok) << listed.error->message;
    EXPECT_EQ(listed.result->at("profile"), profile());
    ASSERT_EQ(listed.result->at("imports").size(), 1u);
    const std::string import_id = listed.result->at("imports")[0].at("import_id");
    json other = profile();
    other["workspace_id"] = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
    EXPECT_EQ(request("imports", {{"profile", other}}),
              failed("The workspace identity changed. Read status again before changing "
                     "workspace state."));

    // The folder is gone: the saved discovery still matches, its rescan does not.
    std::filesystem::remove_all(project());
    // T-2 is a new key without a saved mapping, so the conflict seen for T-1 cannot arise, and the
    // missing folder is what gets reported.
    const torvi_control::Response gone = import(batch("T-2"), worktrees["web"], true);
    ASSERT_TRUE(gone.ok) << gone.error->message;
    EXPECT_EQ(gone.result->at("ready"), false);
    ASSERT_EQ(gone.result->at("repository_issues").size(), 1u);
    EXPECT_EQ(gone.result->at("repository_issues")[0]["code"], "folder_unavailable");
    // The issue concerns the whole folder, so it names no single repository key.
    EXPECT_FALSE(gone.result->at("repository_issues")[0].contains("repository_key"));
    EXPECT_EQ(import(batch("T-2"), worktrees["web"], false),
              failed(sentences::mappings_incomplete));

    // A confirmed import is retried without a check, so the missing folder does not matter.
    const torvi_control::Response retried =
        request("retry_import", {{"profile", profile()}, {"import_id", import_id}});
    ASSERT_TRUE(retried.ok) << retried.error->message;
    EXPECT_EQ(retried.result->at("state"), "confirmed");
    EXPECT_EQ(retried.result->at("profile"), profile());
    EXPECT_EQ(retried.result->at("repository_issues"), json::array());
    EXPECT_FALSE(retried.result->contains("dry_run"));
    // Still the one POST from the first import: retrying a confirmed import sends nothing more.
    EXPECT_EQ(sent_to("tasks/import"), 1u);
    EXPECT_EQ(request("retry_import",
                      {{"profile", profile()}, {"import_id", "6b5a4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d"}}),
              failed(sentences::import_unavailable));
}

TEST_F(ControlImports, APendingImportIsRetriedOnlyWhileItsWorktreesCanBeChecked) {
    // One import is answered with 503, after which the route works again. That leaves an import
    // saved as pending that a later retry can complete.
    workspace.fault("POST", "tasks/import", torvi::testing::Reply::json(503, "{}"), 1);
    EXPECT_EQ(import(batch("T-1"), worktrees["web"], false),
              failed(torvi_client::sentences::service_unreachable));
    const torvi_control::Response listed = request("imports", {{"profile", profile()}});
    ASSERT_TRUE(listed.ok) << listed.error->message;
    ASSERT_EQ(listed.result->at("imports").size(), 1u);
    // Copied out of the response, because its identifier is needed for both retries below.
    const json saved = listed.result->at("imports")[0];
    EXPECT_EQ(saved.at("state"), "pending");
    const json retry = {{"profile", profile()}, {"import_id", saved.at("import_id")}};

    // The saved discovery cannot be read: an issue, and this import still needs its worktrees.
    const std::filesystem::path discovery = directory.path() / "repositories.json";
    std::string kept;
    {
        std::ifstream in(discovery);
        // The file is read in full so that the same content can be put back after it has been
        // spoilt.
        kept.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(kept.empty());
    // The unnamed stream closes at the end of the statement, so the broken content is on disk
    // before the next request is sent.
    std::ofstream(discovery, std::ios::trunc) << "{not json";
    EXPECT_EQ(request("retry_import", retry), failed(sentences::import_worktrees_unavailable));
    // The count stays at the failed first attempt: the retry was refused before anything was sent.
    EXPECT_EQ(sent_to("tasks/import"), 1u);

    std::ofstream(discovery, std::ios::trunc) << kept;
    const torvi_control::Response retried = request("retry_import", retry);
    ASSERT_TRUE(retried.ok) << retried.error->message;
    EXPECT_EQ(retried.result->at("state"), "confirmed");
    EXPECT_EQ(retried.result->at("repository_issues"), json::array());
    // The failed attempt and the successful retry make two. The refused retry in between added
    // none.
    EXPECT_EQ(sent_to("tasks/import"), 2u);
}

}  // namespace
}  // namespace torvi::shell::control_socket_test
