/*
 * Passes connector calls on to coordinator_ and hands its answers back, mostly unchanged. The
 * calls that return a Task take their strings by value and move them on, because the coroutine may
 * resume after the caller's own strings are gone; the direct calls finish before returning and can
 * take views. Binding and delivery receipts are the places where one method here chooses between a
 * task call and a group call.
 */
#include "torvi_connectors/workspace_client.h"

namespace torvi_connectors {

torvi_client::SharedView CoordinatorClient::view() const {
    return coordinator_.view();
}

torvi::platform::WatchReceiver<torvi_client::SharedView> CoordinatorClient::subscribe() const {
    return coordinator_.subscribe();
}

std::expected<void, torvi_client::ClientError> CoordinatorClient::discard_agent_image_drafts(
    std::string_view task_id, std::string_view binding_id, std::int64_t binding_generation) {
    return coordinator_.discard_agent_image_drafts(task_id, binding_id, binding_generation);
}

}  // namespace torvi_connectors

namespace torvi_connectors {

namespace connector = torvi_client::connector;

torvi::platform::Task<ConnectorAnswer> CoordinatorClient::register_session(
    std::string key, connector::RegisterSession body) {
    auto call = coordinator_.register_session(std::move(key), std::move(body));
    co_return co_await std::move(call);
}

// `destination` is a group id or a task id depending on `group`, and the body comes in the group
// form for both. A group bind passes it on as it is, while a task bind is rebuilt field by field
// below.
torvi::platform::Task<ConnectorAnswer> CoordinatorClient::bind_session(
    std::string destination, bool group, std::string key,
    torvi_tasks::groups::BindGroupSession body) {
    if (group) {
        auto call = coordinator_.bind_group_session(std::move(destination), std::move(key),
                                                    std::move(body));
        co_return co_await std::move(call);
    }
    // A task binding's generation has no sign on the wire.
    if (body.expected_generation < 0)
        co_return std::unexpected(connector::CommandFailure(connector::FailureKind::Rejected));
    connector::BindSession task_body{std::move(body.session_id), std::move(body.worktree_ids),
                                     static_cast<std::uint64_t>(body.expected_generation),
                                     std::move(body.predecessor)};
    auto call =
        coordinator_.bind_session(std::move(destination), std::move(key), std::move(task_body));
    co_return co_await std::move(call);
}

// The receipt body is the same for both kinds; `group` decides only which coordinator call carries
// it, so it has to match the kind of connection the delivery belongs to.
torvi::platform::Task<ConnectorAnswer> CoordinatorClient::record_delivery_receipt(
    std::string delivery_id, bool group, std::string key, connector::DeliveryReceipt body) {
    if (group) {
        auto call = coordinator_.record_group_delivery_receipt(std::move(delivery_id),
                                                               std::move(key), std::move(body));
        co_return co_await std::move(call);
    }
    auto call =
        coordinator_.record_delivery_receipt(std::move(delivery_id), std::move(key), std::move(body));
    co_return co_await std::move(call);
}

torvi::platform::Task<std::expected<nlohmann::json, std::string>> CoordinatorClient::review_query(
    torvi_tasks::reviews::ReviewQuery query) {
    auto call = coordinator_.review_query(std::move(query));
    auto answer = co_await std::move(call);
    // Only the sentence of the failure is passed on, so callers of this method can show it but
    // cannot tell the kinds of failure apart.
    if (!answer) co_return std::unexpected(std::string(answer.error().sentence()));
    co_return std::move(*answer);
}

// Both optional arguments are handed on as given, including when they are empty; no default is
// filled in here.
torvi::platform::Task<ConnectorAnswer> CoordinatorClient::group_context_page(
    std::string group_id, std::string binding_id, std::int64_t generation,
    std::optional<std::string> after_task_id, std::optional<std::int64_t> plan_version) {
    auto call = coordinator_.group_context_page(std::move(group_id), std::move(binding_id),
                                                generation, std::move(after_task_id), plan_version);
    co_return co_await std::move(call);
}

}  // namespace torvi_connectors

namespace torvi_connectors {

namespace client_attachments = torvi_client::attachments;
using torvi_client::ClientError;
using torvi_tasks::attachments::ImageOrigin;

std::expected<std::vector<client_attachments::ImageStage>, ClientError>
CoordinatorClient::image_stages_with_origin(std::string_view task_id, const ImageOrigin& origin) {
    return coordinator_.image_stages_with_origin(task_id, origin);
}

std::expected<void, ClientError> CoordinatorClient::remove_image_stage_with_origin(
    std::string_view task_id, std::string_view stage_id, const ImageOrigin& origin) {
    return coordinator_.remove_image_stage_with_origin(task_id, stage_id, origin);
}

// `prepared` is the type that prepare_image_stage returns, so raw image bytes go through that
// method first. The origin given here is also what the calls that list and remove stages by origin
// take.
std::expected<client_attachments::ImageStage, ClientError>
CoordinatorClient::store_prepared_image_stage(
    std::string_view task_id, const client_attachments::PreparedImageStage& prepared,
    std::string_view caption, const ImageOrigin& origin) {
    return coordinator_.store_prepared_image_stage(task_id, prepared, caption, origin);
}

std::expected<std::string, ClientError> CoordinatorClient::stage_image_bytes(
    std::string_view task_id, std::string_view stage_id) {
    return coordinator_.stage_image_bytes(task_id, stage_id);
}

std::expected<nlohmann::json, ClientError> CoordinatorClient::image_operations(
    std::string_view task_id) {
    return coordinator_.image_operations(task_id);
}

torvi::platform::Task<std::expected<nlohmann::json, ClientError>>
CoordinatorClient::publish_image_comment(std::string task_id, std::int64_t task_version,
                                         std::string body, std::vector<std::string> stage_ids,
                                         std::string operation_id, ImageOrigin origin) {
    // The coordinator takes the origin before the operation id, the reverse of this method's own
    // parameters, so keep the order in mind when changing either list.
    auto call = coordinator_.publish_image_comment(std::move(task_id), task_version,
                                                   std::move(body), std::move(stage_ids),
                                                   std::move(origin), std::move(operation_id));
    co_return co_await std::move(call);
}

// Takes nothing but the operation id: the text, stages and origin given to publish_image_comment
// are not passed again.
torvi::platform::Task<std::expected<nlohmann::json, ClientError>>
CoordinatorClient::retry_image_operation(std::string operation_id) {
    auto call = coordinator_.retry_image_operation(std::move(operation_id));
    co_return co_await std::move(call);
}

torvi::platform::Task<std::expected<std::string, ClientError>> CoordinatorClient::feedback_image(
    std::string task_id, std::string feedback_id, std::int64_t feedback_version,
    std::string image_id) {
    auto call = coordinator_.feedback_image(std::move(task_id), std::move(feedback_id),
                                            feedback_version, std::move(image_id));
    co_return co_await std::move(call);
}

// Does not use coordinator_ at all: the work is done by a free function on the bytes given, and
// nothing is stored until the result is passed to store_prepared_image_stage.
std::expected<client_attachments::PreparedImageStage, ClientError>
CoordinatorClient::prepare_image_stage(std::string_view bytes) {
    return client_attachments::prepare_image_stage(bytes);
}

}  // namespace torvi_connectors
