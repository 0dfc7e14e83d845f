// Stopping the sync worker: the stop signal, the wait for a worker in the slot, and the status
// shown afterwards, on a real cache file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "support/cache_file.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"

namespace torvi_client::coordinator_stop_test {
namespace {

using namespace std::chrono_literals;
using testing::CacheFile;
using torvi::platform::Task;

Profile profile() {
    return Profile{"https://example.com", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
                   "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b", "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293",
                   std::string(40, 't')};
}

// Sets the shown status as a cycle of the worker would.
void show(const Coordinator& coordinator, const std::string& connection,
          std::optional<std::string> error) {
    auto cache = coordinator.lock_cache();
    ClientView view = *cache->view;
    view.connection = connection;
    view.error = std::move(error);
    cache->view = std::make_shared<const ClientView>(std::move(view));
    coordinator.publish(cache);
}

// Stands in for the worker: runs until the stop signal, then reports one last status late, as
// a cycle abandoned mid-way might.
Task<void> worker(Coordinator coordinator, std::shared_ptr<std::atomic<bool>> ended) {
    auto stop = coordinator.inner().stop.subscribe();
    co_await stop.wait_for([](const bool& stopped) { return stopped; });
    co_await torvi::platform::sleep_for(20ms);
    // Revoked access is sticky for the worker as well.
    if (coordinator.view()->connection != "unauthorized")
        show(coordinator, "connecting", std::nullopt);
    *ended = true;
}

struct Case {
    const char* name;
    bool with_worker;
    const char* shown_before;
    const char* shown_after;
};

TEST(CoordinatorStop, WaitsForTheWorkerThenShowsOfflineUnlessAccessWasRevoked) {
    const Case cases[] = {
        {"no worker", false, "online", "offline"},
        {"a worker that reports late", true, "online", "offline"},
        {"revoked access", false, "unauthorized", "unauthorized"},
        {"revoked access with a worker", true, "unauthorized", "unauthorized"},
    };
    torvi::platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheFile file;
        auto opened = Coordinator::open(file.path(), profile());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        const Coordinator coordinator = *opened;
        show(coordinator, c.shown_before, "The workspace service is unreachable.");
        auto ended = std::make_shared<std::atomic<bool>>(false);
        if (c.with_worker) {
            auto handle = runtime.spawn(worker(coordinator, ended));
            *coordinator.inner().worker.lock() = handle;
        }
        runtime.block_on(coordinator.stop());

        EXPECT_EQ(ended->load(), c.with_worker);
        EXPECT_FALSE(coordinator.inner().worker.lock()->has_value());
        EXPECT_TRUE(coordinator.inner().stop.value());
        const SharedView view = coordinator.view();
        EXPECT_EQ(view->connection, c.shown_after);
        if (std::string(c.shown_after) == "offline") {
            EXPECT_EQ(view->error, std::nullopt);
        }
        // Subscribers saw the last word too.
        EXPECT_EQ(coordinator.subscribe().value()->connection, c.shown_after);
    }
}

}  // namespace
}  // namespace torvi_client::coordinator_stop_test
