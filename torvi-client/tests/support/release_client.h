/*
 * Brings up a coordinator that is ready for release work and turns its release operations into
 * plain JSON that a test can compare. Construction seeds the fake workspace, takes a snapshot so
 * that the seeded tasks reach the cache, and sets the status to online by hand, since no sync
 * worker is started here. A test builds a change with the static builders and passes it to
 * `mutate` or `preview`, which parse it into its typed form before the coordinator sees it. The
 * outcome can then be read from two sides: the requests the fake service recorded and the journal
 * rows in the cache file.
 */
#pragma once
// A coordinator on the fake workspace with three seeded tasks (at versions 1, 2 and 3),
// planning version 1 unless told otherwise and short client deadlines, with the readings the
// release tests make: an operation's answer or failure, the requests sent to one release
// route, the journal's rows, and builders of the three kinds of change.
// Call from the test's thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/numbered_uuid.h"
#include "support/workspace_client.h"
#include "torvi/json/record.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"

namespace torvi_client::testing {

// Task n gets the id number 100 + n and the version n, so task 2 is
// "00000000-0000-4000-8000-000000000102" at version 2. `task` and `comment` rely on this pairing,
// so change all three together.
inline nlohmann::json release_seed(int planning_version) {
    using nlohmann::json;
    json tasks = json::array();
    for (int n = 1; n <= 3; ++n)
        tasks.push_back({{"id", numbered_uuid(100 + n)},
                         {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                         {"version", n},
                         {"title", "Task " + std::to_string(n)},
                         {"description", ""},
                         {"acceptance_criteria", ""},
                         {"assignee_user_id", torvi::testing::FakeWorkspace::kUserId},
                         {"status", "todo"},
                         {"blocked_reason", nullptr}});
    return {{"workspace", {{"task_planning_version", planning_version}}}, {"tasks", tasks}};
}

class ReleaseClient : public WorkspaceClient {
  public:
    explicit ReleaseClient(int planning_version = 1)
        : WorkspaceClient(release_seed(planning_version), [](OpenOptions& options) {
              options.http.connect_timeout = std::chrono::milliseconds(2000);
              options.http.total_timeout = std::chrono::milliseconds(3000);
          }) {
        // A gtest fatal assertion cannot be used in a constructor, so a failed first snapshot ends
        // the whole test program instead of leaving a client without its tasks.
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
    }

    static std::string task(int n) { return numbered_uuid(100 + n); }

    static nlohmann::json import_plan(const std::string& key,
                                      std::vector<std::string> tasks = {task(1), task(2)},
                                      const std::string& name = "Spring release") {
        return {{"kind", "import_plan"}, {"source_namespace", "roadmap"}, {"source_key", key},
                {"name", name},          {"purpose", "Ship the spring work"},
                {"task_ids", tasks}};
    }
    // `expected` is passed on unchecked, so a test can also send a version the release no longer
    // has.
    static nlohmann::json update_plan(const std::string& release, std::int64_t expected,
                                      nlohmann::json changes = nlohmann::json::array(),
                                      const std::string& name = "Spring release, revised") {
        return {{"kind", "update_plan"}, {"release_id", release}, {"expected_version", expected},
                {"name", name},          {"purpose", "Ship the spring work"},
                {"changes", std::move(changes)}};
    }
    // Task id and task version are both set or both null. With `on_task` 2 the comment names task
    // 2 at version 2, the version it was seeded with.
    static nlohmann::json comment(const std::string& release, std::int64_t plan_version,
                                  std::optional<int> on_task = std::nullopt,
                                  const std::string& body = "Looks right") {
        using nlohmann::json;
        return {{"kind", "comment"},
                {"release_id", release},
                {"plan_version", plan_version},
                {"task_id", on_task ? json(task(*on_task)) : json(nullptr)},
                {"task_version", on_task ? json(*on_task) : json(nullptr)},
                {"body", body}};
    }

    // The operation's value form, or {"failure": text}.
    nlohmann::json mutate(const nlohmann::json& request,
                          std::optional<std::string> operation_id = std::nullopt) {
        auto read = torvi::json::read_value<torvi_tasks::releases::ReleaseMutation>(request);
        // "unread" means that the JSON did not parse as a mutation. The coordinator was not
        // called, so neither a request nor a journal row comes from it.
        if (!read) return {{"failure", "unread"}};
        return answer(runtime.block_on(coordinator().mutate_release_with_operation_id(
            std::move(*read), std::move(operation_id))));
    }
    nlohmann::json retry(std::string operation_id) {
        return answer(
            runtime.block_on(coordinator().retry_release_operation(std::move(operation_id))));
    }
    nlohmann::json preview(const nlohmann::json& request) {
        auto read = torvi::json::read_value<torvi_tasks::releases::ReleaseMutation>(request);
        if (!read) return {{"failure", "unread"}};
        return answer(runtime.block_on(coordinator().preview_release(std::move(*read))));
    }
    nlohmann::json query(const nlohmann::json& given) {
        auto read = torvi::json::read_value<torvi_tasks::releases::ReleaseQuery>(given);
        if (!read) return {{"failure", "unread"}};
        return answer(runtime.block_on(coordinator().release_query(std::move(*read))));
    }

    // The bodies of the requests sent to a release route ("releases/commands", ...).
    std::vector<torvi::testing::RecordedRequest> sent(const std::string& relative) {
        std::vector<torvi::testing::RecordedRequest> matching;
        for (torvi::testing::RecordedRequest& request : service.requests())
            if (request.target == workspace.path(relative)) matching.push_back(std::move(request));
        return matching;
    }
    std::size_t commands() { return sent("releases/commands").size(); }

    // The journal's rows as {"operation_id", "state", "receipt", "error"} (receipt parsed),
    // oldest first.
    std::vector<nlohmann::json> journal() {
        // The inner SELECT fixes the order before the rows are aggregated. A null receipt stays
        // null through json(), and a stored one becomes nested JSON instead of quoted text.
        const std::string all = rows(
            "SELECT json_group_array(json_object('operation_id',operation_id,'state',state,"
            "'receipt',json(receipt),'error',error)) FROM (SELECT * FROM release_operations ORDER "
            "BY rowid)");
        // `rows` ends the single aggregated value with ";", which must go before parsing. A failed
        // query yields "<fails>", which is not JSON, so the parse throws.
        return nlohmann::json::parse(all.substr(0, all.size() - 1))
            .get<std::vector<nlohmann::json>>();
    }

    // Success relies on the result's value converting to JSON, so a new operation can use this
    // once its value type has that conversion.
    template <class Result>
    static nlohmann::json answer(const Result& result) {
        if (!result) return {{"failure", result.error().sentence()}};
        return *result;
    }
};

}  // namespace torvi_client::testing
