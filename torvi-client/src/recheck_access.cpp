// The re-check of the device credential after the service refused a request.
#include "torvi_client/coordinator.h"
#include "torvi_client/sentences.h"

namespace torvi_client {

std::expected<void, ClientError> Coordinator::import_access() const { return release_access(); }

torvi::platform::Task<std::expected<void, ClientError>> Coordinator::recheck_access() const {
    // The coroutine holds its own handle, so the state outlives a caller's copy.
    const Coordinator self = *this;
    if (auto allowed = self.release_access(); !allowed) co_return allowed;
    auto confirmed = co_await self.authenticate();
    if (!confirmed) {
        // Only a revocation moves the status here; other failures are the caller's to show.
        if (confirmed.error().sentence() == sentences::access_revoked)
            self.network_error(confirmed.error());
        co_return confirmed;
    }
    co_return self.release_access();
}

}  // namespace torvi_client
