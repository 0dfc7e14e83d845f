/*
 * Makes JSON rows and gathers them, with connection settings, into one view for tests. The
 * functions in `rows` are free of state: each returns a finished object stamped with
 * `kWorkspaceId`, the same constant the builder starts from, so rows and view agree by default.
 * The builder's methods then change `view_` in place and return the builder, which lets calls be
 * chained. Setters for single values replace what was there, while row methods append, so a
 * repeated call adds a second row and call order becomes row order. Rows are stored as given, with
 * no check of ids or of references between them.
 */
#include "torvi/testing/view_builder.h"

#include <utility>

namespace torvi::testing {

namespace rows {

json task(const std::string& id, const std::optional<std::string>& assignee, std::int64_t version) {
    json row = {{"id", id}, {"version", version}, {"workspace_id", kWorkspaceId}};
    // An absent assignee becomes an explicit null, so the key is present in every task row. Both
    // branches are wrapped in `json` because the conditional operator needs a common type.
    row["assignee_user_id"] = assignee ? json(*assignee) : json(nullptr);
    return row;
}

json session(const std::string& id, const std::string& device_id, const std::string& provider,
             const std::vector<std::string>& worktree_ids) {
    // A braced list of string-keyed pairs becomes a JSON object, and the vector becomes an array,
    // so no worktrees gives `[]` and not null.
    return {{"id", id},
            {"device_id", device_id},
            {"provider", provider},
            {"worktree_ids", worktree_ids},
            {"workspace_id", kWorkspaceId}};
}

json binding(const std::string& id, const std::string& task_id, const std::string& session_id,
             std::int64_t generation, const std::vector<std::string>& worktree_ids, bool active) {
    return {{"id", id},
            {"task_id", task_id},
            {"session_id", session_id},
            {"generation", generation},
            {"active", active},
            {"worktree_ids", worktree_ids},
            {"workspace_id", kWorkspaceId}};
}

json group_binding(const std::string& id, const std::string& group_id,
                   const std::string& session_id, std::int64_t generation,
                   const std::vector<std::string>& worktree_ids,
                   const std::optional<std::string>& owner_user_id, bool active) {
    json row = {{"id", id},
                {"group_id", group_id},
                {"session_id", session_id},
                {"generation", generation},
                {"active", active},
                {"worktree_ids", worktree_ids},
                {"workspace_id", kWorkspaceId}};
    // As with a task's assignee, no owner is written as null and the key is kept.
    row["owner_user_id"] = owner_user_id ? json(*owner_user_id) : json(nullptr);
    return row;
}

// The row does not say whether `binding_id` belongs to a task or a group binding; that is settled
// by passing it to `ViewBuilder::delivery` or `ViewBuilder::group_delivery`.
json delivery(const std::string& id, const std::string& session_id, const std::string& binding_id,
              std::int64_t binding_generation, const std::string& device_id,
              const std::string& state, const std::string& feedback_id,
              std::int64_t feedback_version) {
    return {{"id", id},
            {"session_id", session_id},
            {"binding_id", binding_id},
            {"binding_generation", binding_generation},
            {"device_id", device_id},
            {"state", state},
            {"feedback_id", feedback_id},
            {"feedback_version", feedback_version},
            {"workspace_id", kWorkspaceId}};
}

// `group` picks the key that holds `destination`, so a row has exactly one of the two: destination
// "g7" with `group` true gives "group_id": "g7" and no "task_id". The flag does not choose the
// list; the caller must still pass the row to `group_feedback` or `feedback` to match.
json feedback(const std::string& id, const std::string& destination, std::int64_t version,
              bool group) {
    return {{"id", id},
            {group ? "group_id" : "task_id", destination},
            {"version", version},
            {"body", "Please look at the retry path."},
            {"attachments", json::array()},
            {"workspace_id", kWorkspaceId}};
}

}  // namespace rows

ViewBuilder::ViewBuilder() {
    view_.connection = "online";
    view_.server_url = kServerUrl;
    view_.workspace_id = kWorkspaceId;
    view_.user_id = kUserId;
    view_.device_id = kDeviceId;
    view_.group_connection_version = 1;
}

ViewBuilder& ViewBuilder::connection(std::string status) {
    view_.connection = std::move(status);
    return *this;
}
ViewBuilder& ViewBuilder::server_url(std::optional<std::string> value) {
    view_.server_url = std::move(value);
    return *this;
}
// Changes the view only. Rows from `rows` keep `kWorkspaceId`, so a different value here makes
// them rows of another workspace.
ViewBuilder& ViewBuilder::workspace_id(std::optional<std::string> value) {
    view_.workspace_id = std::move(value);
    return *this;
}
ViewBuilder& ViewBuilder::user_id(std::optional<std::string> value) {
    view_.user_id = std::move(value);
    return *this;
}
ViewBuilder& ViewBuilder::device_id(std::optional<std::string> value) {
    view_.device_id = std::move(value);
    return *this;
}
ViewBuilder& ViewBuilder::group_connection_version(std::uint32_t version) {
    view_.group_connection_version = version;
    return *this;
}

ViewBuilder& ViewBuilder::task(nlohmann::json row) {
    view_.tasks.push_back(std::move(row));
    return *this;
}
ViewBuilder& ViewBuilder::session(nlohmann::json row) {
    view_.sessions.push_back(std::move(row));
    return *this;
}
ViewBuilder& ViewBuilder::binding(nlohmann::json row) {
    view_.bindings.push_back(std::move(row));
    return *this;
}
ViewBuilder& ViewBuilder::group_binding(nlohmann::json row) {
    view_.group_bindings.push_back(std::move(row));
    return *this;
}
ViewBuilder& ViewBuilder::delivery(nlohmann::json row) {
    view_.deliveries.push_back(std::move(row));
    return *this;
}
ViewBuilder& ViewBuilder::group_delivery(nlohmann::json row) {
    view_.group_deliveries.push_back(std::move(row));
    return *this;
}
ViewBuilder& ViewBuilder::feedback(nlohmann::json row) {
    view_.feedback.push_back(std::move(row));
    return *this;
}
ViewBuilder& ViewBuilder::group_feedback(nlohmann::json row) {
    view_.group_feedback.push_back(std::move(row));
    return *this;
}

}  // namespace torvi::testing
