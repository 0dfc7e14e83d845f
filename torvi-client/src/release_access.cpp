#include "torvi_client/coordinator.h"
#include "torvi_client/sentences.h"

namespace torvi_client {

// Fails only while the view's connection is "unauthorized"; each call reads the current view
// afresh.
std::expected<void, ClientError> Coordinator::release_access() const {
    if (view()->connection == "unauthorized")
        return std::unexpected(ClientError(sentences::access_revoked));
    return {};
}

}  // namespace torvi_client
