// A task edit survives a crash at each of its steps: the probe is killed at every kill point
// and while the service holds its reply before and after applying; the reopened journal holds
// the edit, a retry confirms it, and the service applied it once.
#include <gtest/gtest.h>

#include <string>

#include "support/task_edit_client.h"
#include "support/test_hooks.h"
#include "support/workspace_probe.h"
#include "torvi/testing/kill_points.h"

namespace torvi_client::task_edits_kill_test {
namespace {

using nlohmann::json;
using torvi::testing::Interruption;

TEST(TaskEditKill, EveryKillPointAndHoldEndsWithTheEditAppliedOnce) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const Interruption stops[] = {
        Interruption::at("task_edit.recorded"), Interruption::at("task_edit.replied"),
        Interruption::at("task_edit.settled"),  Interruption::while_held("before"),
        Interruption::while_held("after"),
    };
    const std::string id = testing::numbered_uuid(42);
    for (const Interruption& stop : stops) {
        SCOPED_TRACE(stop.label());
        testing::TaskEditClient client;
        client.close();
        testing::hold_reply(client.workspace, "POST", "tasks/*/edit", stop);
        const auto command = testing::probe_command(
            client, {{{"op", "update_task"},
                      {"task_id", client.task_id},
                      {"request", torvi::json::to_value(client.edit("Survives"))},
                      {"operation_id", id}}});
        ASSERT_TRUE(torvi::testing::run_until_killed(client.service, command, stop));

        client.reopen();
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["operation_id"], id);
        const bool settled = stop.kill_at == "task_edit.settled";
        EXPECT_EQ(journal[0]["state"], settled ? "confirmed" : "pending");

        const json retried = client.retry(id);
        EXPECT_EQ(retried["state"], "confirmed") << retried;
        EXPECT_EQ(client.workspace.effects(id), 1u);
        EXPECT_EQ(client.workspace.state()["tasks"][0]["version"], 4);
        EXPECT_EQ(client.workspace.state()["tasks"][0]["title"], "Survives");
        EXPECT_EQ(client.journal()[0], retried);
    }
}

}  // namespace
}  // namespace torvi_client::task_edits_kill_test
