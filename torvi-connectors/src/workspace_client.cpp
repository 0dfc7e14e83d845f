#include "torvi_connectors/workspace_client.h"

#include "torvi_client/sentences.h"

namespace torvi_connectors {

torvi_client::SharedView CoordinatorClient::view() const {
    return coordinator_.view();
}

torvi::platform::WatchReceiver<torvi_client::SharedView> CoordinatorClient::subscribe() const {
    return coordinator_.subscribe();
}

std::expected<void, torvi_client::ClientError> CoordinatorClient::discard_agent_image_drafts(
    std::string_view, std::string_view, std::int64_t) {
    // The coordinator has no local image store yet, so there is nothing it
    // could delete; refusing keeps the record unmarked until it can.
    return std::unexpected(torvi_client::ClientError(torvi_client::sentences::cache_failed));
}

}  // namespace torvi_connectors
