// The engine over a real coordinator takes the coordinator's identity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/profile.h"

namespace torvi_connectors::testing {
namespace {

TEST_F(EngineTest, AnEngineOverACoordinatorIsBoundToItsIdentity) {
    const std::string workspace = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
    const std::string user = "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b";
    const std::string device = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";
    auto coordinator = torvi_client::Coordinator::open(
        root_ / "cache.sqlite", torvi_client::Profile{"https://Example.com/", workspace, user,
                                                      device, std::string(40, 't')});
    ASSERT_TRUE(coordinator) << coordinator.error();
    {
        auto engine = Engine::open(directory_, *coordinator);
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_TRUE(engine->view().empty());
    }
    EXPECT_EQ(StoreFile(store_path()).column("SELECT value FROM identity"),
              std::vector<std::string>{"[\"https://example.com\",\"" + workspace + "\",\"" + user +
                                       "\",\"" + device + "\"]"});
    // Another profile's coordinator finds the store taken.
    auto other = torvi_client::Coordinator::open(
        root_ / "other.sqlite",
        torvi_client::Profile{"https://example.com", workspace, user,
                              "d4d5e6f7-0819-4a2b-8c3d-4e5f60718293", std::string(40, 't')});
    ASSERT_TRUE(other) << other.error();
    auto refused = Engine::open(directory_, *other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), "This connector cache belongs to a different profile.");
}

}  // namespace
}  // namespace torvi_connectors::testing
