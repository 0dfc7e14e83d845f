// A crash either side of the commit of an event run's save loses nothing: the probe applies
// two events, killed just before and just after their save commits, and the reopened cache
// holds the view and the seen window from before the run or from after it, whole, with the
// text of the saved view the one its rows give; the stream then goes on from there.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_hooks.h"
#include "support/workspace_client.h"
#include "support/workspace_probe.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/kill_points.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/coordinator.h"

namespace torvi_client::event_save_kill_test {
namespace {

using nlohmann::json;
using torvi::testing::FakeWorkspace;
using torvi::testing::Interruption;

const std::string kWorkspace(FakeWorkspace::kWorkspaceId);
const std::string kTask = testing::numbered_uuid(1);
const std::string kOtherTask = testing::numbered_uuid(2);

json task_event(std::int64_t cursor, int event, const std::string& task, const std::string& title) {
    return {{"type", "task.updated"},
            {"workspace_id", kWorkspace},
            {"schema_version", 1},
            {"cursor", cursor},
            {"event_id", testing::numbered_uuid(event)},
            {"data", {{"task_id", task}, {"title", title}}},
            {"actor", {{"user_id", std::string(FakeWorkspace::kUserId)}}},
            {"occurred_at", "2026-03-01T10:00:00Z"}};
}

std::string title_of(const ClientView& view, const std::string& task) {
    for (const json& row : view.tasks)
        if (row.value("id", "") == task) return row.value("title", "<no title>");
    return "<no row>";
}

TEST(EventSaveKill, AKillEitherSideOfTheCommitKeepsTheRunWholeOrNotAtAll) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    struct Case {
        const char* point;
        bool saved;
    };
    for (const Case& c : {Case{"save.committing", false}, Case{"save.committed", true}}) {
        SCOPED_TRACE(c.point);
        testing::WorkspaceClient client(
            json{{"tasks",
                  {{{"id", kTask}, {"workspace_id", kWorkspace}, {"title", "First"}},
                   {{"id", kOtherTask}, {"workspace_id", kWorkspace}, {"title", "Second"}}}}});
        ASSERT_EQ(client.snapshot(), "ok");
        const std::int64_t before = client.coordinator().view()->cursor;
        // One event saved by this process first, so that the run's save starts from a view
        // whose rows were saved before.
        ASSERT_TRUE(client.coordinator().apply(task_event(before + 1, 900, kTask, "Renamed")));
        const std::string seen_before = client.rows("SELECT cursor||':'||event_id FROM seen");
        client.close();

        const std::vector<json> run = {task_event(before + 2, 901, kOtherTask, "Moved"),
                                       task_event(before + 3, 902, kTask, "Again")};
        const auto command = testing::probe_command(client, {{{"op", "apply"}, {"events", run}}});
        ASSERT_TRUE(
            torvi::testing::run_until_killed(client.service, command, Interruption::at(c.point)));
        client.reopen();
        EXPECT_EQ(client.rows("PRAGMA integrity_check"), "ok;");
        const SharedView view = client.coordinator().view();
        EXPECT_EQ(view->cursor, before + (c.saved ? 3 : 1));
        EXPECT_EQ(title_of(*view, kTask), c.saved ? "Again" : "Renamed");
        EXPECT_EQ(title_of(*view, kOtherTask), c.saved ? "Moved" : "Second");
        const std::string seen_after = client.rows("SELECT cursor||':'||event_id FROM seen");
        if (c.saved)
            EXPECT_EQ(seen_after, seen_before + std::to_string(before + 2) + ":" +
                                      testing::numbered_uuid(901) + ";" +
                                      std::to_string(before + 3) + ":" +
                                      testing::numbered_uuid(902) + ";");
        else
            EXPECT_EQ(seen_after, seen_before);
        // The stored text is the one the view's rows give.
        EXPECT_EQ(client.rows("SELECT value FROM canonical"), saved_text(*view) + ";");

        // The stream goes on: the run again applies what was lost and skips what was saved,
        // and the next event follows.
        ASSERT_TRUE(client.coordinator().apply_events(run));
        ASSERT_TRUE(client.coordinator().apply(task_event(before + 4, 903, kOtherTask, "Last")));
        client.reopen();
        EXPECT_EQ(client.coordinator().view()->cursor, before + 4);
        EXPECT_EQ(title_of(*client.coordinator().view(), kTask), "Again");
        EXPECT_EQ(title_of(*client.coordinator().view(), kOtherTask), "Last");
    }
}

}  // namespace
}  // namespace torvi_client::event_save_kill_test
