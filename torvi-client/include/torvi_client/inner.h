#pragma once
// The shared state of one coordinator, reached through any copy of its
// handle: the validated profile, the one HTTP client, the cache lock around
// the Store, the channel of published views, the sync worker's stop signal,
// its flush wake-up and slot, and one lock per long-running kind of
// operation.
//
// Lock order: an operation lock first, held for the whole operation, then
// `worker`, then `cache`. `cache` and `worker` are blocking locks held for
// short synchronous steps only, never across an await. Every member is safe
// to use from any thread under those rules.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "torvi/platform/async_mutex.h"
#include "torvi/platform/http_client.h"
#include "torvi/platform/notify.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/try_lock.h"
#include "torvi/platform/watch.h"
#include "torvi/platform/websocket_client.h"
#include "torvi_client/client_view.h"
#include "torvi_client/guarded.h"
#include "torvi_client/operation_lock.h"
#include "torvi_client/profile.h"
#include "torvi_client/store.h"

namespace torvi_client {

struct Inner {
    Inner(Profile profile, torvi::platform::HttpClient client, Store store);
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    // The validated credentials; `server_url` is the normalised origin.
    const Profile profile;
    torvi::platform::HttpClient http_client;
    // Every read or write of the cache database or of the master view.
    Guarded<Store> cache;
    // The newest master view; its first value is the view built at opening.
    torvi::platform::WatchSender<SharedView> views;
    // The sync worker's stop signal.
    torvi::platform::WatchSender<bool> stop;
    // Wakes the sync worker to send queued comments.
    torvi::platform::Notify flush_wakeup;
    // The running sync worker, if any.
    Guarded<std::optional<torvi::platform::TaskHandle>> worker;
    // The event stream's settings and the worker's pause; set at opening.
    torvi::platform::WebSocketSettings stream_settings;
    std::chrono::milliseconds reconnect_delay{};
    torvi::platform::TryLock task_creation_lock;
    torvi::platform::TryLock import_lock;
    torvi::platform::TryLock task_edit_lock;
    torvi::platform::TryLock release_lock;
    torvi::platform::TryLock review_lock;
    torvi::platform::TryLock image_publication_lock;
    // Awaited: at most one image upload or download on the wire at a time.
    torvi::platform::AsyncMutex image_transfer_lock;
    // An image transfer's deadline: the client's whole-request limit plus the
    // allowance per 262,144 bytes of the image data; set at opening.
    std::chrono::milliseconds request_timeout{15000};
    std::chrono::milliseconds image_transfer_allowance{1000};
    // The cache database's path; set at opening.
    std::filesystem::path cache_path;

    torvi::platform::TryLock& lock_of(OperationLock lock);
};

}  // namespace torvi_client
