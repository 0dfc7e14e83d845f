// The control executor's dispatch table against recording routes: every operation's row
// reaches its route with the payload's fields and shapes its reply; the ordered checks
// (validation, then shutdown, then dispatch) and the canonical spelling of identifiers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_app.h"
#include "support/recording_routes.h"
#include "torvi/control/sentences.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/control.h"
#include "torvi/shell/sentences.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::control_table_test {
namespace {

using nlohmann::json;
using testing::RouteCall;

// The table test compares recorded arguments with the payload's own values, so this profile has to
// come through reading and dispatch unchanged, with exactly these four fields.
const json profile = {{"server_url", "https://example.com"},
                      {"workspace_id", "w"},
                      {"user_id", "u"},
                      {"device_id", "d"}};
// This is already the canonical spelling, lower case with hyphens and no braces. An identifier
// that is normalised on the way to a route therefore still equals the payload's text, and the rows
// can compare literally.
const std::string id = "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14";
const json task_edit = {{"expected_version", 2},      {"title", "Fix it"},
                        {"description", ""},          {"acceptance_criteria", ""},
                        {"assignee_user_id", id},     {"status", "blocked"},
                        {"blocked_reason", "Waiting"}};
// The braces around the id make a JSON array of one string. The plan is used twice: the table
// imports it with "dry_run" false, and the dry-run test previews the same value.
const json import_plan = {{"kind", "import_plan"}, {"source_namespace", "linear"},
                          {"source_key", "k"},     {"name", "n"},
                          {"purpose", "p"},        {"task_ids", {id}}};
const json update_plan = {{"kind", "update_plan"}, {"release_id", id}, {"expected_version", 2},
                          {"name", "Spring"},      {"purpose", ""},    {"changes", json::array()}};
// Besides its own row, this request serves as a readable release request of the wrong kind: sent
// under "update_release_plan", it must fail with the kind mismatch.
const json release_comment = {{"kind", "comment"},  {"release_id", id},        {"plan_version", 1},
                              {"task_id", nullptr}, {"task_version", nullptr}, {"body", "b"}};
const json register_repository = {{"kind", "register_repository"}, {"key", "k"}, {"name", "n"}};
const json code_comment = {{"kind", "comment"},   {"task_id", id},        {"task_version", 1},
                           {"checkpoint_id", id}, {"comparison", "task"}, {"file_index", 0},
                           {"side", "new"},       {"line_start", 1},      {"line_end", 1},
                           {"body", "b"}};
// In nlohmann's brace lists, a list made only of pairs that start with a string becomes an object,
// and the extra pair of braces around it makes an array holding that object. So "repository_scope"
// and "expected_heads" are arrays of one object each. The same request also plays the wrong kind
// for "add_code_comment".
const json request_review = {
    {"kind", "request_review"},
    {"task_id", id},
    {"task_version", 1},
    {"repository_scope",
     {{{"disposition", "checkpoint"}, {"repository_id", id}, {"checkpoint_id", id}}}},
    {"unresolved_repository_keys", json::array()},
    {"expected_heads", {{{"repository_id", id}, {"checkpoint_id", nullptr}}}}};
// The task's repository key "r" is the one that the "import_tasks" row binds to worktree "w" in
// its "repository_bindings"; keep the two in step when changing either.
const json import_request = {{"source_namespace", "linear"},
                             {"tasks",
                              {{{"source_key", "T-1"},
                                {"title", "T"},
                                {"source_status", "open"},
                                {"description", ""},
                                {"labels", json::array()},
                                {"repository_keys", {"r"}}}}}};

// One row: the operation with a valid payload, the route it must reach with which of the
// payload's fields in order ("*" the whole payload, "guard" the preparation guard), and the
// reply the operation answers.
struct Row {
    // The names must stand in the order of operation_names, since the table test compares them
    // index by index.
    std::string operation;
    json payload;
    std::string route;
    // The order here is the order of the route's arguments. A payload field that is left out must
    // not reach the route: the "import_release_plan" row carries "dry_run" in its payload but
    // lists only profile, request and operation_id.
    std::vector<std::string> fields;
    json reply;
};

// A recording route answers with its own name, for example {"route": "tasks"}. A row that expects
// this value checks that the operation hands the route's answer on as it is.
json routed(const std::string& route) {
    return {{"route", route}};
}

// The id appears twice, at the top and inside the image, so a variant for another stage has to
// change both places.
const json stage_summary = {
    {"id", "s1"}, {"task_id", "t"}, {"image", {{"id", "s1"}, {"width", 1}}}};

// Builds one row for each operation, in the order of operation_names. A new operation needs a row
// at the matching position, or both the size check and the name comparison in the table test fail.
// The rows are made anew on each call, so a test may use its copy freely.
std::vector<Row> rows() {
    const json p = profile;
    // Two kinds of view are expected in their default state. Serialising a default record, rather
    // than writing the JSON out, keeps the expectation in step when the record gains a field.
    const json empty_view = torvi::json::to_value(repositories::RepositoryView{});
    const json no_agents = torvi::json::to_value(agent_connections::AgentConnectionsView{});
    // Staging a single image answers the summary plus a "state" of "local_preview". The entries of
    // the "image_stages" list are expected without that field, so the two replies cannot share one
    // value.
    const json staged = [] {
        json reply = stage_summary;
        reply["state"] = "local_preview";
        return reply;
    }();
    json second = stage_summary;
    second["id"] = "s2";
    second["image"]["id"] = "s2";
    // Both prepare operations take this payload and differ only in the target added below. The
    // profile and "replace_connection_id" are not expected as arguments of their own; they reach
    // the route together as the guard.
    const json prepare = {{"profile", p},          {"provider", "codex"},
                          {"worktree_ids", {"a"}}, {"resume_id", nullptr},
                          {"session_cwd", "/s"},   {"replace_connection_id", "c"}};
    json prepare_task = prepare;
    prepare_task["task_id"] = id;
    json prepare_group = prepare;
    prepare_group["group_id"] = id;
    // With the target id inserted in front, the positions become 0 target, 1 provider, 2
    // worktree_ids, 3 resume_id, 4 session_cwd and 5 guard. The identifier test at the end reads
    // arguments by these positions, so a change of order here has to be followed there.
    const std::vector<std::string> prepare_fields = {"provider", "worktree_ids", "resume_id",
                                                     "session_cwd", "guard"};
    std::vector<std::string> task_fields = prepare_fields;
    task_fields.insert(task_fields.begin(), "task_id");
    std::vector<std::string> group_fields = prepare_fields;
    group_fields.insert(group_fields.begin(), "group_id");
    // Rows whose reply is not routed(...) check the shaping of replies, such as {"removed": true}
    // for the two removals. Where the fields are {"*"}, the route takes the whole request as a
    // single argument; elsewhere each listed field is an argument of its own, and an empty list
    // means a call without recorded arguments.
    return {
        {"status", json::object(), "status", {}, routed("status")},
        {"repositories", json::object(), "get_repositories", {}, empty_view},
        {"open_folder", {{"path", "/p"}}, "open_folder", {"path"}, routed("open_folder")},
        {"tasks", json::object(), "tasks", {}, routed("tasks")},
        {"update_task",
         {{"profile", p}, {"task_id", id}, {"request", task_edit}, {"operation_id", id}},
         "tasks::update_task",
         {"profile", "task_id", "request", "operation_id"},
         routed("tasks::update_task")},
        {"task_query",
         {{"profile", p}, {"query", {{"kind", "members"}}}},
         "tasks::task_query",
         {"profile", "query"},
         routed("tasks::task_query")},
        {"task_edit_operations",
         {{"profile", p}, {"before", 4}},
         "tasks::task_edit_operations",
         {"profile", "before"},
         routed("tasks::task_edit_operations")},
        {"retry_task_edit",
         {{"profile", p}, {"operation_id", id}},
         "tasks::retry_task_edit",
         {"profile", "operation_id"},
         routed("tasks::retry_task_edit")},
        {"connections", json::object(), "connections", {}, routed("connections")},
        {"sessions",
         {{"provider", "codex"}, {"workspace", "/w"}, {"name", nullptr}},
         "discover",
         {"*"},
         agent_sessions::to_value(agent_sessions::SessionInventory{})},
        {"prepare_connection", prepare_task, "prepare_connection", task_fields, no_agents},
        {"prepare_group_connection", prepare_group, "prepare_group_connection", group_fields,
         no_agents},
        {"import_tasks",
         {{"profile", p},
          {"request", import_request},
          {"repository_bindings", {{{"repository_key", "r"}, {"worktree_id", "w"}}}},
          {"dry_run", false}},
         "import_tasks",
         {"*"},
         routed("import_tasks")},
        {"imports", {{"profile", p}}, "imports", {"profile"}, routed("imports")},
        {"retry_import",
         {{"profile", p}, {"import_id", id}},
         "retry_import",
         {"profile", "import_id"},
         routed("retry_import")},
        {"releases",
         {{"profile", p},
          {"query", {{"kind", "list"}, {"before", nullptr}, {"watermark", nullptr}}}},
         "releases::release_query",
         {"profile", "query"},
         routed("releases::release_query")},
        {"import_release_plan",
         {{"profile", p}, {"request", import_plan}, {"operation_id", id}, {"dry_run", false}},
         "releases::mutate_release",
         {"profile", "request", "operation_id"},
         routed("releases::mutate_release")},
        {"update_release_plan",
         {{"profile", p}, {"request", update_plan}, {"operation_id", id}},
         "releases::mutate_release",
         {"profile", "request", "operation_id"},
         routed("releases::mutate_release")},
        {"add_release_comment",
         {{"profile", p}, {"request", release_comment}, {"operation_id", nullptr}},
         "releases::mutate_release",
         {"profile", "request", "operation_id"},
         routed("releases::mutate_release")},
        {"release_operation",
         {{"profile", p}, {"operation_id", id}},
         "releases::release_operation",
         {"profile", "operation_id"},
         routed("releases::release_operation")},
        {"release_operations_page",
         {{"profile", p}, {"before", 3}, {"release_id", id}},
         "releases::release_operations_page",
         {"profile", "before", "release_id"},
         routed("releases::release_operations_page")},
        {"release_operations",
         {{"profile", p}},
         "releases::release_operations",
         {"profile"},
         routed("releases::release_operations")},
        {"retry_release_operation",
         {{"profile", p}, {"operation_id", id}},
         "releases::retry_release_operation",
         {"profile", "operation_id"},
         routed("releases::retry_release_operation")},
        {"reviews",
         {{"profile", p}, {"query", {{"kind", "repositories"}}}},
         "reviews::review_query",
         {"*"},
         routed("reviews::review_query")},
        {"register_review_repository",
         {{"profile", p}, {"request", register_repository}, {"operation_id", nullptr}},
         "reviews::mutate_review",
         {"*"},
         routed("reviews::mutate_review")},
        {"add_code_comment",
         {{"profile", p}, {"request", code_comment}, {"operation_id", "x"}},
         "reviews::mutate_review",
         {"*"},
         routed("reviews::mutate_review")},
        {"request_review",
         {{"profile", p}, {"request", request_review}, {"operation_id", id}},
         "reviews::mutate_review",
         {"*"},
         routed("reviews::mutate_review")},
        {"review_operations",
         {{"profile", p}},
         "reviews::review_operations",
         {"profile"},
         routed("reviews::review_operations")},
        {"review_operation",
         {{"profile", p}, {"task_id", id}, {"operation_id", id}},
         "reviews::review_operation",
         {"*"},
         routed("reviews::review_operation")},
        {"review_registration_operation",
         {{"profile", p}, {"operation_id", id}},
         "reviews::review_registration_operation",
         {"*"},
         routed("reviews::review_registration_operation")},
        {"review_registration_operations_page",
         {{"profile", p}, {"before", 1}},
         "reviews::review_registration_operations_page",
         {"*"},
         routed("reviews::review_registration_operations_page")},
        {"review_operations_page",
         {{"profile", p}, {"before", 2}, {"task_id", id}},
         "reviews::review_operations_page",
         {"*"},
         routed("reviews::review_operations_page")},
        {"retry_review_operation",
         {{"profile", p}, {"operation_id", id}},
         "reviews::retry_agent_review_operation",
         {"*"},
         routed("reviews::retry_agent_review_operation")},
        {"review_sources",
         {{"profile", p}, {"task_id", id}},
         "reviews::review_sources",
         {"*"},
         routed("reviews::review_sources")},
        {"preview_checkpoint",
         {{"profile", p},
          {"task_id", id},
          {"worktree_id", "w"},
          {"base_revision", "HEAD"},
          {"repository_id", nullptr}},
         "reviews::preview_checkpoint",
         {"*"},
         routed("reviews::preview_checkpoint")},
        {"save_review_source",
         {{"profile", p},
          {"task_id", id},
          {"repository_id", "r"},
          {"worktree_id", "w"},
          {"base_revision", ""},
          {"mode", "manual"},
          {"enabled", true},
          {"expected_identity", "f"}},
         "reviews::save_review_source",
         {"*"},
         routed("reviews::save_review_source")},
        {"publish_checkpoint",
         {{"profile", p}, {"source_id", id}},
         "reviews::publish_checkpoint",
         {"*"},
         routed("reviews::publish_checkpoint")},
        {"remove_review_source",
         {{"profile", p}, {"source_id", id}},
         "reviews::remove_review_source",
         {"*"},
         {{"removed", true}}},
        {"stage_feedback_image",
         {{"profile", p}, {"task_id", id}, {"path", "/i.png"}, {"caption", "c"}},
         "attachments::stage_feedback_image_file",
         {"profile", "task_id", "path", "caption"},
         staged},
        {"image_stages",
         {{"profile", p}, {"task_id", id}},
         "attachments::image_stages",
         {"profile", "task_id"},
         json::array({stage_summary, second})},
        {"remove_image_stage",
         {{"profile", p}, {"task_id", id}, {"stage_id", id}},
         "attachments::remove_image_stage",
         {"profile", "task_id", "stage_id"},
         {{"removed", true}}},
        {"publish_image_comment",
         {{"profile", p},
          {"task_id", id},
          {"task_version", 3},
          {"body", "b"},
          {"stage_ids", {"s1", "s2"}},
          {"operation_id", id}},
         "attachments::publish_image_comment",
         {"profile", "task_id", "task_version", "body", "stage_ids", "operation_id"},
         routed("attachments::publish_image_comment")},
        {"image_operations",
         {{"profile", p}, {"task_id", id}},
         "attachments::image_operations",
         {"profile", "task_id"},
         routed("attachments::image_operations")},
        {"retry_image_operation",
         {{"profile", p}, {"task_id", id}, {"operation_id", id}},
         "attachments::retry_image_operation",
         {"profile", "task_id", "operation_id"},
         routed("attachments::retry_image_operation")},
    };
}

// Turns a row's field list into the JSON array that the log should hold. For "task_query" with
// fields profile and query, the result is [profile, {"kind": "members"}]; for a row without fields
// it is an empty array.
json expected_arguments(const Row& row) {
    json arguments = json::array();
    for (const std::string& field : row.fields) {
        // The whole payload is pushed as one element, so a "*" row expects [payload] and not the
        // payload's values side by side. The guard becomes the pair [profile,
        // replace_connection_id]. Any other name is looked up with at(), which throws when the
        // payload lacks it, so a misspelt field fails the test instead of being compared as null.
        if (field == "*")
            arguments.push_back(row.payload);
        else if (field == "guard")
            arguments.push_back(
                json::array({row.payload.at("profile"), row.payload.at("replace_connection_id")}));
        else
            arguments.push_back(row.payload.at(field));
    }
    return arguments;
}

// GoogleTest builds a new fixture for each test, so a log entry, a replaced route or the shutdown
// flag never carries over to the next one. Members are destroyed in reverse order: the fixture
// lets go of the app and its state before the temporary directory and the runtime they were built
// on.
struct ControlTable : ::testing::Test {
    platform::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
    torvi::testing::TempDirectory directory;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>(runtime);
    std::shared_ptr<testing::RouteLog> log = std::make_shared<testing::RouteLog>();
    // The routes write to the log above, which the tests read back. They are a plain member rather
    // than a constant so that a test can put its own function in place of one route.
    control::Routes routes = testing::recording_routes(log);

    // The state has to be installed before the first operation is executed; the shutdown test also
    // reaches it through the app to set its flag.
    ControlTable() { app->set_state(std::make_shared<DesktopState>(directory.path())); }

    // Runs one operation the way the executor does, after reading it from JSON. Because block_on
    // waits for the result, the log can be inspected as soon as this returns.
    control::Outcome execute(const std::string& name, const json& payload) {
        auto operation = torvi_bridge::agent::read_operation_value(
            json{{"operation", name}, {"payload", payload}});
        // A payload that cannot be read gets a text of its own. A test that expects a validation
        // failure such as "invalid_task_id" therefore cannot pass merely because the reader
        // refused the payload earlier.
        if (!operation) return std::unexpected("unreadable: " + name);
        return runtime.block_on(control::execute(std::move(*operation), app, routes, Withdrawal()));
    }

    // Enters one level above execute(): the name and payload go in unread, and refusals come back
    // as a Response with a code instead of a bare error text.
    torvi_control::Response handle(const std::string& name, const json& payload) {
        // The routes are copied for each call, so a route replaced in the fixture takes effect
        // from the next request on.
        return runtime.block_on(control::handle(torvi_control::Request{name, payload}, app,
                                                std::make_shared<const control::Routes>(routes)));
    }
};

TEST_F(ControlTable, EveryOperationReachesItsRouteWithThePayloadsFieldsAndShapesItsReply) {
    const std::vector<Row> table = rows();
    // The loop indexes operation_names by row, so a table of another size must stop the test here,
    // before an index could run past the end.
    ASSERT_EQ(table.size(), torvi_bridge::agent::operation_count);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        SCOPED_TRACE(row.operation);
        EXPECT_EQ(row.operation, torvi_bridge::agent::operation_names[i]);
        // Without this, the calls of earlier rows would stay in the log and the comparison with a
        // single call would fail from the second row on.
        log->clear();
        const control::Outcome outcome = execute(row.operation, row.payload);
        // This has to be an ASSERT, because the next line dereferences the outcome. The first
        // operation that fails thus ends the whole loop, and the trace names it.
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(*outcome, row.reply);
        // Comparing the whole log, not just its last entry, proves that the operation made exactly
        // one call: a second route or a repeated call fails as well.
        EXPECT_EQ(log->calls(), (std::vector<RouteCall>{{row.route, expected_arguments(row)}}));
    }
}

// Only these operations share a route with others; any other route reached by two rows means
// that one of them borrowed it by mistake. (A dry run of "import_release_plan" previews
// instead, below.)
TEST_F(ControlTable, OnlyTheMutationsOfOneFeatureShareTheirRoute) {
    // The expected sets are complete. A listed route must be reached by precisely these
    // operations, so removing one of them from the table fails just as adding a stranger does.
    const std::map<std::string, std::set<std::string>> shared = {
        {"releases::mutate_release",
         {"import_release_plan", "update_release_plan", "add_release_comment"}},
        {"reviews::mutate_review", {"register_review_repository", "add_code_comment",
                                    "request_review"}},
    };
    // Inverts the table, from operation to route into route to operations. For example,
    // "releases::mutate_release" collects three names while "tasks" collects one.
    std::map<std::string, std::set<std::string>> reached;
    for (const Row& row : rows()) reached[row.route].insert(row.operation);
    for (const auto& [route, operations] : reached) {
        SCOPED_TRACE(route);
        const auto found = shared.find(route);
        if (found == shared.end())
            EXPECT_EQ(operations.size(), 1u);
        else
            EXPECT_EQ(operations, found->second);
    }
}

// The payload equals the table's row except for "dry_run", which alone moves the call to another
// route. The operation id is present in the payload and must still not be passed on.
TEST_F(ControlTable, ADryRunOfAPlanImportOnlyPreviewsWithoutTheOperationId) {
    const control::Outcome outcome = execute(
        "import_release_plan",
        {{"profile", profile}, {"request", import_plan}, {"operation_id", id}, {"dry_run", true}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, routed("releases::preview_release"));
    // Since the log holds the preview and no other call, this also shows that the mutation route
    // was not reached.
    EXPECT_EQ(log->calls(), (std::vector<RouteCall>{{"releases::preview_release",
                                                     json::array({profile, import_plan})}}));
}

// The order is proved by sending the same invalid payloads with the shutdown flag off and on. If
// the flag were checked first, the second round would answer the shutdown sentence instead of the
// validation failure.
TEST_F(ControlTable, ValidationComesFirstThenTheShutdownRefusalAndNothingRuns) {
    struct Case {
        std::string operation;
        json payload;
        std::string failure;
    };
    // Each payload has the right fields and types, so it can be read, and fails only on its
    // content: "T-1" and "op" are strings but not UUIDs, the two requests are complete but belong
    // to other operations, and a cursor of 0 is refused where the table's rows pass with 1 to 4.
    const std::vector<Case> invalid = {
        {"review_operation",
         {{"profile", profile}, {"task_id", "T-1"}, {"operation_id", id}},
         "invalid_task_id"},
        {"add_code_comment",
         {{"profile", profile}, {"request", request_review}, {"operation_id", nullptr}},
         std::string(torvi_bridge::agent::review_kind_mismatch)},
        {"update_release_plan",
         {{"profile", profile}, {"request", release_comment}, {"operation_id", nullptr}},
         std::string(torvi_bridge::agent::release_kind_mismatch)},
        {"retry_task_edit", {{"profile", profile}, {"operation_id", "op"}}, "invalid_operation_id"},
        {"release_operations_page",
         {{"profile", profile}, {"before", 0}, {"release_id", nullptr}},
         "invalid_operation_cursor"},
    };
    // False must come first and true last, because the checks after the loop rely on the flag
    // still being set.
    for (const bool shutting_down : {false, true}) {
        app->state().shutting_down.store(shutting_down);
        for (const Case& c : invalid) {
            SCOPED_TRACE(c.operation + (shutting_down ? " while shutting down" : ""));
            // The comparison holds only if the outcome has no value and its error text is equal,
            // so an operation that unexpectedly succeeds fails here too.
            EXPECT_EQ(execute(c.operation, c.payload), std::unexpected(c.failure));
        }
    }
    // Valid, but the application is shutting down.
    EXPECT_EQ(execute("status", json::object()),
              std::unexpected(std::string(sentences::shutting_down_operation)));
    // Through handle() the same refusal carries the code operation_failed, not invalid_request:
    // the request itself was well formed.
    EXPECT_EQ(handle("status", json::object()),
              torvi_control::Response::failure(torvi_control::codes::operation_failed,
                                               sentences::shutting_down_operation));
    // The log is never cleared in this test, so one check at the end covers both rounds and the
    // two shutdown refusals.
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(ControlTable, ARequestThatIsNotOneOperationIsRefusedAsInvalidAndNothingRuns) {
    // All five malformed requests must get this same answer, whatever is wrong with them.
    const torvi_control::Response invalid = torvi_control::Response::failure(
        torvi_control::codes::invalid_request, torvi_control::messages::unknown_operation);
    // The cases are, in order, an unknown name, a field the operation does not have, a missing
    // profile, a number where text is required, and null in place of an empty object. The id 7
    // fails at reading, unlike the text "op" in the test above, which is read and then refused by
    // validation.
    EXPECT_EQ(handle("state", json::object()), invalid);
    EXPECT_EQ(handle("status", {{"extra", 1}}), invalid);
    EXPECT_EQ(handle("imports", json::object()), invalid);
    EXPECT_EQ(handle("retry_task_edit", {{"profile", profile}, {"operation_id", 7}}), invalid);
    EXPECT_EQ(handle("status", nullptr), invalid);
    // This has to stand before the valid request below, which does reach a route and is logged.
    EXPECT_TRUE(log->calls().empty());

    // A valid one answers its value, and a route's failure text goes through unchanged.
    EXPECT_EQ(handle("status", json::object()), torvi_control::Response::success(routed("status")));
    // The lambda captures nothing, so the coroutine does not depend on the lifetime of the
    // function object, and the error is returned as a string of its own.
    routes.tasks = [](DesktopState&, Withdrawal) -> platform::Task<control::Outcome> {
        co_return std::unexpected(std::string(sentences::connect_first));
    };
    EXPECT_EQ(handle("tasks", json::object()),
              torvi_control::Response::failure(torvi_control::codes::operation_failed,
                                               sentences::connect_first));
}

TEST_F(ControlTable, IdentifiersThatReadAsUuidsReachTheRoutesInTheirCanonicalSpelling) {
    // The same UUID as the shared id, in capitals here and also in braces on the next line. Both
    // spellings must arrive as that id wherever the operation normalises.
    const std::string upper = "6F1C2B9E-4D3A-4B8E-9C71-2A5D8E3F0B14";
    const std::string braced = "{" + upper + "}";
    ASSERT_TRUE(execute("retry_task_edit", {{"profile", profile}, {"operation_id", upper}}));
    // The stage id is no UUID and the operation still succeeds, in contrast to the task id "T-1"
    // that "review_operation" refuses.
    ASSERT_TRUE(execute("remove_image_stage",
                        {{"profile", profile}, {"task_id", braced}, {"stage_id", "Stage-1"}}));
    // One upper-case spelling is used in three roles, so that a single call shows which are
    // rewritten: the group id is, while the worktree id and the replaced connection's id are not.
    ASSERT_TRUE(execute("prepare_group_connection", {{"profile", profile},
                                                     {"group_id", upper},
                                                     {"provider", "codex"},
                                                     {"worktree_ids", {upper}},
                                                     {"resume_id", nullptr},
                                                     {"session_cwd", nullptr},
                                                     {"replace_connection_id", upper}}));
    ASSERT_TRUE(execute("publish_checkpoint", {{"profile", profile}, {"source_id", upper}}));
    const std::vector<RouteCall> calls = log->calls();
    // The four operations each log one call, in the order they were executed. The size must be
    // certain before the entries are indexed.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].arguments[1], id);
    EXPECT_EQ(calls[1].arguments[1], id);
    EXPECT_EQ(calls[1].arguments[2], "Stage-1");  // not a UUID: as given
    // Worktree and connection ids stay as given: they are compared with stored text.
    EXPECT_EQ(calls[2].arguments[0], id);
    EXPECT_EQ(calls[2].arguments[2], json::array({upper}));
    // Argument 5 is the guard, whose second element is the replaced connection's id.
    EXPECT_EQ(calls[2].arguments[5][1], upper);
    // This route takes the whole request as its only argument, so the id is looked up inside it by
    // name.
    EXPECT_EQ(calls[3].arguments[0]["source_id"], id);
}

}  // namespace
}  // namespace torvi::shell::control_table_test
