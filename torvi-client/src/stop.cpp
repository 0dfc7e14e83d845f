#include <memory>
#include <optional>
#include <utility>

#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"

namespace torvi_client {

torvi::platform::Task<void> Coordinator::stop() const {
    // The frame keeps the state alive even if every handle is dropped meanwhile.
    std::shared_ptr<Inner> inner = inner_;
    inner->stop.send(true);
    std::optional<torvi::platform::TaskHandle> worker;
    {
        auto slot = inner->worker.lock();
        worker = std::exchange(*slot, std::nullopt);
    }
    // Whatever the worker's end, it is over; no later status of it can follow ours.
    if (worker) (void)co_await worker->join();

    // Revoked access stays visible until the connection is replaced: `status` keeps it.
    Coordinator(inner).status("offline", std::nullopt);
}

}  // namespace torvi_client
