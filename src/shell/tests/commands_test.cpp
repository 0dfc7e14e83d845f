// The interface command table through `dispatch`: names, argument reading over representative
// rows, and the two state commands, on the recording handle.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/recording_app.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::commands_test {
namespace {

using platform::CommandResult;

const std::string kProfile =
    R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":"d"})";
const std::string kConnectFirst = "Connect a workspace first.";

class Commands : public ::testing::Test {
  protected:
    platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::TempDirectory directory;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>(runtime);

    void SetUp() override { app->set_state(std::make_shared<DesktopState>(directory.path())); }

    CommandResult call(const std::string& name, const std::string& arguments) {
        return runtime.block_on(dispatch(app, platform::CommandCall{"main", name, arguments}));
    }

    // The answer as one line: "value: …", "failure: …" or "not found".
    std::string answer(const std::string& name, const std::string& arguments) {
        const CommandResult result = call(name, arguments);
        switch (result.kind()) {
            case CommandResult::Kind::value:
                return "value: " + result.text();
            case CommandResult::Kind::failure:
                return "failure: " + result.text();
            case CommandResult::Kind::not_found:
                return "not found";
        }
        return {};
    }
};

TEST_F(Commands, NamesAreExactAndUnique) {
    std::set<std::string_view> names;
    for (const auto& row : command_table()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_EQ(find_command(row.name), &row);
    }
    EXPECT_EQ(names.size(), 66u);
    for (const char* name : {"get_State", "GET_STATE", "", "get_state ", "plugin:get_state"})
        EXPECT_EQ(answer(name, "{}"), "not found") << name;
}

TEST_F(Commands, ArgumentsAreReadBeforeAnythingElseWithOneSentence) {
    struct Case {
        const char* name;
        std::string command;
        std::string arguments;
        std::string answer;
    };
    const std::string failure = "failure: Command ";
    const Case cases[] = {
        {"a top-level array", "get_state", "[1]",
         failure + "get_state: the arguments must be one JSON object."},
        {"a top-level string", "connect_workspace", R"("https://example.com")",
         failure + "connect_workspace: the arguments must be one JSON object."},
        {"text that is not JSON", "connect_workspace", "{",
         failure + "connect_workspace: the arguments are not valid JSON."},
        {"a missing key", "connect_workspace", "{}",
         failure + "connect_workspace: argument serverUrl is missing."},
        {"the first missing key in the table's order", "update_task", "{}",
         failure + "update_task: argument profile is missing."},
        {"the next missing key", "update_task", R"({"profile":)" + kProfile + "}",
         failure + "update_task: argument taskId is missing."},
        {"null where a text is required", "connect_workspace", R"({"serverUrl":null})",
         failure + "connect_workspace: argument serverUrl must be a string."},
        {"a number for a text", "connect_workspace", R"({"serverUrl":7})",
         failure + "connect_workspace: argument serverUrl must be a string."},
        {"a fraction for an integer", "task_edit_operations",
         R"({"profile":)" + kProfile + R"(,"before":2.5})",
         failure + "task_edit_operations: argument before must be an integer."},
        {"a quoted integer", "task_edit_operations",
         R"({"profile":)" + kProfile + R"(,"before":"2"})",
         failure + "task_edit_operations: argument before must be an integer."},
        {"an integer beyond 64 bits", "task_edit_operations",
         R"({"profile":)" + kProfile + R"(,"before":9223372036854775808})",
         failure + "task_edit_operations: argument before must be an integer."},
        {"a required integer missing", "group_context",
         R"({"profile":)" + kProfile + R"(,"groupId":"g","bindingId":"b"})",
         failure + "group_context: argument generation is missing."},
        {"a string for a boolean", "save_review_source",
         R"({"profile":)" + kProfile +
             R"(,"taskId":"t","repositoryId":"r","worktreeId":"w","baseRevision":"b","mode":"commit","enabled":"true"})",
         failure + "save_review_source: argument enabled must be true or false."},
        {"a list with a number", "prepare_agent_connection",
         R"({"taskId":"t","provider":"codex","worktreeIds":["a",3],"profile":)" + kProfile + "}",
         failure + "prepare_agent_connection: argument worktreeIds must be a list of strings."},
        {"a profile without its device", "task_query",
         R"({"profile":{"server_url":"s","workspace_id":"w","user_id":"u"},"query":{}})",
         failure + "task_query: argument profile is invalid: missing field: `device_id`."},
        {"a profile with a fifth key", "review_sources",
         R"({"profile":{"server_url":"s","workspace_id":"w","user_id":"u","device_id":"d","role":"owner"},"taskId":"t"})",
         failure +
             "review_sources: argument profile is invalid: unknown field: `role`, expected one of "
             "`server_url`, `workspace_id`, `user_id`, `device_id`."},
        {"an undeclared key inside group", "create_task_with_receipt",
         R"({"title":"T","group":{"release_id":"r","expected_version":1,"extra":true}})",
         failure + "create_task_with_receipt: argument group is invalid: unknown field: `extra`, "
                   "expected one of `release_id`, `expected_version`."},
        {"a wrong type inside group", "create_task_with_receipt",
         R"({"title":"T","group":{"release_id":"r","expected_version":1.5}})",
         failure + "create_task_with_receipt: argument group is invalid: invalid type: number, "
                   "expected an integer (i64) at expected_version."},
        // What reads goes on to the body.
        {"extra top-level keys", "connect_workspace",
         R"({"serverUrl":"https://example.com","serverURL":1,"nested":{"deep":[1,2]}})",
         "failure: The file picker could not be opened."},
        {"null for an optional key", "task_edit_operations",
         R"({"profile":)" + kProfile + R"(,"before":null})", "failure: " + kConnectFirst},
        {"a negative integer", "task_edit_operations",
         R"({"profile":)" + kProfile + R"(,"before":-1})", "failure: " + kConnectFirst},
        {"the profile's array form", "review_operations",
         R"({"profile":["s","w","u","d"]})", "failure: " + kConnectFirst},
        {"group as null", "create_task_with_receipt", R"({"title":"T","group":null})",
         "failure: " + kConnectFirst},
        {"null for an inbox command's optional key", "dismiss_invitation",
         R"({"requestId":null})", "value: null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.command, c.arguments), c.answer);
    }
    // Only the dismiss that ran emitted: its inbox.
    const auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "torvi://invitation");
}

TEST_F(Commands, GetStateIgnoresItsArgumentsAndFrontendReadyPublishesTheSameView) {
    const CommandResult state = call("get_state", R"({"profile":1,"extra":[{"a":null}]})");
    ASSERT_EQ(state.kind(), CommandResult::Kind::value) << state.text();
    const auto view = nlohmann::json::parse(state.text());
    EXPECT_EQ(view.size(), 27u);
    EXPECT_EQ(view["connection"], "disconnected");
    EXPECT_TRUE(view["error"].is_null());

    EXPECT_EQ(answer("frontend_ready", "{}"), "value: null");
    const std::vector<testing::RecordingApp::Event> expected = {{"torvi://state", state.text()}};
    EXPECT_EQ(app->events(), expected);
}

TEST_F(Commands, AViewThatCannotBeWrittenIsAFailureAndItsPublicationIsDropped) {
    runtime.block_on([](DesktopState& s) -> platform::Task<void> {
        auto connection = co_await s.active_connection.lock();
        connection->connection_error = std::string("broken \xff text");
    }(app->state()));
    EXPECT_EQ(answer("get_state", "{}"), "failure: Torvi could not encode its local state.");
    EXPECT_EQ(answer("frontend_ready", "{}"), "value: null");
    EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace torvi::shell::commands_test

namespace torvi::shell::commands_test {
namespace {

TEST_F(Commands, DiscoverAgentSessionsReadsTheAgentRecordAndAnswersDiscoverysSentence) {
    const std::string folder = directory.path().string();
    EXPECT_EQ(answer("discover_agent_sessions",
                     R"({"request":{"provider":"Codex","workspace":")" + folder + R"("}})"),
              "failure: Choose Claude Code or Codex.");
    EXPECT_EQ(answer("discover_agent_sessions",
                     R"({"request":["codex",")" + folder + R"(/missing",null]})"),
              "failure: The session workspace is unavailable.");
    // The record's keys are exact, unlike the command's own.
    EXPECT_EQ(answer("discover_agent_sessions",
                     R"({"request":{"provider":"codex","workspace":"/","label":"x"}})")
                  .rfind("failure: Command discover_agent_sessions: argument request is invalid",
                         0),
              0u);
}

}  // namespace
}  // namespace torvi::shell::commands_test
