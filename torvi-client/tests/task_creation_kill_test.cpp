// Task creation survives a crash at each of its steps: the probe is killed at every kill
// point and while the service holds its reply before and after applying; the reopened cache
// shows the saved request, refuses another one, and confirms the same request with the
// service applying it once.
#include <gtest/gtest.h>

#include <string>

#include "support/test_hooks.h"
#include "support/workspace_client.h"
#include "support/workspace_probe.h"
#include "torvi/testing/kill_points.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/sentences.h"

namespace torvi_client::task_creation_kill_test {
namespace {

using nlohmann::json;
using torvi::testing::Interruption;
using torvi_tasks::lifecycle::TaskCreate;

// Each stop runs against its own new workspace and client, so a crash in one round leaves nothing
// behind for the next.
TEST(TaskCreationKill, EveryKillPointAndHoldEndsWithTheTaskCreatedOnce) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const Interruption stops[] = {
        Interruption::at("task_creation.recorded"), Interruption::at("task_creation.replied"),
        Interruption::at("task_creation.created"),  Interruption::at("task_creation.confirmed"),
        Interruption::while_held("before"),         Interruption::while_held("after"),
    };
    for (const Interruption& stop : stops) {
        SCOPED_TRACE(stop.label());
        testing::WorkspaceClient client(json{{"workspace", {{"task_planning_version", 1}}}});
        ASSERT_EQ(client.snapshot(), "ok");
        // The client stays closed while the probe runs and is reopened after its death, so the
        // checks see what the probe left in storage rather than anything remembered by this
        // process.
        client.close();
        testing::hold_reply(client.workspace, "POST", "tasks", stop);
        const TaskCreate request{"Crash", client.workspace.user_id(), "Survives it",
                                 std::nullopt};
        // Going online comes first because an offline creation is refused before its request is
        // saved, and the probe would then reach none of the stops.
        const auto command = testing::probe_command(
            client, {{{"op", "status"}, {"word", "online"}},
                     {{"op", "create_task_from_request"},
                      {"request", torvi::json::to_value(request)}}});
        ASSERT_TRUE(torvi::testing::run_until_killed(client.service, command, stop));

        client.reopen();
        // Read before this client reports itself online, so the request is shown from the saved
        // row alone.
        const auto shown = client.coordinator().view()->pending_task_creation;
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->title, "Crash");
        // The row must outlive every stop, the confirmed one included, since its key ties the
        // retry to the first attempt.
        const std::string key = client.rows("SELECT request_id FROM task_creation");
        ASSERT_FALSE(key.empty());
        client.coordinator().status("online", std::nullopt);

        // One changed field is enough to make it a different request.
        TaskCreate other = request;
        other.title = "Another";
        auto refused =
            client.runtime.block_on(client.coordinator().create_task_from_request(other));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().sentence(), sentences::task_creation_awaiting);

        auto receipt =
            client.runtime.block_on(client.coordinator().create_task_from_request(request));
        ASSERT_TRUE(receipt.has_value()) << receipt.error();
        // rows() ends each row with ";", which is cut off to get the bare key. One effect is
        // expected whether the killed attempt had been applied or not.
        EXPECT_EQ(client.workspace.effects(key.substr(0, key.size() - 1)), 1u);
        EXPECT_EQ(client.rows("SELECT count(*) FROM task_creation"), "0;");
        EXPECT_EQ(receipt->view->pending_task_creation, std::nullopt);
        // Id and title must match on the same task, not on two different ones.
        bool present = false;
        for (const ServerRow& task : receipt->view->tasks)
            present = present || (task["id"] == receipt->task_id && task["title"] == "Crash");
        EXPECT_TRUE(present);
    }
}

}  // namespace
}  // namespace torvi_client::task_creation_kill_test
