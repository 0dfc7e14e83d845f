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
    if (!answer) co_return std::unexpected(std::string(answer.error().sentence()));
    co_return std::move(*answer);
}

torvi::platform::Task<ConnectorAnswer> CoordinatorClient::group_context_page(
    std::string group_id, std::string binding_id, std::int64_t generation,
    std::optional<std::string> after_task_id, std::optional<std::int64_t> plan_version) {
    auto call = coordinator_.group_context_page(std::move(group_id), std::move(binding_id),
                                                generation, std::move(after_task_id), plan_version);
    co_return co_await std::move(call);
}

}  // namespace torvi_connectors
