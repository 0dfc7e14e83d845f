#pragma once
// A coordinator on a fresh cache file, opened on the fake workspace model
// (plain HTTP on loopback) with its identity and token, and a receiver of its
// published views; with the readings tests make of its view and its file.
// Call from the test's thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/cache_file.h"
#include "support/numbered_uuid.h"
#include "torvi/platform/runtime.h"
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
        close();
        OpenOptions options;
        options.http.allow_plain_loopback = true;
        if (adjust) adjust(options);
        auto opened = Coordinator::open(file.path(), profile(), options);
        if (!opened) std::abort();
        coordinator_.emplace(std::move(*opened));
        views_.emplace(coordinator_->subscribe());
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
