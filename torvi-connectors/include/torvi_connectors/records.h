#pragma once
// The stored agent connection and its parts: `Record` (one row of the
// connector store), `ConnectionView` (the connection as the interface and the
// bridge see it), `Attempt` (one offer of a feedback delivery to the agent)
// and `WorktreeContext` (one selected worktree). Plain values: any thread.
//
// Text form: compact, keys in declaration order, absent optionals as null.
// Reading takes an object or the array form, skips undeclared keys, refuses a
// repeated key; an absent `image_drafts_discarded` and absent attempt flags
// read as false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_tasks/groups/bind_group_session.h"

namespace torvi_connectors {

// The eight connection states: four live ones, recomputed at every
// evaluation, and four final ones, which never change again.
namespace states {
inline constexpr std::string_view awaiting_session = "awaiting_session";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view linked = "linked";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view stale = "stale";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view expired = "expired";
inline constexpr std::string_view revoked = "revoked";
}  // namespace states

struct WorktreeContext {
    std::string worktree_id;
    std::string path;  // canonical

    bool operator==(const WorktreeContext&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("worktree_id", &WorktreeContext::worktree_id),
                            json::field("path", &WorktreeContext::path))
            .ignoring_unknown()
            .named("WorktreeContext");
    }
};

struct ConnectionView {
    std::string id;
    std::string task_id;  // empty for a group connection
    std::optional<std::string> group_id;
    std::optional<std::string> binding_id;
    std::string provider;  // "claude_code" or "codex"
    std::vector<std::string> worktree_ids;
    std::string state;
    std::optional<std::string> error;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> binding_generation;
    std::uint64_t pending_receipts = 0;
    std::optional<std::string> provider_session_id;
    std::optional<std::string> session_cwd;

    bool operator==(const ConnectionView&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using V = ConnectionView;
        return json::fields(
                   json::field("id", &V::id), json::field("task_id", &V::task_id),
                   json::field("group_id", &V::group_id), json::field("binding_id", &V::binding_id),
                   json::field("provider", &V::provider),
                   json::field("worktree_ids", &V::worktree_ids), json::field("state", &V::state),
                   json::field("error", &V::error), json::field("session_id", &V::session_id),
                   json::field("binding_generation", &V::binding_generation),
                   json::field("pending_receipts", &V::pending_receipts),
                   json::field("provider_session_id", &V::provider_session_id),
                   json::field("session_cwd", &V::session_cwd))
            .ignoring_unknown()
            .named("ConnectionView");
    }
};

struct Attempt {
    std::string id;
    nlohmann::json delivery;  // the delivery row as it was when offered
    nlohmann::json feedback;  // the feedback row offered
    std::uint64_t leased_until = 0;
    bool provided = false;
    bool acknowledged = false;
    bool provided_synced = false;
    bool acknowledged_synced = false;
    bool terminal = false;

    bool operator==(const Attempt&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using json::defaulted_field;
        using A = Attempt;
        return json::fields(json::field("id", &A::id), json::field("delivery", &A::delivery),
                            json::field("feedback", &A::feedback),
                            json::field("leased_until", &A::leased_until),
                            defaulted_field("provided", &A::provided),
                            defaulted_field("acknowledged", &A::acknowledged),
                            defaulted_field("provided_synced", &A::provided_synced),
                            defaulted_field("acknowledged_synced", &A::acknowledged_synced),
                            defaulted_field("terminal", &A::terminal))
            .ignoring_unknown()
            .named("Attempt");
    }
};

struct Record {
    ConnectionView view;
    std::string capability;  // the bridge capability, 64 lower-case hex digits
    std::vector<WorktreeContext> worktrees;
    std::optional<std::string> provider_session;
    std::int64_t expected_generation = 0;
    std::optional<std::string> binding_id;
    std::uint64_t created = 0;  // seconds since the Unix epoch
    std::uint64_t expires = 0;
    std::vector<Attempt> attempts;  // oldest first
    bool image_drafts_discarded = false;
    std::optional<torvi_tasks::groups::BindingPredecessor> predecessor;
    std::optional<std::string> replaces;

    bool operator==(const Record&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using R = Record;
        return json::fields(
                   json::field("view", &R::view), json::field("capability", &R::capability),
                   json::field("worktrees", &R::worktrees),
                   json::field("provider_session", &R::provider_session),
                   json::field("expected_generation", &R::expected_generation),
                   json::field("binding_id", &R::binding_id), json::field("created", &R::created),
                   json::field("expires", &R::expires), json::field("attempts", &R::attempts),
                   json::defaulted_field("image_drafts_discarded", &R::image_drafts_discarded),
                   json::field("predecessor", &R::predecessor),
                   json::field("replaces", &R::replaces))
            .ignoring_unknown()
            .named("ConnectorRecord");
    }
};

// A group connection names its group; every other one is a task connection.
inline bool is_group(const ConnectionView& view) {
    return view.group_id.has_value();
}

}  // namespace torvi_connectors

// Compiled once, in torvi-connectors/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_connectors::WorktreeContext);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::ConnectionView);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::Attempt);
TORVI_JSON_EXTERN_RECORD(torvi_connectors::Record);
