#pragma once
// A real coordinator on a cache file in a temporary directory, for tests that need an active
// connection, and the identity it shows.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "torvi/testing/temp_directory.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_client/coordinator.h"

namespace torvi::shell::testing {

inline const torvi_bridge::agent::ProfileIdentity kIdentity{
    "https://example.com", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
    "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b", "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293"};

class Connected {
  public:
    Connected() {
        auto opened = torvi_client::Coordinator::open(
            directory_.path() / "cache.sqlite",
            torvi_client::Profile{kIdentity.server_url, kIdentity.workspace_id, kIdentity.user_id,
                                  kIdentity.device_id, std::string(40, 't')});
        if (!opened) {
            ADD_FAILURE() << opened.error().sentence();
            std::abort();
        }
        coordinator_.emplace(std::move(*opened));
    }

    const torvi_client::Coordinator& coordinator() const { return *coordinator_; }

    // Replaces the coordinator's shown view, as its worker would.
    void show(torvi_client::ClientView view) const {
        auto cache = coordinator_->lock_cache();
        cache->view = std::make_shared<const torvi_client::ClientView>(std::move(view));
        coordinator_->publish(cache);
    }

  private:
    torvi::testing::TempDirectory directory_;
    std::optional<torvi_client::Coordinator> coordinator_;
};

}  // namespace torvi::shell::testing
