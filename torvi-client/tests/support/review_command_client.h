#pragma once
// A coordinator on the fake workspace seeded for review commands: one task at version 3 (a
// workspace row and a review task with two repository keys), one shared repository with one
// published checkpoint of the task (its head), one feedback row on the task, and one review
// request on that task whose coverage hash is `kCoverage`; with builders of a command of each
// kind that the model accepts as it stands, and the readings the command tests make.
// Call from the test's thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/numbered_uuid.h"
#include "support/workspace_client.h"
#include "torvi/json/record.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_client/reviews/query_cache.h"
#include "torvi_client/reviews/store.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::testing {

class ReviewCommandClient : public WorkspaceClient {
  public:
    using json = nlohmann::json;
    static inline const std::string kTask = numbered_uuid(100);
    static inline const std::string kRepository = numbered_uuid(400);
    static inline const std::string kOtherRepository = numbered_uuid(401);
    static inline const std::string kCheckpoint = numbered_uuid(1000);
    static inline const std::string kFeedback = numbered_uuid(300);
    static inline const std::string kRequest = numbered_uuid(500);
    static inline const std::string kCoverage = std::string(64, 'd');
    static constexpr std::string_view kKey = "github.com/acme/app";

    // A checkpoint snapshot with one added file; with a previous comparison when `previous`.
    static json checkpoint_snapshot(bool previous) {
        const json file = {{"binary", false},
                           {"hunks",
                            {{{"lines", {{{"kind", "addition"}, {"text", "one"}}}},
                              {"new_count", 1},
                              {"new_start", 1},
                              {"old_count", 0},
                              {"old_start", 0}}}},
                           {"new_mode", "100644"},
                           {"new_no_newline", false},
                           {"new_oid", std::string(40, '1')},
                           {"new_path", "src/app.txt"},
                           {"old_mode", nullptr},
                           {"old_no_newline", false},
                           {"old_oid", nullptr},
                           {"old_path", nullptr},
                           {"status", "added"}};
        const json task = {{"base_revision", std::string(40, 'a')},
                           {"files", {file}},
                           {"head_revision", std::string(40, 'b')}};
        json comparison = task;
        comparison["base_revision"] = std::string(40, 'c');
        return {{"task", task}, {"previous", previous ? comparison : json(nullptr)}};
    }

    static json seed() {
        const std::string workspace(torvi::testing::FakeWorkspace::kWorkspaceId);
        const std::string user(torvi::testing::FakeWorkspace::kUserId);
        const json task_row = {{"id", kTask},
                               {"workspace_id", workspace},
                               {"version", 3},
                               {"title", "Rename the parser"},
                               {"description", ""},
                               {"acceptance_criteria", ""},
                               {"assignee_user_id", user},
                               {"status", "todo"},
                               {"blocked_reason", nullptr}};
        const json feedback_row = {{"id", kFeedback},
                                   {"workspace_id", workspace},
                                   {"task_id", kTask},
                                   {"version", 1},
                                   {"body", "Please rename it"},
                                   {"author_user_id", user},
                                   {"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 3}}},
                                   {"review_status", "open"},
                                   {"created_at", "2026-01-01T00:00:01Z"},
                                   {"created_sequence", 1}};
        const json summary = {{"id", kCheckpoint},
                              {"workspace_id", workspace},
                              {"task_id", kTask},
                              {"repository_id", kRepository},
                              {"repository_key", kKey},
                              {"repository_name", "Acme App"},
                              {"base_revision", std::string(40, 'a')},
                              {"head_revision", std::string(40, 'b')},
                              {"previous_id", nullptr},
                              {"content_hash", std::string(64, '0')},
                              {"created_sequence", 2},
                              {"created_at", "2026-01-01T00:02:00Z"},
                              {"publisher_user_id", user},
                              {"publisher_device_id", torvi::testing::FakeWorkspace::kDeviceId},
                              {"file_count", 1},
                              {"additions", 1},
                              {"deletions", 0}};
        const json request = {{"id", kRequest},
                              {"workspace_id", workspace},
                              {"task_id", kTask},
                              {"task_version", 3},
                              {"task_snapshot", review_task()},
                              {"declared_repository_keys", review_task()["repository_keys"]},
                              {"repository_scope",
                               {{{"disposition", "checkpoint"},
                                 {"repository_id", kRepository},
                                 {"repository_key", kKey},
                                 {"checkpoint_id", kCheckpoint},
                                 {"base_revision", std::string(40, 'a')},
                                 {"head_revision", std::string(40, 'b')},
                                 {"content_hash", std::string(64, '0')}}}},
                              {"unresolved_repository_keys", json::array()},
                              {"expected_heads",
                               {{{"repository_id", kRepository}, {"checkpoint_id", kCheckpoint}}}},
                              {"coverage_hash", kCoverage},
                              {"actor_user_id", numbered_uuid(9)},
                              {"actor_device_id", numbered_uuid(10)},
                              {"actor_role", "member"},
                              {"credential_class", "user_device"},
                              {"created_sequence", 3},
                              {"created_at", "2026-01-01T00:03:00Z"}};
        return {{"workspace", {{"review_decision_version", 1}}},
                {"tasks", {task_row}},
                {"feedback", {feedback_row}},
                {"reviews",
                 {{"repositories",
                   {{{"id", kRepository}, {"workspace_id", workspace}, {"key", kKey}, {"name", "Acme App"}},
                    {{"id", kOtherRepository},
                     {"workspace_id", workspace},
                     {"key", "github.com/acme/lib"},
                     {"name", "Acme Lib"}}}},
                  {"checkpoints", {{{"checkpoint", summary}, {"snapshot", checkpoint_snapshot(false)}}}},
                  {"tasks", {review_task()}},
                  {"requests", {{{"request", request}, {"effective_decisions", json::array()}}}}}}};
    }

    static json review_task() {
        return {{"id", kTask},
                {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                {"version", 3},
                {"title", "Rename the parser"},
                {"assignee_user_id", torvi::testing::FakeWorkspace::kUserId},
                {"repository_keys", {kKey, "github.com/acme/lib"}}};
    }

    // One command of each kind that the seeded model accepts.
    static json request_review() {
        return {{"kind", "request_review"},
                {"task_id", kTask},
                {"task_version", 3},
                {"repository_scope",
                 {{{"disposition", "checkpoint"}, {"repository_id", kRepository}, {"checkpoint_id", kCheckpoint}},
                  {{"disposition", "missing"}, {"repository_id", kOtherRepository}, {"reason", "Not pushed yet"}}}},
                {"unresolved_repository_keys",
                 {{{"repository_key", "github.com/acme/docs"}, {"reason", "Not shared yet"}}}},
                {"expected_heads",
                 {{{"repository_id", kOtherRepository}, {"checkpoint_id", nullptr}},
                  {{"repository_id", kRepository}, {"checkpoint_id", kCheckpoint}}}}};
    }
    static json decide_review(const std::string& decision = "approve",
                              json note = "Looks right") {
        return {{"kind", "decide_review"},
                {"request_id", kRequest},
                {"coverage_hash", kCoverage},
                {"expected_previous_decision", nullptr},
                {"decision", decision},
                {"note", std::move(note)}};
    }
    static json set_thread_resolution(std::int64_t expected = 0, bool resolved = true) {
        return {{"kind", "set_thread_resolution"},
                {"feedback_id", kFeedback},
                {"feedback_version", 1},
                {"expected_resolution_version", expected},
                {"resolved", resolved},
                {"note", "Done"}};
    }
    static json register_repository(const std::string& key = "github.com/acme/new",
                                    const std::string& name = "Acme New") {
        return {{"kind", "register_repository"}, {"key", key}, {"name", name}};
    }
    static json publish() {
        return {{"kind", "publish"},
                {"task_id", kTask},
                {"repository_id", kRepository},
                {"expected_previous", kCheckpoint},
                {"snapshot", checkpoint_snapshot(true)}};
    }
    static json comment(const std::string& body = "Rename this line") {
        return {{"kind", "comment"},  {"task_id", kTask},     {"task_version", 3},
                {"checkpoint_id", kCheckpoint}, {"comparison", "task"}, {"file_index", 0},
                {"side", "new"},     {"line_start", 1},     {"line_end", 1},
                {"body", body}};
    }

    explicit ReviewCommandClient(const json& given = seed())
        : WorkspaceClient(given, [](OpenOptions& options) {
              options.http.connect_timeout = std::chrono::milliseconds(2000);
              options.http.total_timeout = std::chrono::milliseconds(3000);
          }) {
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
        // A decision needs its exact request in the query cache.
        (void)query({{"kind", "request"}, {"request_id", kRequest}});
    }

    // The operation's value form, or {"failure": sentence}.
    json mutate(const json& request, std::optional<std::string> operation_id = std::nullopt) {
        auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewMutation>(request);
        if (!read) return {{"failure", "unread"}};
        return answer(runtime.block_on(
            coordinator().mutate_review(std::move(*read), std::move(operation_id))));
    }
    json query(const json& given) {
        auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewQuery>(given);
        if (!read) return {{"failure", "unread"}};
        return answer(runtime.block_on(coordinator().review_query(std::move(*read))));
    }
    // Runs the saved operation of that identity again, as the retry of the history does.
    json run_again(const std::string& operation_id) {
        std::optional<reviews::Operation> saved;
        {
            auto cache = coordinator().lock_cache();
            auto found = reviews::find_operation(cache->database, operation_id);
            if (!found || !*found) return {{"failure", "not stored"}};
            saved = std::move(**found);
        }
        auto held = coordinator().try_lock(OperationLock::review);
        if (!held) return {{"failure", held.error().sentence()}};
        return answer(runtime.block_on(coordinator().execute_review(std::move(*saved))));
    }

    // The requests sent to a review route, in order.
    std::vector<torvi::testing::RecordedRequest> sent(const std::string& relative) {
        std::vector<torvi::testing::RecordedRequest> matching;
        for (torvi::testing::RecordedRequest& request : service.requests())
            if (request.target == workspace.path(relative)) matching.push_back(std::move(request));
        return matching;
    }
    std::size_t commands() { return sent("reviews/commands").size(); }

    // The journal's rows, oldest first, each with all seven columns (receipt parsed).
    std::vector<json> journal() {
        const std::string all = rows(
            "SELECT json_group_array(json_object('operation_id',operation_id,'state',state,"
            "'request',request,'receipt',json(receipt),'error',error,'error_code',error_code,"
            "'task_id',task_id)) FROM (SELECT * FROM review_operations ORDER BY rowid)");
        return json::parse(all.substr(0, all.size() - 1)).get<std::vector<json>>();
    }
    std::int64_t revision() { return coordinator().view()->review_revision; }
    // The cached reply of a query, or null.
    json cached(const json& given) {
        auto read = torvi::json::read_value<torvi_tasks::reviews::ReviewQuery>(given);
        if (!read) return nullptr;
        auto canonical = std::move(*read).canonicalized();
        if (!canonical) return nullptr;
        auto cache = coordinator().lock_cache();
        auto stored = reviews::cached_reply(cache->database, *canonical);
        if (!stored || !*stored) return nullptr;
        return **stored;
    }

    template <class Result>
    static json answer(const Result& result) {
        if (!result) return {{"failure", result.error().sentence()}};
        return *result;
    }
};

}  // namespace torvi_client::testing
