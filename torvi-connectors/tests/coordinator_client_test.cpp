// The engine over a real coordinator takes the coordinator's identity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/profile.h"
#include "torvi_connectors/workspace_client.h"

namespace torvi_connectors::testing::coordinator_client_test {
namespace {

TEST_F(EngineTest, AnEngineOverACoordinatorIsBoundToItsIdentity) {
    const std::string workspace = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
    const std::string user = "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b";
    const std::string device = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";
    // The address has a capital letter and a trailing slash on purpose: the stored identity below
    // holds it in lower case and without the slash.
    auto coordinator = torvi_client::Coordinator::open(
        root_ / "cache.sqlite", torvi_client::Profile{"https://Example.com/", workspace, user,
                                                      device, std::string(40, 't')});
    ASSERT_TRUE(coordinator) << coordinator.error();
    {
        // The block closes the engine before the store file is read directly and opened for
        // another profile.
        auto engine = Engine::open(directory_, *coordinator);
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_TRUE(engine->view().empty());
    }
    // One row holds the identity as a JSON array of address, workspace, user and device. The
    // profile's last field, forty letters `t`, is not in it.
    EXPECT_EQ(StoreFile(store_path()).column("SELECT value FROM identity"),
              std::vector<std::string>{"[\"https://example.com\",\"" + workspace + "\",\"" + user +
                                       "\",\"" + device + "\"]"});
    // Another profile's coordinator finds the store taken.
    auto other = torvi_client::Coordinator::open(
        root_ / "other.sqlite",
        torvi_client::Profile{"https://example.com", workspace, user,
                              "d4d5e6f7-0819-4a2b-8c3d-4e5f60718293", std::string(40, 't')});
    // This profile differs from the first in its device alone, and it has its own cache file, so
    // the refusal comes from the identity kept in the connector directory.
    ASSERT_TRUE(other) << other.error();
    auto refused = Engine::open(directory_, *other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence(), "This connector cache belongs to a different profile.");
}

TEST_F(EngineTest, TheCoordinatorClientDiscardsAnAgentsDraftInTheCoordinatorsStore) {
    auto coordinator = torvi_client::Coordinator::open(
        root_ / "cache.sqlite",
        torvi_client::Profile{"https://example.com", "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60",
                              "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                              "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293", std::string(40, 't')});
    ASSERT_TRUE(coordinator) << coordinator.error();
    const std::string task = "00000000-0000-4000-8000-000000000001";
    const std::string binding = "00000000-0000-4000-8000-000000000002";
    // Takes the cache lock itself, so it must be called when the test does not hold it. Ids come
    // in the order of insertion; a failed prepare or step ends the list like the last row does.
    const auto stages = [&] {
        auto cache = coordinator->lock_cache();
        auto select = cache->database.prepare("SELECT id FROM image_stages ORDER BY rowid");
        std::vector<std::string> ids;
        while (select && select->step().value_or(false)) ids.push_back(*select->text(0));
        return ids;
    };
    {
        // The lock is released with the block, before the client works on the same cache.
        auto cache = coordinator->lock_cache();
        // Both drafts belong to the same task and differ in their origin, so a discard that went
        // by the task alone would remove the manual one as well.
        ASSERT_TRUE(cache->database.execute(
            "INSERT INTO image_stages VALUES('a','" + task + "','{}',x'00',x'00',"
            "'{\"kind\":\"agent\",\"binding_id\":\"" + binding + "\",\"binding_generation\":4}');"
            "INSERT INTO image_stages VALUES('m','" + task + "','{}',x'00',x'00','{\"kind\":\"manual\"}');"));
    }
    CoordinatorClient client(*coordinator);
    // Task, binding and generation 4 are those of draft `a`, which is removed while `m` stays.
    ASSERT_TRUE(client.discard_agent_image_drafts(task, binding, 4));
    EXPECT_EQ(stages(), std::vector<std::string>{"m"});
}

}  // namespace
}  // namespace torvi_connectors::testing::coordinator_client_test
