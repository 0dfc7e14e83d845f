// A group message survives a crash: the probe is killed once the row is saved, once the reply
// is read, and while the service holds its reply after applying it; a retry after reopening
// confirms it and the service holds one message.
#include <gtest/gtest.h>

#include <string>

#include "support/group_client.h"
#include "support/test_hooks.h"
#include "support/workspace_probe.h"
#include "torvi/testing/kill_points.h"

namespace torvi_client::group_messages_kill_test {
namespace {

using nlohmann::json;
using torvi::testing::Interruption;

TEST(GroupMessagesKill, EveryKillPointAndHoldEndsWithOneMessage) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const Interruption stops[] = {
        Interruption::at("group_feedback.recorded"),
        Interruption::at("group_feedback.replied"),
        Interruption::while_held("after"),
    };
    const std::string id = testing::numbered_uuid(42);
    for (const Interruption& stop : stops) {
        SCOPED_TRACE(stop.label());
        // Snapshot taken: the child reads the group connection version from the saved view.
        testing::GroupClient client;
        client.close();
        testing::hold_reply(client.workspace, "POST", "groups/feedback", stop);
        const json request = {{"group_id", testing::kGroupId},
                              {"plan_version", 1},
                              {"binding_id", testing::kGroupBindingId},
                              {"binding_generation", 2},
                              {"body", "Survives"}};
        const auto command = testing::probe_command(
            client, {{{"op", "publish_group_feedback"}, {"operation_id", id}, {"request", request}}});
        ASSERT_TRUE(torvi::testing::run_until_killed(client.service, command, stop));

        client.reopen();
        const json saved = client.coordinator().group_feedback_operations().value();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0]["state"], "pending") << saved;
        auto retried = client.runtime.block_on(client.coordinator().retry_group_feedback(id));
        ASSERT_TRUE(retried.has_value()) << retried.error();
        EXPECT_EQ((*retried)["state"], "confirmed") << *retried;
        EXPECT_EQ(client.workspace.group_feedback().size(), 1u);
        EXPECT_EQ(client.workspace.effects(id), 1u);
    }
}

}  // namespace
}  // namespace torvi_client::group_messages_kill_test
