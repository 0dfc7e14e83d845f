#pragma once
// The shared state of one connector engine, reached through any copy of its
// handle, member by member:
//
// - connector_directory: the private directory given at opening; holds
//   "connections.sqlite", the credential files, "images" and launch files.
// - socket_directory: "/tmp/torvi-XXXXXX", mode 0700, holding the bridge
//   socket; locked while this state lives and removed with its contents when
//   it goes.
// - coordinator: the workspace client whose view every state rule reads.
// - store: the database connection and the record list (see store.h).
// - changes: the latest list of connection views, first empty.
// - stop: the bridge server's stop signal, first false.
// - worker: the bridge server task, when one runs.
// - transfer_files: the image transfer files written, oldest first.
// - context_limiter (4 permits) and image_limiter (1 permit): taken without
//   waiting, so surplus operations are refused at once.
// - wakeup: fired after a bridge change, awaited by the synchronisation loop.
// - clock: the source of "now" for every state computation.
//
// Lock order: `publishing`, then the coordinator's view, then `store`; the
// view is never taken while `store` is held. `store`, `worker` and
// `transfer_files` are blocking locks held for short synchronous steps that
// never wait on the network or another task. Every member may be used from
// any thread under those rules.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "torvi/platform/notify.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/semaphore.h"
#include "torvi/platform/socket_directory.h"
#include "torvi/platform/watch.h"
#include "torvi/time/clock.h"
#include "torvi_client/guarded.h"
#include "torvi_connectors/records.h"
#include "torvi_connectors/store.h"
#include "torvi_connectors/workspace_client.h"

namespace torvi_connectors {

struct Inner {
    Inner(std::filesystem::path connector_directory,
          torvi::platform::SocketDirectory socket_directory,
          std::shared_ptr<WorkspaceClient> coordinator, Store store,
          std::shared_ptr<const torvi::time::Clock> clock);
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    const std::filesystem::path connector_directory;
    const torvi::platform::SocketDirectory socket_directory;
    const std::shared_ptr<WorkspaceClient> coordinator;
    torvi_client::Guarded<Store> store;
    torvi::platform::WatchSender<std::vector<ConnectionView>> changes;
    torvi::platform::WatchSender<bool> stop;
    torvi_client::Guarded<std::optional<torvi::platform::TaskHandle>> worker;
    torvi_client::Guarded<std::deque<std::filesystem::path>> transfer_files;
    torvi::platform::Semaphore context_limiter;
    torvi::platform::Semaphore image_limiter;
    torvi::platform::Notify wakeup;
    const std::shared_ptr<const torvi::time::Clock> clock;
    // Serialises publications, so an older list never replaces a newer one.
    std::mutex publishing;
};

}  // namespace torvi_connectors
