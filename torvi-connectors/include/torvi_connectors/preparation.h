#pragma once
// What a preparation of an agent connection names, and what it gives back:
// the destination (a task, or a group with an empty task id), the provider,
// the selected worktrees, the conversation's folder, the conversation to
// resume and the connection it explicitly replaces; the new connection's view
// and the path of its credential file. Plain values: any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_connectors/records.h"

namespace torvi_connectors {

struct PreparationInput {
    std::string task_id;  // empty for a group destination
    std::optional<std::string> group_id;
    std::string provider;  // "claude_code" or "codex"
    std::vector<WorktreeContext> worktrees;
    std::optional<std::string> session_folder;
    std::optional<std::string> resume_id;  // the agent's own id of the conversation
    std::optional<std::string> replace_connection_id;

    bool operator==(const PreparationInput&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using P = PreparationInput;
        return json::fields(json::field("task_id", &P::task_id),
                            json::field("group_id", &P::group_id),
                            json::field("provider", &P::provider),
                            json::field("worktrees", &P::worktrees),
                            json::field("session_folder", &P::session_folder),
                            json::field("resume_id", &P::resume_id),
                            json::field("replace_connection_id", &P::replace_connection_id))
            .named("PreparationInput");
    }
};

struct PreparedConnection {
    ConnectionView view;
    std::filesystem::path credential;

    bool operator==(const PreparedConnection&) const = default;
};

}  // namespace torvi_connectors

// Compiled once, in torvi-connectors/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_connectors::PreparationInput);
