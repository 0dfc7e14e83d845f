// The outbox survives a crash at each of its steps: the probe is killed at every kill point
// and while the service holds its reply before and after applying, and the reopened cache
// then sends the comment once, receipts it and lets it go.
#include <gtest/gtest.h>

#include <string>

#include "support/test_hooks.h"
#include "support/workspace_client.h"
#include "support/workspace_probe.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/kill_points.h"
#include "torvi_client/coordinator.h"

namespace torvi_client::outbox_kill_test {
namespace {

using nlohmann::json;
using torvi::testing::Interruption;

const std::string kTask = "00000000-0000-4000-8000-0000000000a7";
const std::string kOperation = "00000000-0000-4000-8000-0000000000c1";
const std::string kBody = "Survives the crash";

json seed() {
    return {{"tasks",
             {{{"id", kTask},
               {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
               {"title", "Seven"},
               {"version", 7}}}}};
}

TEST(OutboxKill, EveryKillPointAndHoldEndsWithTheCommentAppliedOnceAndReceipted) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const Interruption stops[] = {
        Interruption::at("outbox.queued"),   Interruption::at("outbox.posting"),
        Interruption::at("outbox.replied"),  Interruption::at("outbox.receipted"),
        Interruption::while_held("before"), Interruption::while_held("after"),
    };
    for (const Interruption& stop : stops) {
        SCOPED_TRACE(stop.label());
        testing::WorkspaceClient client(seed());
        ASSERT_EQ(client.snapshot(), "ok");
        client.close();
        testing::hold_reply(client.workspace, "POST", "tasks/*/feedback", stop);
        const auto command = testing::probe_command(
            client, {{{"op", "add_feedback"},
                      {"task_id", kTask},
                      {"body", kBody},
                      {"operation_id", kOperation}},
                     {{"op", "flush"}}});
        ASSERT_TRUE(torvi::testing::run_until_killed(client.service, command, stop));

        client.reopen();
        ASSERT_EQ(client.coordinator().view()->pending.size(), 1u);
        EXPECT_EQ(client.coordinator().view()->pending[0].id, kOperation);
        auto flushed = client.runtime.block_on(client.coordinator().flush());
        ASSERT_TRUE(flushed.has_value()) << flushed.error();
        ASSERT_EQ(client.snapshot(), "ok");

        EXPECT_EQ(client.workspace.effects(kOperation), 1u);
        const SharedView view = client.coordinator().view();
        ASSERT_EQ(view->feedback.size(), 1u);
        EXPECT_EQ(view->feedback[0]["body"], kBody);
        EXPECT_TRUE(view->pending.empty());
        ASSERT_EQ(view->feedback_receipts.size(), 1u);
        EXPECT_EQ(view->feedback_receipts[0].operation_id, kOperation);
        EXPECT_EQ(view->feedback_receipts[0].feedback_id,
                  view->feedback[0]["id"].get<std::string>());

        (void)client.published();
        auto again = client.coordinator().add_feedback_with_id(kTask, kBody, kOperation);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(**again, *view);
        EXPECT_FALSE(client.published().has_value());
        EXPECT_EQ(client.rows("SELECT count(*) FROM outbox"), "0;");
    }
}

}  // namespace
}  // namespace torvi_client::outbox_kill_test
