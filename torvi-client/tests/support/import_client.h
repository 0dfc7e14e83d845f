#pragma once
// A coordinator on the fake workspace with short client deadlines, for the task import tests:
// builders of batches and binding lists, an import's answer or failure, the requests sent to
// the import routes, and the journal and binding tables as stored.
// Call from the test's thread.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/numbered_uuid.h"
#include "support/workspace_client.h"
#include "torvi/json/record.h"
#include "torvi_client/imports/journal.h"
#include "torvi_tasks/import_request.h"

namespace torvi_client::testing {

class ImportClient : public WorkspaceClient {
  public:
    explicit ImportClient(const nlohmann::json& seed = nlohmann::json::object())
        : WorkspaceClient(seed, [](OpenOptions& options) {
              options.http.connect_timeout = std::chrono::milliseconds(2000);
              options.http.total_timeout = std::chrono::milliseconds(3000);
          }) {
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
    }

    // One source task naming these repository keys, its content made from its key.
    static torvi_tasks::ImportTask task(const std::string& key,
                                        std::vector<std::string> repository_keys = {"web"}) {
        return {key,       "Import " + key, "From the tracker: " + key, "open",
                {"bug", "ui"}, std::move(repository_keys)};
    }
    static torvi_tasks::ImportRequest batch(std::vector<torvi_tasks::ImportTask> tasks,
                                            const std::string& space = "tracker") {
        return {space, std::move(tasks)};
    }
    // The repository key bound to the worktree numbered n.
    static imports::ImportRepositoryBinding bind(const std::string& key, int worktree) {
        return {key, numbered_uuid(900 + worktree)};
    }

    // The import's value form, or {"failure": text}.
    nlohmann::json import(const torvi_tasks::ImportRequest& request,
                          const imports::Bindings& bindings) {
        return answer(runtime.block_on(coordinator().import_tasks(request, bindings)));
    }
    nlohmann::json retry(std::string import_id) {
        return answer(runtime.block_on(coordinator().retry_import(std::move(import_id))));
    }
    nlohmann::json preview(const torvi_tasks::ImportRequest& request) {
        return answer(runtime.block_on(coordinator().preview_import(request)));
    }
    nlohmann::json listing() { return answer(coordinator().task_imports()); }

    // The requests sent to a workspace route ("tasks/import", ...).
    std::vector<torvi::testing::RecordedRequest> sent(const std::string& relative) {
        std::vector<torvi::testing::RecordedRequest> matching;
        for (torvi::testing::RecordedRequest& request : service.requests())
            if (request.target == workspace.path(relative)) matching.push_back(std::move(request));
        return matching;
    }
    std::size_t posts() { return sent("tasks/import").size(); }

    // The journal's rows as {"import_id", "state", "receipt", "error"} (receipt parsed), oldest
    // first.
    std::vector<nlohmann::json> journal() {
        return json_rows(
            "SELECT json_group_array(json_object('import_id',import_id,'state',state,'receipt',"
            "json(receipt),'error',error)) FROM (SELECT * FROM task_imports ORDER BY rowid)");
    }
    // The binding rows as {"rowid", "task_id", "source_namespace", "source_key", "bindings"}
    // (bindings parsed), by task id.
    std::vector<nlohmann::json> binding_rows() {
        return json_rows(
            "SELECT json_group_array(json_object('rowid',rowid,'task_id',task_id,"
            "'source_namespace',source_namespace,'source_key',source_key,'bindings',"
            "json(bindings))) FROM (SELECT rowid,* FROM local_task_repositories ORDER BY "
            "task_id)");
    }
    // The view's task row of that id, or null.
    nlohmann::json task_row(const std::string& id) {
        const SharedView view = coordinator().view();
        for (const nlohmann::json& row : view->tasks)
            if (row.value("id", "") == id) return row;
        return nullptr;
    }

    template <class Result>
    static nlohmann::json answer(const Result& result) {
        if (!result) return {{"failure", result.error().sentence()}};
        return *result;
    }

  private:
    std::vector<nlohmann::json> json_rows(const std::string& sql) {
        const std::string all = rows(sql);
        return nlohmann::json::parse(all.substr(0, all.size() - 1))
            .get<std::vector<nlohmann::json>>();
    }
};

}  // namespace torvi_client::testing
