#pragma once
// The workspace client operations that the connector engine calls, behind one
// narrow interface so that the engine's tests can run against a double.
// `CoordinatorClient` forwards each call to a `torvi_client::Coordinator`.
//
// Thread contract: every member may be called from any thread, never while
// the engine's store mutex is held (the coordinator's view comes first).

#include <cstdint>
#include <expected>
#include <string_view>

#include "torvi/platform/watch.h"
#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"
#include "torvi_client/coordinator.h"

namespace torvi_connectors {

class WorkspaceClient {
  public:
    virtual ~WorkspaceClient() = default;

    // The coordinator's current view: one consistent, immutable value.
    virtual torvi_client::SharedView view() const = 0;

    // A receiver of later views; the current one counts as seen.
    virtual torvi::platform::WatchReceiver<torvi_client::SharedView> subscribe() const = 0;

    // Deletes every staged image of the task whose origin is the agent origin
    // of that binding. Blocking.
    virtual std::expected<void, torvi_client::ClientError> discard_agent_image_drafts(
        std::string_view task_id, std::string_view binding_id, std::int64_t binding_generation) = 0;
};

class CoordinatorClient final : public WorkspaceClient {
  public:
    explicit CoordinatorClient(torvi_client::Coordinator coordinator)
        : coordinator_(std::move(coordinator)) {}

    torvi_client::SharedView view() const override;
    torvi::platform::WatchReceiver<torvi_client::SharedView> subscribe() const override;
    std::expected<void, torvi_client::ClientError> discard_agent_image_drafts(
        std::string_view task_id, std::string_view binding_id,
        std::int64_t binding_generation) override;

  private:
    torvi_client::Coordinator coordinator_;
};

}  // namespace torvi_connectors
