// A task query: the workspace's member list, or one revision of one task.
// Plain value; validate and canonicalize are pure: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "torvi/json/record.h"

namespace torvi_tasks::lifecycle {

struct TaskQuery {
    // Reading a members query ignores every key besides "kind".
    struct Members {
        bool operator==(const Members&) const = default;
        static constexpr auto json_fields() { return torvi::json::fields().ignoring_unknown(); }
    };
    struct Revision {
        std::string task_id;
        std::int64_t version = 0;
        bool operator==(const Revision&) const = default;
        static constexpr auto json_fields() {
            return torvi::json::fields(torvi::json::field("task_id", &Revision::task_id),
                                       torvi::json::field("version", &Revision::version));
        }
    };

    std::variant<Members, Revision> kind;

    bool operator==(const TaskQuery&) const = default;

    static constexpr auto json_fields() {
        return torvi::json::tagged("kind", &TaskQuery::kind, "members", "revision");
    }

    // A members query passes; a revision query needs UUID text and a version
    // of at least 1, else "invalid_task_revision".
    std::expected<void, std::string_view> validate() const;

    // Validates, then writes the task identifier as canonical UUID text, so
    // that one query has one text wherever it is used later (service path,
    // cache key, reply comparison). On failure the query is left as it was.
    std::expected<void, std::string_view> canonicalize();
};

}  // namespace torvi_tasks::lifecycle

// Compiled once, in torvi-tasks/src/lifecycle/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::lifecycle::TaskQuery::Members);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::lifecycle::TaskQuery::Revision);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::lifecycle::TaskQuery);
