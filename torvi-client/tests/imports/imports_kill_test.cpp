// A task import survives a crash at each of its steps: the probe is killed at every kill point
// and while the service holds the import's reply after applying it; the reopened journal holds
// the import with no binding stored, a retry confirms it, the service created the tasks once,
// and after reopening the bindings are stored once and shown in task id order.
#include <gtest/gtest.h>

#include <string>

#include "support/import_client.h"
#include "support/test_hooks.h"
#include "support/workspace_probe.h"
#include "torvi/testing/kill_points.h"

namespace torvi_client::imports_kill_test {
namespace {

using nlohmann::json;
using testing::ImportClient;
using torvi::testing::Interruption;

// Imports a two-task batch in a child process, kills the child at one stop per round and finishes
// the import from the journal it left. The client is closed and the reply hold set before the
// child runs, and the client is reopened once the child is dead. The import id is not part of the
// command, so it is read from the journal row and then used for the retry. The second reopening
// shows that the bindings come back from storage and not from memory.
TEST(ImportKill, EveryKillPointAndHoldEndsWithTheTasksImportedOnce) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const Interruption stops[] = {
        Interruption::at("import.recorded"),       Interruption::at("import.replied"),
        Interruption::at("import.receipt_stored"), Interruption::at("import.snapshot"),
        Interruption::at("import.confirming"),     Interruption::while_held("after"),
    };
    const auto request = ImportClient::batch(
        {ImportClient::task("T-1", {"web", "api"}), ImportClient::task("T-2", {"api"})});
    // api comes first here while T-1 names web first, so the expected order below cannot come from
    // copying this list.
    const imports::Bindings bindings = {ImportClient::bind("api", 2), ImportClient::bind("web", 1)};
    for (const Interruption& stop : stops) {
        SCOPED_TRACE(stop.label());
        ImportClient client;
        client.close();
        testing::hold_reply(client.workspace, "POST", "tasks/import", stop);
        const auto command = testing::probe_command(
            client, {{{"op", "import_tasks"},
                      {"request", torvi::json::to_value(request)},
                      {"repository_bindings", torvi::json::to_value(bindings)}}});
        ASSERT_TRUE(torvi::testing::run_until_killed(client.service, command, stop));

        client.reopen();
        const auto journal = client.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["state"], "pending");
        // From these three stops on, the receipt is already in the row. At import.replied the
        // reply has been read but not saved, so that stop counts as not stored.
        const bool stored = stop.kill_at == "import.receipt_stored" ||
                            stop.kill_at == "import.snapshot" ||
                            stop.kill_at == "import.confirming";
        EXPECT_EQ(journal[0]["receipt"].is_array(), stored) << journal[0];
        EXPECT_TRUE(client.binding_rows().empty());
        EXPECT_TRUE(client.coordinator().view()->local_task_worktrees.empty());
        const std::string id = journal[0]["import_id"].get<std::string>();
        // Taken before the retry, so the child's own posts do not count against it.
        const std::size_t posts = client.posts();

        const json retried = client.retry(id);
        ASSERT_EQ(retried["state"], "confirmed") << retried;
        EXPECT_EQ(client.workspace.effects(id), 1u);
        if (stored) {
            // With the receipt stored, the retry finishes from the row and sends nothing more.
            EXPECT_EQ(client.posts(), posts);
        }
        std::size_t imported = 0;
        const json held = client.workspace.state();
        for (const json& row : held["tasks"])
            if (row.contains("import_source")) ++imported;
        EXPECT_EQ(imported, 2u);

        client.reopen();
        const auto rows = client.binding_rows();
        // One row per task, not per binding: T-1 has two bindings in a single row.
        ASSERT_EQ(rows.size(), 2u);
        const std::string first = retried["items"][0]["task_id"];
        const std::string second = retried["items"][1]["task_id"];
        // Each task gets the bindings for its own keys in its own order: web 1 then api 2 for T-1,
        // and api 2 alone for T-2.
        const LocalTaskWorktrees expected = {
            {first, {ImportClient::bind("web", 1), ImportClient::bind("api", 2)}},
            {second, {ImportClient::bind("api", 2)}}};
        const LocalTaskWorktrees& shown = client.coordinator().view()->local_task_worktrees;
        EXPECT_EQ(shown, expected);
        EXPECT_LT(rows[0]["task_id"].get<std::string>(), rows[1]["task_id"].get<std::string>());
        EXPECT_EQ(client.listing(), json::array({retried}));
    }
}

}  // namespace
}  // namespace torvi_client::imports_kill_test
