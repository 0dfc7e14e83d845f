#pragma once
// The task imports of the workspace model: each (namespace, source key) names one workspace
// task, made by the first import of it with the content it came with. Internal to the fake
// service; every member runs under the model's mutex.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

struct FakeImports {
    struct Imported {
        std::string task_id;
        // "title", "description", "source_status", "labels", "repository_keys" as first sent.
        nlohmann::json content;
    };
    // By namespace and source key.
    std::map<std::pair<std::string, std::string>, Imported> imported;

    // What the routes read and change of the model.
    struct Context {
        std::size_t task_count;
        // Logs a "task.created" event with its row.
        std::function<void(nlohmann::json data)> create_task;
    };

    // POST tasks/import, the key already checked by the idempotency store: 201 with
    // {"source_namespace", "items": [{"source_key", "task_id", "action"}]}.
    Reply import(const Context& context, const RecordedRequest& request);
    // POST tasks/import-preview: 200 {"source_namespace", "ready", "items": [{"source_key",
    // "action", "task_id"?}]}, nothing applied.
    Reply preview(const RecordedRequest& request) const;
};

}  // namespace torvi::testing
