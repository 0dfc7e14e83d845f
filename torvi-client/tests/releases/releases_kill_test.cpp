// A release change survives a crash at each of its steps: the probe is killed at every kill
// point and while the service holds the command's reply after applying it; the reopened
// journal holds the operation, a retry confirms it, the service applied the command once, and
// once the receipt was stored no further command carries the key.
#include <gtest/gtest.h>

#include <string>

#include "support/release_client.h"
#include "support/test_hooks.h"
#include "support/workspace_probe.h"
#include "torvi/testing/kill_points.h"

namespace torvi_client::releases_kill_test {
namespace {

using nlohmann::json;
using torvi::testing::Interruption;

TEST(ReleaseKill, EveryKillPointAndHoldEndsWithTheCommandAppliedOnce) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const Interruption stops[] = {
        Interruption::at("release.recorded"),       Interruption::at("release.replied"),
        Interruption::at("release.receipt_stored"), Interruption::at("release.invalidated"),
        Interruption::at("release.confirming"),     Interruption::while_held("after"),
    };
    const std::string id = testing::numbered_uuid(42);
    for (const Interruption& stop : stops) {
        SCOPED_TRACE(stop.label());
        testing::ReleaseClient client;
        client.close();
        testing::hold_reply(client.workspace, "POST", "releases/commands", stop);
        const auto command = testing::probe_command(
            client, {{{"op", "mutate_release"},
                      {"request", testing::ReleaseClient::import_plan("spring")},
                      {"operation_id", id}}});
        ASSERT_TRUE(torvi::testing::run_until_killed(client.service, command, stop));

        client.reopen();
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], "pending");
        const bool stored = stop.kill_at == "release.receipt_stored" ||
                            stop.kill_at == "release.invalidated" ||
                            stop.kill_at == "release.confirming";
        EXPECT_EQ(journal[0]["receipt"].is_object(), stored) << journal[0];
        const std::size_t commands = client.commands();

        const json retried = client.retry(id);
        EXPECT_EQ(retried["state"], "confirmed") << retried;
        EXPECT_EQ(client.workspace.effects(id), 1u);
        EXPECT_EQ(client.workspace.releases().size(), 1u);
        if (stored) {
            EXPECT_EQ(client.commands(), commands);
        }
        EXPECT_EQ(client.coordinator().release_operation(id).value(), retried);
    }
}

}  // namespace
}  // namespace torvi_client::releases_kill_test
