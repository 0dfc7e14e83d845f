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
