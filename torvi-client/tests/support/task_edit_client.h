#pragma once
// A coordinator on the fake workspace seeded with one task at version 3 (its identity in
// `task_id`), short client deadlines, and the readings the task edit and task query tests
// make: an edit's answer or failure text, the requests sent to one route, the journal's rows.
// Call from the test's thread.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/numbered_uuid.h"
#include "support/workspace_client.h"
#include "torvi_tasks/lifecycle/task_edit.h"

namespace torvi_client::testing {

inline nlohmann::json task_edit_seed(int lifecycle_version, const std::string& task_id) {
    using nlohmann::json;
    return {{"workspace", {{"task_lifecycle_version", lifecycle_version}}},
            {"tasks",
             json::array({{{"id", task_id},
                           {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                           {"version", 3},
                           {"title", "Draft the plan"},
                           {"description", "Old words"},
                           {"acceptance_criteria", ""},
                           {"assignee_user_id", torvi::testing::FakeWorkspace::kUserId},
                           {"status", "todo"},
                           {"blocked_reason", nullptr}}})}};
}

class TaskEditClient : public WorkspaceClient {
  public:
    explicit TaskEditClient(int lifecycle_version = 1,
                            nlohmann::json extra = nlohmann::json::object())
        : WorkspaceClient(merged(lifecycle_version, std::move(extra)), [](OpenOptions& options) {
              options.http.connect_timeout = std::chrono::milliseconds(2000);
              options.http.total_timeout = std::chrono::milliseconds(3000);
          }) {
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
    }

    static inline const std::string task_id = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";

    // An edit of the seeded task based on `version`.
    torvi_tasks::lifecycle::TaskEdit edit(std::string title, std::int64_t version = 3) const {
        torvi_tasks::lifecycle::TaskEdit request;
        request.expected_version = version;
        request.title = std::move(title);
        request.description = "New words";
        request.acceptance_criteria = "It reads well";
        request.assignee_user_id = workspace.user_id();
        request.status = torvi_tasks::lifecycle::TaskStatus::in_progress;
        return request;
    }

    // The saved edit's value form, or {"failure": text}.
    nlohmann::json update(const torvi_tasks::lifecycle::TaskEdit& request,
                          std::optional<std::string> operation_id = std::nullopt,
                          std::string task = task_id) {
        return answer(runtime.block_on(
            coordinator().update_task(std::move(task), request, std::move(operation_id))));
    }
    nlohmann::json retry(std::string operation_id) {
        return answer(runtime.block_on(coordinator().retry_task_edit(std::move(operation_id))));
    }

    // The requests of `method` whose path (from the workspace path on) is `relative`, or
    // starts with it when `relative` ends in "/".
    std::vector<torvi::testing::RecordedRequest> sent(const std::string& method,
                                                      const std::string& relative) {
        const std::string path = workspace.path(relative);
        std::vector<torvi::testing::RecordedRequest> matching;
        for (torvi::testing::RecordedRequest& request : service.requests()) {
            const std::string target = request.target.substr(0, request.target.find('?'));
            const bool fits = relative.ends_with("/") ? target.starts_with(path) : target == path;
            if (request.method == method && fits) matching.push_back(std::move(request));
        }
        return matching;
    }

    // The journal's stored values, oldest first.
    std::vector<nlohmann::json> journal() {
        const std::string all = rows(
            "SELECT json_group_array(json(value)) FROM (SELECT value FROM task_edit_operations "
            "ORDER BY rowid)");
        return nlohmann::json::parse(all.substr(0, all.size() - 1)).get<std::vector<nlohmann::json>>();
    }

  private:
    static nlohmann::json merged(int lifecycle_version, nlohmann::json extra) {
        nlohmann::json seed = task_edit_seed(lifecycle_version, task_id);
        for (auto& [name, value] : extra.items()) seed[name] = value;
        return seed;
    }
    template <class Result>
    static nlohmann::json answer(const Result& result) {
        if (!result) return {{"failure", result.error().sentence()}};
        return *result;
    }
};

}  // namespace torvi_client::testing
