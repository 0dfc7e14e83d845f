// The interface command table through `dispatch`: names, argument reading over representative
// rows, every row's declared lock and shutdown refusal, and the two state commands, on the
// recording handle.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/recording_app.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/client_view.h"

namespace torvi::shell::commands_test {
namespace {

using platform::CommandResult;

// Exactly the four keys that a profile accepts, kept as text so the cases below can splice it into
// a larger argument object. `samples` parses the same text, so both routes use one profile.
const std::string kProfile =
    R"({"server_url":"https://example.com","workspace_id":"w","user_id":"u","device_id":"d"})";
// What a command answers once its arguments have read but no workspace is connected. A case that
// expects this sentence therefore shows that argument reading let the input through to the
// command's body.
const std::string kConnectFirst = "Connect a workspace first.";

// GoogleTest builds a fresh fixture for each test, so lock state, recorded events and the state
// directory do not carry over between tests. Member order matters: `app` is constructed from
// `runtime`, and destruction runs in reverse, so the fixture lets go of `app` before the directory
// and the runtime go away.
class Commands : public ::testing::Test {
  protected:
    // Commands run on these worker threads while the test thread waits or polls. The lock test
    // depends on that, because it spawns a command and then watches it from outside.
    platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::TempDirectory directory;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>(runtime);

    // The state is rooted in the temporary directory and nothing here connects a workspace, so
    // every test starts disconnected. The expected answers rely on this.
    void SetUp() override { app->set_state(std::make_shared<DesktopState>(directory.path())); }

    // Blocks the test thread until the command has answered, so the caller must not be holding a
    // lock that the command waits for. The lock test spawns its commands instead of calling this
    // for that reason.
    CommandResult call(const std::string& name, const std::string& arguments) {
        return runtime.block_on(dispatch(app, platform::CommandCall{"main", name, arguments}));
    }

    // The answer as one line: "value: …", "failure: …" or "not found".
    std::string answer(const std::string& name, const std::string& arguments) {
        return line(call(name, arguments));
    }
    // Static, so the captureless coroutine in the lock test can use it without reaching the
    // fixture. The kind goes into the prefix, so a value and a failure with the same text still
    // compare as different.
    static std::string line(const CommandResult& result) {
        switch (result.kind()) {
            case CommandResult::Kind::value:
                return "value: " + result.text();
            case CommandResult::Kind::failure:
                return "failure: " + result.text();
            case CommandResult::Kind::not_found:
                return "not found";
        }
        // Reached only if the kind is none of the enumerators above. The empty line then matches
        // no expected answer.
        return {};
    }
};

// Declared ahead because the first test compares the table with it, while the definition stands
// further down beside the lock test that uses the arguments.
const std::map<std::string_view, nlohmann::json>& samples();

// The table's names are the interface's commands, each once: those that `samples` lists, one
// for each command the page may send.
TEST_F(Commands, NamesAreExactAndUnique) {
    std::set<std::string_view> names;
    for (const auto& row : command_table()) {
        // `insert` reports false in `second` when the name was already there, so a duplicated row
        // is named in the output even though the set itself would hide it.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // Compares addresses, not names: the lookup must lead to this very row, so that the
        // declarations checked by the lock test are the ones a lookup by name finds.
        EXPECT_EQ(find_command(row.name), &row);
    }
    std::set<std::string_view> sampled;
    for (const auto& [name, arguments] : samples()) sampled.insert(name);
    // Equality works in both directions. A new row without a sample fails here, and so does a
    // sample whose row was removed or renamed, so the table and `samples` have to change together.
    EXPECT_EQ(names, sampled);
    // Near misses of a real name: changed case, the empty name, a trailing space and a prefix.
    // Each must be not found, so names are matched whole, without trimming or case folding.
    for (const char* name : {"get_State", "GET_STATE", "", "get_state ", "plugin:get_state"})
        EXPECT_EQ(answer(name, "{}"), "not found") << name;
}

// The fixture is disconnected, which makes the order visible: a command that looked at the
// connection first would answer the connect sentence here instead of naming the faulty argument.
// Each refusal starts with the command's name and gives only the first problem found, so an empty
// object sent to `update_task` reports `profile`, and `taskId` only once `profile` is present.
TEST_F(Commands, ArgumentsAreReadBeforeAnythingElseWithOneSentence) {
    struct Case {
        const char* name;
        std::string command;
        std::string arguments;
        std::string answer;
    };
    const std::string failure = "failure: Command ";
    // The integer bound is probed one past the end: 9223372036854775807 is the largest signed
    // 64-bit value, so 9223372036854775808 is refused with the same sentence as 2.5 or a quoted 2,
    // while -1 reads. Unknown keys are treated by level: beside the declared arguments they are
    // passed over, even one like `serverURL` that differs only in case, but inside `profile` or
    // `group` they are an error. Null is accepted for an optional argument and refused for a
    // required one.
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
    // All cases share one app, so the events they cause add up and can be counted after the loop.
    // The expectations do not stop the test, and the trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.command, c.arguments), c.answer);
    }
    // Only the dismiss that ran emitted: its inbox.
    const auto events = app->events();
    // An assertion rather than an expectation, because the next line indexes the first event and
    // must not run on an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "torvi://invitation");
}

// Arguments that read for every row; disconnected, each command then answers from its guard or
// its own first check without a workspace.
const std::map<std::string_view, nlohmann::json>& samples() {
    using nlohmann::json;
    // Built once, on the first call, and kept for the rest of the run, so the returned reference
    // and iterators into it stay valid. The keys are views of string literals, which live just as
    // long; a key made from a temporary string would dangle.
    static const std::map<std::string_view, json> all = [] {
        const json p = json::parse(kProfile);
        // One id in UUID form fills every id argument. The samples only have to read, so the ids
        // need not differ from each other.
        const std::string id = "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14";
        const json task_edit = {{"expected_version", 2}, {"title", "Fix it"},
                                {"description", ""},     {"acceptance_criteria", ""},
                                {"assignee_user_id", id}, {"status", "todo"},
                                {"blocked_reason", nullptr}};
        // Nulls are written out for the task fields, so this also shows that a comment on a
        // release reads without naming a task.
        const json release_comment = {{"kind", "comment"},  {"release_id", id},
                                      {"plan_version", 1},  {"task_id", nullptr},
                                      {"task_version", nullptr}, {"body", "b"}};
        const json group_message = {{"group_id", id},         {"plan_version", 1},
                                    {"binding_id", id},       {"binding_generation", 2},
                                    {"body", "b"}};
        // Shared by the task and the group variant of the command, so it carries both `taskId` and
        // `groupId`. The id a row does not declare is an extra top-level key, which argument
        // reading passes over.
        const json prepare = {{"taskId", id},       {"groupId", id},
                              {"provider", "codex"}, {"worktreeIds", {"a"}},
                              {"profile", p}};
        const json image = {{"profile", p}, {"taskId", id}, {"feedbackId", id},
                            {"feedbackVersion", 1}, {"imageId", id}};
        // The braces follow nlohmann's rule: a list whose elements are all pairs starting with a
        // string becomes an object, and other lists become arrays. So `{{"inviteId", id}}` is an
        // object with one key, while the `{id}` given for `stageIds` is an array of one string. A
        // sample has to read but need not succeed: the provider `Codex` in the discovery row reads
        // as text and is then turned down by the command's own check.
        return std::map<std::string_view, json>{
            {"get_state", json::object()},
            {"frontend_ready", json::object()},
            {"connect_workspace", {{"serverUrl", "https://example.com"}}},
            {"disconnect_workspace", json::object()},
            {"retry_sync", json::object()},
            {"enroll_workspace", {{"serverUrl", "https://example.com"}, {"code", "x"},
                                  {"deviceName", "Desk"}}},
            {"get_pending_enrollment", json::object()},
            {"discard_pending_enrollment", json::object()},
            {"list_workspace_invites", json::object()},
            {"clear_invite_share", {{"inviteId", id}}},
            {"create_workspace_invite", json::object()},
            {"revoke_workspace_invite", {{"inviteId", id}}},
            {"pending_invitation", json::object()},
            {"dismiss_invitation", json::object()},
            {"preview_invitation", {{"requestId", id}}},
            {"join_invitation", {{"requestId", id}, {"deviceName", "Desk"}}},
            {"get_repositories", json::object()},
            {"refresh_repositories", json::object()},
            {"choose_repository_folder", json::object()},
            {"forget_repository_folder", json::object()},
            {"get_agent_connections", json::object()},
            {"prepare_agent_connection", prepare},
            {"prepare_group_agent_connection", prepare},
            {"disconnect_agent_connection", {{"connectionId", id}}},
            {"discover_agent_sessions", {{"request", {{"provider", "Codex"}, {"workspace", "/"}}}}},
            {"create_task", {{"title", "T"}}},
            {"create_task_with_receipt", {{"title", "T"}}},
            {"add_feedback", {{"taskId", id}, {"body", "b"}}},
            {"task_query", {{"profile", p}, {"query", {{"kind", "members"}}}}},
            {"update_task", {{"profile", p}, {"taskId", id}, {"request", task_edit}}},
            {"task_edit_operations", {{"profile", p}}},
            {"retry_task_edit", {{"profile", p}, {"operationId", id}}},
            {"publish_group_feedback",
             {{"profile", p}, {"operationId", id}, {"request", group_message}}},
            {"retry_group_feedback", {{"profile", p}, {"operationId", id}}},
            {"group_feedback_operations", {{"profile", p}}},
            {"group_context",
             {{"profile", p}, {"groupId", id}, {"bindingId", id}, {"generation", 2}}},
            {"release_query",
             {{"profile", p},
              {"query", {{"kind", "list"}, {"before", nullptr}, {"watermark", nullptr}}}}},
            {"preview_release", {{"profile", p}, {"request", release_comment}}},
            {"mutate_release", {{"profile", p}, {"request", release_comment}}},
            {"release_operations", {{"profile", p}}},
            {"release_operation", {{"profile", p}, {"operationId", id}}},
            {"release_operations_page", {{"profile", p}}},
            {"retry_release_operation", {{"profile", p}, {"operationId", id}}},
            {"review_query", {{"profile", p}, {"query", {{"kind", "repositories"}}}}},
            {"mutate_review",
             {{"profile", p},
              {"request", {{"kind", "register_repository"}, {"key", "k"}, {"name", "n"}}}}},
            {"review_operations", {{"profile", p}}},
            {"review_operation", {{"profile", p}, {"taskId", id}, {"operationId", id}}},
            {"review_operations_page", {{"profile", p}}},
            {"review_registration_operation", {{"profile", p}, {"operationId", id}}},
            {"review_registration_operations_page", {{"profile", p}}},
            {"retry_review_operation", {{"profile", p}, {"operationId", id}}},
            {"review_sources", {{"profile", p}, {"taskId", id}}},
            {"preview_checkpoint",
             {{"profile", p}, {"taskId", id}, {"worktreeId", id}, {"baseRevision", "main"}}},
            {"save_review_source",
             {{"profile", p}, {"taskId", id}, {"repositoryId", id}, {"worktreeId", id},
              {"baseRevision", "main"}, {"mode", "commit"}, {"enabled", false}}},
            {"publish_checkpoint", {{"profile", p}, {"sourceId", id}}},
            {"remove_review_source", {{"profile", p}, {"sourceId", id}}},
            {"choose_feedback_images", {{"profile", p}, {"taskId", id}}},
            {"stage_feedback_image",
             {{"profile", p}, {"taskId", id}, {"bytes", "iVBORw0KGgo="}, {"caption", ""}}},
            {"image_stages", {{"profile", p}, {"taskId", id}}},
            {"update_image_stage_caption",
             {{"profile", p}, {"taskId", id}, {"stageId", id}, {"caption", "c"}}},
            {"remove_image_stage", {{"profile", p}, {"taskId", id}, {"stageId", id}}},
            {"publish_image_comment",
             {{"profile", p}, {"taskId", id}, {"taskVersion", 1}, {"body", "b"},
              {"stageIds", {id}}}},
            {"image_operations", {{"profile", p}, {"taskId", id}}},
            {"retry_image_operation", {{"profile", p}, {"taskId", id}, {"operationId", id}}},
            {"feedback_image", image},
            {"feedback_image_preview", image},
        };
    }();
    return all;
}

// Which of the desktop state's two locks a row's declaration says it waits for.
bool declares(CommandRow::Lock lock, bool operation_lock) {
    using Lock = CommandRow::Lock;
    // Answers for one held lock at a time; `operation_lock` says which one the test is holding.
    // For a row declared `repository`, holding the operation lock gives false, so the command must
    // finish, and holding the repository lock gives true, so it must wait.
    switch (lock) {
        case Lock::operation:
        // Where the guard sits relative to the lock makes no difference to whether the command
        // waits, so both operation variants expect the same.
        case Lock::operation_around_guard:
            return operation_lock;
        // Such a row takes both locks in turn, so it is held up whichever of the two is taken.
        case Lock::operation_then_repository:
            return true;
        case Lock::repository:
            return !operation_lock;
        case Lock::none:
        // Neither kind touches the two locks tested here, so these commands must finish while
        // either is held.
        case Lock::inbox:
            return false;
    }
    // Only a value outside the enumerators gets here. A new enumerator needs its own case above,
    // or its rows would be expected never to wait.
    return false;
}

// The table is the one place where a command's lock and shutdown refusal are declared: each
// row, called while the other side holds one of the two locks, waits for it exactly when it
// declares it, and, while the application shuts down, answers its module's sentence (only
// then) or else the same answer as before.
TEST_F(Commands, EveryRowTakesItsDeclaredLockAndAnswersItsDeclaredShutdownSentence) {
    // Each row is called four times: normal and shutting down, each with the operation lock and
    // then the repository lock held by the test.
    DesktopState& state = app->state();
    for (const CommandRow& row : command_table()) {
        SCOPED_TRACE(row.name);
        const auto sample = samples().find(row.name);
        // Stops the whole test when a row has no sample, since the next line dereferences the
        // iterator.
        ASSERT_NE(sample, samples().end());
        const std::string arguments = sample->second.dump();
        // Indexed by the shutdown flag: `answers[0]` is the normal answer and `answers[1]` the one
        // given while shutting down.
        std::string answers[2];
        for (const bool shutting_down : {false, true}) {
            // Set before the command is spawned, so the flag holds for the command's whole run.
            state.shutting_down = shutting_down;
            // The operation lock has to come first: that pass stores the answer which the
            // repository pass is compared with.
            for (const bool operation_lock : {true, false}) {
                SCOPED_TRACE(std::string(shutting_down ? "shutting down, " : "") +
                             (operation_lock ? "operation lock held" : "repository lock held"));
                platform::FairMutex& lock =
                    operation_lock ? state.operation_lock : state.repository_lock;
                // Held in an optional so that it can be released at a chosen point, before the
                // join, rather than at the end of the scope.
                std::optional<platform::FairMutex::Guard> held = runtime.block_on(lock.lock());
                std::string answered;
                // The coroutine takes everything as parameters and captures nothing. The lambda
                // object is gone at the end of this statement while the coroutine may still be
                // running, so captures would dangle, whereas parameters live in the coroutine's
                // own frame. `answered` is passed by reference and must outlive the call, which
                // the join below ensures.
                platform::TaskHandle call = runtime.spawn(
                    [](AppHandle handle, std::string name, std::string given,
                       std::string& out) -> platform::Task<void> {
                        platform::CommandCall given_call{"main", std::move(name), std::move(given)};
                        const CommandResult result =
                            co_await dispatch(std::move(handle), std::move(given_call));
                        out = line(result);
                    }(app, std::string(row.name), arguments, answered));
                // Ends in one of two ways: the command finished without needing the held lock, or
                // it has queued up for it. Watching the waiter count avoids guessing how long a
                // command needs before it may be called blocked.
                while (!call.finished() && lock.waiting() == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The guard is still held here, so a command that queued for the lock cannot have
                // finished in the meantime, and the result does not depend on timing.
                EXPECT_EQ(!call.finished(), declares(row.lock, operation_lock));
                // Must come before the join: a command waiting for this lock could never finish
                // while the test holds it, and the join would hang.
                held.reset();
                // Also makes `answered` ready to read, since the coroutine writes it as its last
                // step.
                call.join_blocking();
                // Which lock was held may delay a command but must not change what it says, so the
                // second pass has to repeat the first one's answer.
                if (operation_lock)
                    answers[shutting_down] = answered;
                else
                    EXPECT_EQ(answered, answers[shutting_down]);
            }
        }
        // Every row sets the flag itself before its first call, so this only puts the state back
        // to normal once the row's runs are over.
        state.shutting_down = false;
        if (row.refuses_on_shutdown) {
            EXPECT_EQ(answers[1],
                      "failure: " + std::string(shutdown_sentence(*row.refuses_on_shutdown)));
            // Without this, a command that gave the shutdown sentence all the time would pass.
            EXPECT_NE(answers[0], answers[1]);
        } else {
            // A row that declares no refusal must not let the shutdown flag show in its answer at
            // all.
            EXPECT_EQ(answers[1], answers[0]);
        }
    }
}

// `profile` is the number 1 here, which a command that declares a profile would refuse.
// `get_state` declares no arguments, so nothing inside the object is looked at.
TEST_F(Commands, GetStateIgnoresItsArgumentsAndFrontendReadyPublishesTheSameView) {
    const CommandResult state = call("get_state", R"({"profile":1,"extra":[{"a":null}]})");
    ASSERT_EQ(state.kind(), CommandResult::Kind::value) << state.text();
    // Parsed before comparing, so that the check against the default view does not depend on key
    // order or spacing.
    const auto view = nlohmann::json::parse(state.text());
    // Disconnected, the view is the default one: every member of its field table.
    EXPECT_EQ(view, nlohmann::json::parse(json::to_text(torvi_client::ClientView{})));
    // These two pin literal values, because the comparison above would still hold if the default
    // view itself changed.
    EXPECT_EQ(view["connection"], "disconnected");
    EXPECT_TRUE(view["error"].is_null());

    EXPECT_EQ(answer("frontend_ready", "{}"), "value: null");
    // The published payload must equal the `get_state` text character for character, not just as
    // JSON. Comparing the whole list also shows that `get_state` emitted nothing and
    // `frontend_ready` exactly one event.
    const std::vector<testing::RecordingApp::Event> expected = {{"torvi://state", state.text()}};
    EXPECT_EQ(app->events(), expected);
}

// The same unwritable view is met in two ways: `get_state` has an answer to give and reports the
// failure, while `frontend_ready` still answers null and emits no event at all.
TEST_F(Commands, AViewThatCannotBeWrittenIsAFailureAndItsPublicationIsDropped) {
    // The guard lives in the coroutine's frame and is released when it ends, and `block_on`
    // returns only after that, so the commands below find the connection unlocked.
    runtime.block_on([](DesktopState& s) -> platform::Task<void> {
        auto connection = co_await s.active_connection.lock();
        // The byte 0xFF cannot occur in valid UTF-8, so a view carrying this text cannot be
        // written as JSON. The space after it matters too, because it ends the hex escape.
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

// The three requests get one step further or less far each. The first two read and fail in
// discovery itself, on the provider and then on the workspace; the third is stopped while its
// record is being read. For that one `rfind` with position 0 tests the start of the answer,
// leaving the detail after the prefix open.
TEST_F(Commands, DiscoverAgentSessionsReadsTheAgentRecordAndAnswersDiscoverysSentence) {
    const std::string folder = directory.path().string();
    // The folder exists, so only the provider can be at fault: the capital letter is enough to
    // refuse `Codex`, while the next request gets past this check with `codex`.
    EXPECT_EQ(answer("discover_agent_sessions",
                     R"({"request":{"provider":"Codex","workspace":")" + folder + R"("}})"),
              "failure: Choose Claude Code or Codex.");
    // The record in its array form, with values in field order and null in the third place. The
    // path lies inside the fresh temporary directory, where nothing has created `missing`.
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
