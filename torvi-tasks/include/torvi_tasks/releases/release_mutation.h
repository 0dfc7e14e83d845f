// A release change request: import a plan, update a plan, or comment on a
// release. Plain value; validate and canonicalize are pure: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_tasks/releases/plan_change.h"

namespace torvi_tasks::releases {

struct ReleaseMutation {
    struct ImportPlan {
        std::string source_namespace;
        std::string source_key;
        std::string name;
        std::string purpose;
        std::vector<std::string> task_ids;
        bool operator==(const ImportPlan&) const = default;
        static constexpr auto json_fields() {
            return torvi::json::fields(torvi::json::field("source_namespace", &ImportPlan::source_namespace),
                                       torvi::json::field("source_key", &ImportPlan::source_key),
                                       torvi::json::field("name", &ImportPlan::name),
                                       torvi::json::field("purpose", &ImportPlan::purpose),
                                       torvi::json::field("task_ids", &ImportPlan::task_ids));
        }
    };
    struct UpdatePlan {
        std::string release_id;
        std::int64_t expected_version = 0;
        std::string name;
        std::string purpose;
        std::vector<PlanChange> changes;
        bool operator==(const UpdatePlan&) const = default;
        static constexpr auto json_fields() {
            return torvi::json::fields(torvi::json::field("release_id", &UpdatePlan::release_id),
                                       torvi::json::field("expected_version", &UpdatePlan::expected_version),
                                       torvi::json::field("name", &UpdatePlan::name),
                                       torvi::json::field("purpose", &UpdatePlan::purpose),
                                       torvi::json::field("changes", &UpdatePlan::changes));
        }
    };
    struct Comment {
        std::string release_id;
        std::int64_t plan_version = 0;
        std::optional<std::string> task_id;
        std::optional<std::int64_t> task_version;  // present exactly when task_id is
        std::string body;
        bool operator==(const Comment&) const = default;
        static constexpr auto json_fields() {
            return torvi::json::fields(torvi::json::field("release_id", &Comment::release_id),
                                       torvi::json::field("plan_version", &Comment::plan_version),
                                       torvi::json::field("task_id", &Comment::task_id),
                                       torvi::json::field("task_version", &Comment::task_version),
                                       torvi::json::field("body", &Comment::body));
        }
    };

    std::variant<ImportPlan, UpdatePlan, Comment> kind;

    bool operator==(const ReleaseMutation&) const = default;

    static constexpr auto json_fields() {
        return torvi::json::tagged("kind", &ReleaseMutation::kind, "import_plan", "update_plan",
                                   "comment");
    }

    // "release_payload_too_large" first (the text form with its identifiers
    // in canonical text, as it is sent, over 12288 bytes), then the rules of the kind in order: "invalid_release_source",
    // "invalid_release_text", "invalid_release_uuid",
    // "invalid_release_task_count", "invalid_plan_version",
    // "invalid_release_reason", "invalid_release_task_target",
    // "invalid_release_comment".
    std::expected<void, std::string_view> validate() const;

    // Validates, then rewrites every identifier to canonical UUID text; on
    // failure the request is left as it was.
    std::expected<void, std::string_view> canonicalize();
};

}  // namespace torvi_tasks::releases

// Compiled once, in torvi-tasks/src/releases/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseMutation::ImportPlan);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseMutation::UpdatePlan);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseMutation::Comment);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseMutation);
