#pragma once
// Client views for the connector engine's tests: the identity and status, and
// the service's rows (tasks, sessions, bindings, group bindings, deliveries,
// feedback) as JSON objects like the service sends them. The row helpers
// give a typical row that a test may change member by member before adding
// it. Plain values: one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi_client/client_view.h"

namespace torvi::testing {

inline constexpr const char* kServerUrl = "https://workspace.test";
inline constexpr const char* kWorkspaceId = "6f1c2a4e-0b7d-4c1e-9a3f-2d5e8b7c6a10";
inline constexpr const char* kUserId = "0e7d1b52-3c4a-4f6e-8b9d-1a2c3e4f5a60";
inline constexpr const char* kDeviceId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c50";

namespace rows {

using nlohmann::json;

json task(const std::string& id, const std::optional<std::string>& assignee,
          std::int64_t version = 1);
json session(const std::string& id, const std::string& device_id, const std::string& provider,
             const std::vector<std::string>& worktree_ids);
json binding(const std::string& id, const std::string& task_id, const std::string& session_id,
             std::int64_t generation, const std::vector<std::string>& worktree_ids,
             bool active = true);
json group_binding(const std::string& id, const std::string& group_id,
                   const std::string& session_id, std::int64_t generation,
                   const std::vector<std::string>& worktree_ids,
                   const std::optional<std::string>& owner_user_id, bool active = true);
json delivery(const std::string& id, const std::string& session_id, const std::string& binding_id,
              std::int64_t binding_generation, const std::string& device_id,
              const std::string& state, const std::string& feedback_id,
              std::int64_t feedback_version);
// A task feedback row ("task_id") or, with `group`, a group one ("group_id").
json feedback(const std::string& id, const std::string& destination, std::int64_t version,
              bool group = false);

}  // namespace rows

class ViewBuilder {
  public:
    // Online, with the whole identity of kServerUrl, kWorkspaceId, kUserId
    // and kDeviceId.
    ViewBuilder();

    ViewBuilder& connection(std::string status);
    ViewBuilder& server_url(std::optional<std::string> value);
    ViewBuilder& workspace_id(std::optional<std::string> value);
    ViewBuilder& user_id(std::optional<std::string> value);
    ViewBuilder& device_id(std::optional<std::string> value);
    ViewBuilder& group_connection_version(std::uint32_t version);

    ViewBuilder& task(nlohmann::json row);
    ViewBuilder& session(nlohmann::json row);
    ViewBuilder& binding(nlohmann::json row);
    ViewBuilder& group_binding(nlohmann::json row);
    ViewBuilder& delivery(nlohmann::json row);
    ViewBuilder& group_delivery(nlohmann::json row);
    ViewBuilder& feedback(nlohmann::json row);
    ViewBuilder& group_feedback(nlohmann::json row);

    const torvi_client::ClientView& build() const { return view_; }

  private:
    torvi_client::ClientView view_;
};

}  // namespace torvi::testing
