#pragma once
// The workspace client operations that the connector engine calls, behind one
// narrow interface so that the engine's tests can run against a double.
// `CoordinatorClient` forwards each call to a `torvi_client::Coordinator`.
//
// Thread contract: every member may be called from any thread, never while
// the engine's store mutex is held (the coordinator's view comes first). The
// connector calls are tasks that hold no lock across their request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi/platform/watch.h"
#include "torvi_client/attachments/store.h"
#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"
#include "torvi_client/connector/bodies.h"
#include "torvi_client/connector/command_failure.h"
#include "torvi_client/coordinator.h"
#include "torvi_tasks/attachments/image_records.h"
#include "torvi_tasks/groups/bind_group_session.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_connectors {

using ConnectorAnswer = std::expected<nlohmann::json, torvi_client::connector::CommandFailure>;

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

    // The connector calls, each sent under the caller's idempotency key and
    // answering the service's JSON reply or the call's failure. A binding
    // goes to the task (`group` false) or the group named by `destination`;
    // a receipt to the task or group delivery.
    virtual torvi::platform::Task<ConnectorAnswer> register_session(
        std::string key, torvi_client::connector::RegisterSession body) = 0;
    virtual torvi::platform::Task<ConnectorAnswer> bind_session(
        std::string destination, bool group, std::string key,
        torvi_tasks::groups::BindGroupSession body) = 0;
    virtual torvi::platform::Task<ConnectorAnswer> record_delivery_receipt(
        std::string delivery_id, bool group, std::string key,
        torvi_client::connector::DeliveryReceipt body) = 0;

    // A review query through the review client's cache: the value form of
    // its `CachedQueryResult` {"data", "error", "stale"}, or the sentence of
    // its failure.
    virtual torvi::platform::Task<std::expected<nlohmann::json, std::string>> review_query(
        torvi_tasks::reviews::ReviewQuery query) = 0;
    // One page of a group binding's context, after `after_task_id` of
    // `plan_version` when both are given.
    virtual torvi::platform::Task<ConnectorAnswer> group_context_page(
        std::string group_id, std::string binding_id, std::int64_t generation,
        std::optional<std::string> after_task_id, std::optional<std::int64_t> plan_version) = 0;

    // The image functions of the agents' image operations. The synchronous
    // ones take the client's cache lock for short steps; `prepare_image_stage`
    // decodes and `store_prepared_image_stage` writes the cache, so both
    // belong on a blocking worker. Publication, retry and download are tasks.
    virtual std::expected<std::vector<torvi_client::attachments::ImageStage>,
                          torvi_client::ClientError>
    image_stages_with_origin(std::string_view task_id,
                             const torvi_tasks::attachments::ImageOrigin& origin) = 0;
    virtual std::expected<void, torvi_client::ClientError> remove_image_stage_with_origin(
        std::string_view task_id, std::string_view stage_id,
        const torvi_tasks::attachments::ImageOrigin& origin) = 0;
    virtual std::expected<torvi_client::attachments::ImageStage, torvi_client::ClientError>
    store_prepared_image_stage(std::string_view task_id,
                               const torvi_client::attachments::PreparedImageStage& prepared,
                               std::string_view caption,
                               const torvi_tasks::attachments::ImageOrigin& origin) = 0;
    virtual std::expected<std::string, torvi_client::ClientError> stage_image_bytes(
        std::string_view task_id, std::string_view stage_id) = 0;
    // The task's saved publications, each with `operation_id` and `request`.
    virtual std::expected<nlohmann::json, torvi_client::ClientError> image_operations(
        std::string_view task_id) = 0;
    virtual torvi::platform::Task<std::expected<nlohmann::json, torvi_client::ClientError>>
    publish_image_comment(std::string task_id, std::int64_t task_version, std::string body,
                          std::vector<std::string> stage_ids, std::string operation_id,
                          torvi_tasks::attachments::ImageOrigin origin) = 0;
    virtual torvi::platform::Task<std::expected<nlohmann::json, torvi_client::ClientError>>
    retry_image_operation(std::string operation_id) = 0;
    // The normalised PNG of one image of one feedback version.
    virtual torvi::platform::Task<std::expected<std::string, torvi_client::ClientError>>
    feedback_image(std::string task_id, std::string feedback_id, std::int64_t feedback_version,
                   std::string image_id) = 0;
    virtual std::expected<torvi_client::attachments::PreparedImageStage, torvi_client::ClientError>
    prepare_image_stage(std::string_view bytes) = 0;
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
    torvi::platform::Task<ConnectorAnswer> register_session(
        std::string key, torvi_client::connector::RegisterSession body) override;
    torvi::platform::Task<ConnectorAnswer> bind_session(
        std::string destination, bool group, std::string key,
        torvi_tasks::groups::BindGroupSession body) override;
    torvi::platform::Task<ConnectorAnswer> record_delivery_receipt(
        std::string delivery_id, bool group, std::string key,
        torvi_client::connector::DeliveryReceipt body) override;
    torvi::platform::Task<std::expected<nlohmann::json, std::string>> review_query(
        torvi_tasks::reviews::ReviewQuery query) override;
    torvi::platform::Task<ConnectorAnswer> group_context_page(
        std::string group_id, std::string binding_id, std::int64_t generation,
        std::optional<std::string> after_task_id,
        std::optional<std::int64_t> plan_version) override;
    std::expected<std::vector<torvi_client::attachments::ImageStage>, torvi_client::ClientError>
    image_stages_with_origin(std::string_view task_id,
                             const torvi_tasks::attachments::ImageOrigin& origin) override;
    std::expected<void, torvi_client::ClientError> remove_image_stage_with_origin(
        std::string_view task_id, std::string_view stage_id,
        const torvi_tasks::attachments::ImageOrigin& origin) override;
    std::expected<torvi_client::attachments::ImageStage, torvi_client::ClientError>
    store_prepared_image_stage(std::string_view task_id,
                               const torvi_client::attachments::PreparedImageStage& prepared,
                               std::string_view caption,
                               const torvi_tasks::attachments::ImageOrigin& origin) override;
    std::expected<std::string, torvi_client::ClientError> stage_image_bytes(
        std::string_view task_id, std::string_view stage_id) override;
    std::expected<nlohmann::json, torvi_client::ClientError> image_operations(
        std::string_view task_id) override;
    torvi::platform::Task<std::expected<nlohmann::json, torvi_client::ClientError>>
    publish_image_comment(std::string task_id, std::int64_t task_version, std::string body,
                          std::vector<std::string> stage_ids, std::string operation_id,
                          torvi_tasks::attachments::ImageOrigin origin) override;
    torvi::platform::Task<std::expected<nlohmann::json, torvi_client::ClientError>>
    retry_image_operation(std::string operation_id) override;
    torvi::platform::Task<std::expected<std::string, torvi_client::ClientError>> feedback_image(
        std::string task_id, std::string feedback_id, std::int64_t feedback_version,
        std::string image_id) override;
    std::expected<torvi_client::attachments::PreparedImageStage, torvi_client::ClientError>
    prepare_image_stage(std::string_view bytes) override;

  private:
    torvi_client::Coordinator coordinator_;
};

}  // namespace torvi_connectors
