#pragma once
// The whole state of one workspace connection as the interface shows it: the
// connection status and identity, the service's rows, the counters and
// feature versions, and the device's own journals. Plain value: a copy shares
// nothing. The coordinator publishes each new view as a shared immutable
// value (`SharedView`) so that every reader sees one consistent state.
//
// Text form: the 27 keys in declaration order, compact, null for absent
// values; server rows are written with their members in name order. The
// reader skips undeclared keys, gives left-out keys their defaults, and fails
// on a repeated key, a wrong type or a missing required key (`connection`,
// `cursor`, `tasks`, `sessions`, `bindings`, `feedback`, `deliveries`,
// `pending`).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_client/imports/import_repository_binding.h"
#include "torvi_client/server_row_list.h"
#include "torvi_tasks/lifecycle/task_create.h"

namespace torvi_client {

// Task id to the local worktree bindings of that imported task.
using LocalTaskWorktrees = std::map<std::string, std::vector<imports::ImportRepositoryBinding>>;

// One queued comment of the outbox.
struct PendingComment {
    std::string id;
    std::string task_id;
    std::string body;
    std::string state;  // "pending" or "failed"
    std::optional<std::string> error;

    bool operator==(const PendingComment&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("id", &PendingComment::id),
                            json::field("task_id", &PendingComment::task_id),
                            json::field("body", &PendingComment::body),
                            json::field("state", &PendingComment::state),
                            json::field("error", &PendingComment::error))
            .ignoring_unknown();
    }
};

// The receipt of a confirmed comment.
struct FeedbackReceipt {
    std::string operation_id;
    std::string task_id;
    std::string feedback_id;

    bool operator==(const FeedbackReceipt&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("operation_id", &FeedbackReceipt::operation_id),
                            json::field("task_id", &FeedbackReceipt::task_id),
                            json::field("feedback_id", &FeedbackReceipt::feedback_id))
            .ignoring_unknown();
    }
};

// The saved task creation request awaiting confirmation.
struct PendingTaskCreation {
    std::string title;
    std::string description;
    std::string assignee_user_id;
    std::optional<torvi_tasks::lifecycle::TaskCreateGroup> group;

    bool operator==(const PendingTaskCreation&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using json::defaulted_field;
        using P = PendingTaskCreation;
        return json::fields(json::field("title", &P::title),
                            defaulted_field("description", &P::description),
                            defaulted_field("assignee_user_id", &P::assignee_user_id),
                            json::field("group", &P::group))
            .ignoring_unknown();
    }
};

struct ClientView {
    std::string connection = "disconnected";
    std::optional<std::string> server_url;
    std::optional<std::string> workspace_id;
    std::optional<std::string> user_id;
    std::optional<std::string> device_id;
    std::optional<std::string> role;
    std::optional<std::string> workspace_name;
    std::int64_t cursor = 0;
    std::int64_t release_revision = 0;
    std::uint32_t task_lifecycle_version = 0;
    std::uint32_t task_planning_version = 0;
    std::uint32_t review_decision_version = 0;
    std::int64_t review_revision = 0;
    std::uint32_t group_connection_version = 0;
    ServerRows group_bindings;
    ServerRows group_feedback;
    ServerRows group_deliveries;
    std::optional<std::string> error;
    ServerRows tasks;
    ServerRows sessions;
    ServerRows bindings;
    ServerRows feedback;
    ServerRows deliveries;
    std::vector<PendingComment> pending;
    std::vector<FeedbackReceipt> feedback_receipts;
    std::optional<PendingTaskCreation> pending_task_creation;
    LocalTaskWorktrees local_task_worktrees;

    bool operator==(const ClientView&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using json::defaulted_field;
        using V = ClientView;
        return json::fields(
                   json::field("connection", &V::connection),
                   json::field("server_url", &V::server_url),
                   json::field("workspace_id", &V::workspace_id),
                   json::field("user_id", &V::user_id), json::field("device_id", &V::device_id),
                   json::field("role", &V::role), json::field("workspace_name", &V::workspace_name),
                   json::field("cursor", &V::cursor),
                   defaulted_field("release_revision", &V::release_revision),
                   defaulted_field("task_lifecycle_version", &V::task_lifecycle_version),
                   defaulted_field("task_planning_version", &V::task_planning_version),
                   defaulted_field("review_decision_version", &V::review_decision_version),
                   defaulted_field("review_revision", &V::review_revision),
                   defaulted_field("group_connection_version", &V::group_connection_version),
                   defaulted_field("group_bindings", &V::group_bindings),
                   defaulted_field("group_feedback", &V::group_feedback),
                   defaulted_field("group_deliveries", &V::group_deliveries),
                   json::field("error", &V::error), json::field("tasks", &V::tasks),
                   json::field("sessions", &V::sessions), json::field("bindings", &V::bindings),
                   json::field("feedback", &V::feedback),
                   json::field("deliveries", &V::deliveries), json::field("pending", &V::pending),
                   defaulted_field("feedback_receipts", &V::feedback_receipts),
                   json::field("pending_task_creation", &V::pending_task_creation),
                   defaulted_field("local_task_worktrees", &V::local_task_worktrees))
            .ignoring_unknown();
    }
};

// A published view: shared, never changed after publication.
using SharedView = std::shared_ptr<const ClientView>;

// The text form.
std::string view_text(const ClientView& view);

// Reads the text form.
torvi::json::Read<ClientView> read_view(std::string_view text);

}  // namespace torvi_client

namespace torvi::json {

// The worktree bindings by task id: one object, keys in ascending order.
template <>
struct Codec<torvi_client::LocalTaskWorktrees> {
    using Bindings = std::vector<torvi_client::imports::ImportRepositoryBinding>;

    static Status read(const Value& value, torvi_client::LocalTaskWorktrees& out) {
        const Value::Object* object = value.object();
        if (object == nullptr) return detail::wrong_type(value, "an object");
        out.clear();
        for (const Member& member : *object) {
            Bindings bindings;
            if (auto status = Codec<Bindings>::read(member.value, bindings); !status) {
                status.error().inside(member.key);
                return status;
            }
            if (!out.emplace(member.key, std::move(bindings)).second)
                return fail(ReadFailure::duplicate_field, quoted_key(member.key));
        }
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const torvi_client::LocalTaskWorktrees& worktrees) {
        sink.append('{');
        bool first = true;
        for (const auto& [task_id, bindings] : worktrees) {
            if (!first) sink.append(',');
            first = false;
            write_string(sink, task_id);
            sink.append(':');
            Codec<Bindings>::write(sink, bindings);
        }
        sink.append('}');
    }
    static nlohmann::json value(const torvi_client::LocalTaskWorktrees& worktrees) {
        auto object = nlohmann::json::object();
        for (const auto& [task_id, bindings] : worktrees) object[task_id] = Codec<Bindings>::value(bindings);
        return object;
    }
};

}  // namespace torvi::json

// Compiled once, in torvi-client/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::PendingComment);
TORVI_JSON_EXTERN_RECORD(torvi_client::FeedbackReceipt);
TORVI_JSON_EXTERN_RECORD(torvi_client::PendingTaskCreation);
TORVI_JSON_EXTERN_RECORD(torvi_client::ClientView);
