#pragma once
// A coordinator on a fresh cache file, opened on the fake workspace model
// (plain HTTP on loopback) with its identity and token, and a receiver of its
// published views; with the readings tests make of its view and its file.
// Call from the test's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/cache_file.h"
#include "support/numbered_uuid.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"

namespace torvi_client::testing {

class WorkspaceClient {
  public:
    // `adjust` changes the opening's options (the stream's timings, the pause).
    explicit WorkspaceClient(const nlohmann::json& seed = nlohmann::json::object(),
                             const std::function<void(OpenOptions&)>& adjust = {})
        : workspace(service, seed) {
        reopen(adjust);
    }

    Profile profile() const {
        return Profile{service.origin(), workspace.workspace_id(), workspace.user_id(),
                       workspace.device_id(), workspace.token()};
    }
    Coordinator& coordinator() { return *coordinator_; }
    // Closes the coordinator (and with it the file).
    void close() {
        views_.reset();
        coordinator_.reset();
    }
    // Closes the coordinator and opens the file again, as a restart of the application would.
    void reopen(const std::function<void(OpenOptions&)>& adjust = {}) {
        if (reopened(adjust) != "ok") std::abort();
    }
    // The same, "ok" or the sentence of the failed opening (then without a coordinator).
    std::string reopened(const std::function<void(OpenOptions&)>& adjust = {}) {
        close();
        OpenOptions options;
        options.http.allow_plain_loopback = true;
        if (adjust) adjust(options);
        auto opened = Coordinator::open(file.path(), profile(), options);
        if (!opened) return opened.error().sentence();
        coordinator_.emplace(std::move(*opened));
        views_.emplace(coordinator_->subscribe());
        return "ok";
    }

    // The sync worker started, or asked to retry, from the runtime as the shell does.
    void start() {
        runtime.block_on([](Coordinator c) -> torvi::platform::Task<void> {
            c.start();
            co_return;
        }(coordinator()));
    }
    void retry() {
        runtime.block_on([](Coordinator c) -> torvi::platform::Task<void> {
            c.retry();
            co_return;
        }(coordinator()));
    }
    // The first view (the current one counts) that `accept` takes, or none within `limit`.
    std::optional<ClientView> wait_view(std::function<bool(const ClientView&)> accept,
                                        std::chrono::milliseconds limit) {
        return runtime.block_on(
            [](torvi::platform::WatchReceiver<SharedView> views,
               std::function<bool(const ClientView&)> take,
               std::chrono::milliseconds within) -> torvi::platform::Task<std::optional<ClientView>> {
                auto found = co_await torvi::platform::with_timeout(
                    within, views.wait_for([&take](const SharedView& v) { return take(*v); }));
                if (!found || !*found) co_return std::nullopt;
                co_return ***found;
            }(coordinator().subscribe(), std::move(accept), limit));
    }

    // "ok", or the sentence of the failure.
    std::string snapshot() {
        auto done = runtime.block_on(coordinator_->snapshot());
        return done ? "ok" : done.error().sentence();
    }

    // The view published since the last call, or none.
    std::optional<ClientView> published() {
        if (!views_->has_changed()) return std::nullopt;
        return *views_->take();
    }

    // Replaces the master view by a changed copy, unsaved and unpublished, as
    // earlier work would have left it.
    void given(const std::function<void(ClientView&)>& change) {
        auto cache = coordinator_->lock_cache();
        ClientView view = *cache->view;
        change(view);
        cache->view = std::make_shared<const ClientView>(std::move(view));
    }

    void execute(const std::string& sql) {
        auto cache = coordinator_->lock_cache();
        ASSERT_TRUE(cache->database.execute(sql).has_value()) << sql;
    }
    // The first column of each row of the query as text, each ended by ";"
    // ("null" for null); "<fails>" when the query does.
    std::string rows(const std::string& sql) {
        auto cache = coordinator_->lock_cache();
        auto select = cache->database.prepare(sql);
        if (!select) return "<fails>";
        std::string text;
        while (true) {
            auto row = select->step();
            if (!row) return "<fails>";
            if (!*row) return text;
            text += select->text(0).value_or("null") + ";";
        }
    }
    // Every table's rows (see `dump_tables`).
    std::string tables() {
        auto cache = coordinator_->lock_cache();
        return dump_tables(cache->database);
    }

    torvi::platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace;
    CacheFile file;

  private:
    std::optional<Coordinator> coordinator_;
    std::optional<torvi::platform::WatchReceiver<SharedView>> views_;
};

}  // namespace torvi_client::testing
