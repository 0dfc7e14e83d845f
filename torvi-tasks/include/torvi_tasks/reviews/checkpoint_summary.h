// Records the workspace service returns about checkpoints and the system
// only reads, from an already parsed reply (json::read_value): the summary
// of one published checkpoint and one line of the excerpt shown around a
// feedback anchor. Texts are held as given; the review client judges them.
// Plain values: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/diff_hunk.h"

namespace torvi_tasks::reviews {

struct CheckpointSummary {
    std::string id;
    std::string workspace_id;
    std::string task_id;
    std::string repository_id;
    std::string repository_key;
    std::string repository_name;
    std::string base_revision;
    std::string head_revision;
    std::optional<std::string> previous_id;
    std::string content_hash;
    std::int64_t created_sequence = 0;
    std::string created_at;  // as the service wrote it
    std::string publisher_user_id;
    std::string publisher_device_id;
    std::uint64_t file_count = 0;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;

    bool operator==(const CheckpointSummary&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using S = CheckpointSummary;
        return json::fields(
                   json::field("id", &S::id), json::field("workspace_id", &S::workspace_id),
                   json::field("task_id", &S::task_id),
                   json::field("repository_id", &S::repository_id),
                   json::field("repository_key", &S::repository_key),
                   json::field("repository_name", &S::repository_name),
                   json::field("base_revision", &S::base_revision),
                   json::field("head_revision", &S::head_revision),
                   json::field("previous_id", &S::previous_id),
                   json::field("content_hash", &S::content_hash),
                   json::field("created_sequence", &S::created_sequence),
                   json::field("created_at", &S::created_at),
                   json::field("publisher_user_id", &S::publisher_user_id),
                   json::field("publisher_device_id", &S::publisher_device_id),
                   json::field("file_count", &S::file_count),
                   json::field("additions", &S::additions), json::field("deletions", &S::deletions))
            .named("CheckpointSummary");
    }
};

struct ContextLine {
    std::optional<std::uint32_t> old_line;  // none when the line has no place on that side
    std::optional<std::uint32_t> new_line;
    DiffLineKind kind = DiffLineKind::context;
    std::string text;

    bool operator==(const ContextLine&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("old_line", &ContextLine::old_line),
                            json::field("new_line", &ContextLine::new_line),
                            json::field("kind", &ContextLine::kind),
                            json::field("text", &ContextLine::text))
            .named("ContextLine");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::CheckpointSummary);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ContextLine);
