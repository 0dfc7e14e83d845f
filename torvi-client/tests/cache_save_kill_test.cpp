// A crash either side of the cache's commit leaves the view before the save or the one it
// wrote, whole and readable: the probe's snapshot is killed just before and just after its
// save commits, and the reopened cache is checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/test_hooks.h"
#include "support/workspace_client.h"
#include "support/workspace_probe.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/kill_points.h"
#include "torvi_client/coordinator.h"

namespace torvi_client::cache_save_kill_test {
namespace {

using nlohmann::json;
using torvi::testing::Interruption;

const std::string kTask = "00000000-0000-4000-8000-0000000000b3";

TEST(CacheSaveKill, AKillEitherSideOfTheCommitLeavesTheOldViewOrTheNewOneWhole) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    struct Case {
        const char* point;
        bool saved;
    };
    for (const Case& c : {Case{"save.committing", false}, Case{"save.committed", true}}) {
        SCOPED_TRACE(c.point);
        testing::WorkspaceClient client(json{
            {"tasks", {{{"id", kTask},
                        {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                        {"title", "Before"},
                        {"version", 1}}}}});
        ASSERT_EQ(client.snapshot(), "ok");
        const std::int64_t before = client.coordinator().view()->cursor;
        client.close();
        client.workspace.update_task(kTask, {{"title", "After"}, {"version", 2}});
        const std::int64_t after = client.workspace.cursor();
        ASSERT_NE(before, after);

        const auto command = testing::probe_command(client, {{{"op", "snapshot"}}});
        ASSERT_TRUE(torvi::testing::run_until_killed(client.service, command,
                                                     Interruption::at(c.point)));
        client.reopen();
        EXPECT_EQ(client.rows("PRAGMA integrity_check"), "ok;");
        const SharedView view = client.coordinator().view();
        ASSERT_EQ(view->tasks.size(), 1u);
        // The task and the cursor come from the same view.
        EXPECT_EQ(view->tasks[0]["title"], c.saved ? "After" : "Before");
        EXPECT_EQ(view->tasks[0]["version"], c.saved ? 2 : 1);
        EXPECT_EQ(view->cursor, c.saved ? after : before);
        // The reopened cache goes on from there.
        ASSERT_EQ(client.snapshot(), "ok");
        EXPECT_EQ(client.coordinator().view()->tasks[0]["title"], "After");
    }
}

}  // namespace
}  // namespace torvi_client::cache_save_kill_test
