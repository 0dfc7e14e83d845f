// A task import batch: up to ten tasks from one outside source. Plain values;
// validate is pure: any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/json/record.h"

namespace torvi_tasks {

struct ImportTask {
    std::string source_key;
    std::string title;
    std::string description;
    std::optional<std::string> source_status;
    std::vector<std::string> labels;
    std::vector<std::string> repository_keys;

    bool operator==(const ImportTask&) const = default;

    // A missing "description" reads as empty text and a missing "labels" as
    // an empty list; null is accepted only for "source_status".
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("source_key", &ImportTask::source_key),
                            json::field("title", &ImportTask::title),
                            json::defaulted_field("description", &ImportTask::description),
                            json::field("source_status", &ImportTask::source_status),
                            json::defaulted_field("labels", &ImportTask::labels),
                            json::field("repository_keys", &ImportTask::repository_keys));
    }
};

struct ImportRequest {
    std::string source_namespace;
    std::vector<ImportTask> tasks;

    bool operator==(const ImportRequest&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("source_namespace", &ImportRequest::source_namespace),
                            json::field("tasks", &ImportRequest::tasks));
    }

    // The first broken rule: "invalid_source_namespace",
    // "invalid_import_task_count", then each task in order
    // ("invalid_source_key", "duplicate_source_key", "invalid_task_title",
    // "invalid_task_description", "invalid_source_status",
    // "invalid_task_labels", "invalid_repository_keys"), and last
    // "import_payload_too_large" when the text form exceeds 12288 bytes.
    std::expected<void, std::string_view> validate() const;
};

}  // namespace torvi_tasks

// Compiled once, in torvi-tasks/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::ImportTask);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::ImportRequest);
