// Installing the service's snapshot: its cursor and workspace checks, the
// counters, the versions, the lists, the refresh marks, and a failure that
// leaves the file, the view and the published value as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/workspace_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"

namespace torvi_client::snapshot_test {
namespace {

using nlohmann::json;
using torvi::testing::FakeService;
using torvi::testing::FakeWorkspace;
using torvi::testing::Reply;
using testing::dump_tables;

const std::string kUnsupported = "The workspace service returned unsupported data.";

// The workspace is a parameter so that a test can also build a row that belongs elsewhere.
json row(int n, const std::string& workspace_id) {
    return {{"id", testing::numbered_uuid(n)}, {"workspace_id", workspace_id}};
}

// The tests count on these values: cursor 5, every version at 1, one task without a status and one
// group feedback row. The rows must name the fake service's own workspace, or the snapshot would
// be refused.
json seed() {
    return json::parse(R"({"workspace": {"cursor": 5,
        "task_lifecycle_version": 1, "task_planning_version": 1, "review_decision_version": 1,
        "group_connection_version": 1, "feedback_chronology_version": 1},
        "tasks": [{"id": "00000000-0000-4000-8000-000000000001",
                   "workspace_id": "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60", "title": "Seeded"}],
        "group_feedback": [{"id": "00000000-0000-4000-8000-000000000002",
                            "workspace_id": "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60"}]})");
}

// Gives each test a fake workspace filled from seed() and a client on it. The inherited
// published() hands over a published view once, so a test calls it to discard an earlier one
// before checking whether the next step publishes.
class Snapshots : public ::testing::Test, protected testing::WorkspaceClient {
  protected:
    Snapshots() : WorkspaceClient(seed()) {}

    // Sorted by name so that the joined text can be compared whole, as in "review_decisions=1;".
    std::string marks() { return rows("SELECT name||'='||version FROM cache_refresh ORDER BY name"); }
    // What lock_cache() returns is a temporary that ends with this statement, so a test never
    // holds it while it goes on to call snapshot().
    bool refreshed() { return coordinator().lock_cache()->refreshed; }
    static OpenOptions options() {
        OpenOptions options;
        options.http.allow_plain_loopback = true;
        return options;
    }
};

TEST_F(Snapshots, InstallsTheStateWithItsMarksAndPublishesIt) {
    EXPECT_FALSE(refreshed());
    ASSERT_EQ(snapshot(), "ok");
    auto view = published();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(*view, *coordinator().view());
    EXPECT_EQ(view->cursor, 5);
    // A rising cursor sets the counter to the larger of the counter plus one and the new cursor,
    // here 5.
    EXPECT_EQ(view->release_revision, 5);
    // The first decision version differs from the view's 0: one more.
    EXPECT_EQ(view->review_revision, 6);
    EXPECT_EQ(view->task_lifecycle_version, 1u);
    ASSERT_EQ(view->tasks.size(), 1u);
    // Normalised before it is saved.
    EXPECT_EQ(view->tasks[0]["status"], "todo");
    EXPECT_EQ(view->group_feedback.size(), 1u);
    // All five seeded versions are 1, but only these three leave a mark; the planning and group
    // connection versions do not.
    EXPECT_EQ(marks(), "feedback_chronology=1;review_decisions=1;task_lifecycle=1;");
    EXPECT_TRUE(refreshed());

    // The saved copy is what a reopening restores.
    close();
    // No snapshot is fetched after this opening, so the tasks and the refreshed flag below can
    // only come from the file.
    auto reopened = Coordinator::open(file.path(), profile(), options());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->view()->tasks, view->tasks);
    EXPECT_TRUE(reopened->lock_cache()->refreshed);
}

// Covers a snapshot cursor above, equal to and below the view's. Above, the lists and both
// counters move; equal, only the lists are installed again; below, the call succeeds without
// effect.
TEST_F(Snapshots, TheCursorDecidesTheCountersAndAnOlderSnapshotChangesNothing) {
    struct Case {
        const char* name;
        std::int64_t view_cursor;
        std::int64_t release_revision;
        std::int64_t snapshot_cursor;
        std::int64_t expected_release;
        std::int64_t expected_cursor;
    };
    // The new counter is the larger of the old one plus one and the snapshot's cursor: 10 gives
    // max(11, 5) = 11, and 2 gives max(3, 5) = 5. At INT64_MAX the addition stays there instead of
    // overflowing.
    const Case cases[] = {
        {"higher, revision above the cursor", 3, 10, 5, 11, 5},
        {"higher, revision below the cursor", 3, 2, 5, 5, 5},
        {"equal: lists again, no counter", 5, 7, 5, 7, 5},
        {"at the top the addition stops", 3, INT64_MAX, 5, INT64_MAX, 5},
        {"cursor at the top", 3, 2, INT64_MAX, INT64_MAX, INT64_MAX},
    };
    for (const Case& c : cases) {
        given([&](ClientView& view) {
            view.cursor = c.view_cursor;
            view.release_revision = c.release_revision;
            view.review_revision = c.release_revision;
            // Equal to the snapshot's version, so the extra step for a changed decision version
            // stays out and both counters can share one expected value.
            view.review_decision_version = 1;
            // Emptied so that the one task found afterwards proves the lists were installed, also
            // when the cursor is equal.
            view.tasks.clear();
        });
        workspace.override_snapshot("cursor", json(c.snapshot_cursor));
        // Discards anything published so far, so the view read below can only be this snapshot's.
        published();
        ASSERT_EQ(snapshot(), "ok") << c.name;
        const auto view = published();
        ASSERT_TRUE(view.has_value()) << c.name;
        EXPECT_EQ(view->cursor, c.expected_cursor) << c.name;
        EXPECT_EQ(view->release_revision, c.expected_release) << c.name;
        EXPECT_EQ(view->review_revision, c.expected_release) << c.name;
        EXPECT_EQ(view->tasks.size(), 1u) << c.name;
    }

    // Older than the view: success, and nothing changed or published.
    given([](ClientView& view) { view.cursor = 9; });
    workspace.override_snapshot("cursor", json(8));
    published();
    const std::string before = tables();
    // A copy, not a reference to the current view, so a later change would show in the comparison.
    const ClientView held = *coordinator().view();
    EXPECT_EQ(snapshot(), "ok");
    EXPECT_FALSE(published().has_value());
    EXPECT_EQ(*coordinator().view(), held);
    EXPECT_EQ(tables(), before);
}

TEST_F(Snapshots, VersionsReadAsUnsigned32BitsAndADecisionChangeAddsOne) {
    // A version too large for 32 bits is held at 4294967295, and anything that is not a
    // non-negative integer reads as 0. None of these makes the snapshot fail. The text 2.0 parses
    // as a floating-point number, so it counts as fractional despite its whole value.
    const struct {
        const char* name;
        std::optional<json> value;
        std::uint32_t expected;
    } cases[] = {
        {"one", json(1), 1},
        {"two", json(2), 2},
        {"above 32 bits", json(std::uint64_t{4294967296}), 4294967295u},
        {"the largest", json(std::uint64_t{4294967295}), 4294967295u},
        {"negative", json(-1), 0},
        {"fractional", json::parse("2.0"), 0},
        {"a text", json("2"), 0},
        {"absent", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        given([](ClientView& view) {
            // The same cursor as the snapshot's, so no cursor step is taken and review_revision
            // can move only through the decision version.
            view.cursor = 5;
            view.review_revision = 20;
            view.review_decision_version = 1;
            // Neither 0 nor another expected value, so a version left over from the old view would
            // be noticed.
            view.task_planning_version = 7;
        });
        workspace.override_snapshot("task_planning_version", c.value);
        workspace.override_snapshot("review_decision_version", c.value);
        ASSERT_EQ(snapshot(), "ok") << c.name;
        const auto view = coordinator().view();
        EXPECT_EQ(view->task_planning_version, c.expected) << c.name;
        EXPECT_EQ(view->review_decision_version, c.expected) << c.name;
        // Any difference from the held 1 adds one, even a fall to 0: the counter goes from 20 to
        // 21. Only the case that reads as 1 leaves it at 20.
        EXPECT_EQ(view->review_revision, c.expected == 1 ? 20 : 21) << c.name;
    }

    // Over a view at cursor 3 holding version 1: the cursor step, then one more.
    given([](ClientView& view) {
        view.cursor = 3;
        view.review_revision = 0;
        view.review_decision_version = 1;
    });
    workspace.override_snapshot("review_decision_version", json(2));
    ASSERT_EQ(snapshot(), "ok");
    // The cursor step gives max(0 + 1, 5) = 5, and the change from version 1 to 2 makes it 6.
    EXPECT_EQ(coordinator().view()->review_revision, 6);
}

// With group version 0 the three group lists may be absent and the view's own are emptied; with
// version 1 a missing one makes the snapshot unsupported.
TEST_F(Snapshots, GroupListsFollowTheGroupVersion) {
    given([&](ClientView& view) {
        // A row already held, to show that version 0 clears the list and does not merely leave it
        // alone.
        view.group_bindings = {row(9, workspace.workspace_id())};
    });
    workspace.override_snapshot("group_connection_version", json(0));
    for (const char* list : {"group_bindings", "group_feedback", "group_deliveries"})
        workspace.override_snapshot(list, std::nullopt);
    ASSERT_EQ(snapshot(), "ok");
    EXPECT_EQ(coordinator().view()->group_connection_version, 0u);
    EXPECT_TRUE(coordinator().view()->group_bindings.empty());
    EXPECT_TRUE(coordinator().view()->group_feedback.empty());

    // Brings back the seeded version 1, so the list removed next is now a required one.
    workspace.clear_overrides();
    workspace.override_snapshot("group_feedback", std::nullopt);
    EXPECT_EQ(snapshot(), kUnsupported);
}

TEST_F(Snapshots, MarksAreWrittenOnlyForVersionsThatAreExactlyOne) {
    workspace.override_snapshot("task_lifecycle_version", json(2));
    // 1.0 is parsed as a floating-point number, and that is not the integer 1 a mark asks for.
    workspace.override_snapshot("feedback_chronology_version", json::parse("1.0"));
    ASSERT_EQ(snapshot(), "ok");
    EXPECT_EQ(marks(), "review_decisions=1;");
    // Installed without every mark, a snapshot still counts as refreshed.
    EXPECT_TRUE(refreshed());
}

TEST_F(Snapshots, AMalformedSnapshotChangesNothing) {
    std::vector<json> many_tasks;
    // Every row is valid by itself, with its own id and the right workspace, so only the count of
    // 101 is at fault.
    for (int n = 1; n <= 101; ++n) many_tasks.push_back(row(n, workspace.workspace_id()));
    // Each case replaces or removes a single member. 9223372036854775808 is one more than a signed
    // 64-bit cursor can hold. The workspace in braces is the same UUID, but another spelling of it
    // is refused too. The cases that leave the cursor alone repeat the view's cursor 5, which a
    // sound snapshot may install again, so their refusal comes from the bad member.
    const struct {
        const char* name;
        const char* member;
        std::optional<json> value;
    } cases[] = {
        {"cursor 5.0", "cursor", json::parse("5.0")},
        {"cursor -1", "cursor", json(-1)},
        {"cursor past 63 bits", "cursor", json(std::uint64_t{9223372036854775808u})},
        {"no cursor", "cursor", std::nullopt},
        {"cursor as text", "cursor", json("5")},
        {"another workspace", "workspace_id", json("1b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60")},
        {"workspace in another form", "workspace_id",
         json("{0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60}")},
        {"no workspace", "workspace_id", std::nullopt},
        {"no tasks", "tasks", std::nullopt},
        {"deliveries as an object", "deliveries", json::object()},
        {"101 tasks", "tasks", json(many_tasks)},
        {"a row of another workspace", "sessions",
         json::array({row(3, "1b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60")})},
        {"a row without a UUID id", "feedback",
         json::array({{{"id", "x"}, {"workspace_id", workspace.workspace_id()}}})},
        {"a row that is no object", "bindings", json::array({1})},
    };
    // A good snapshot goes first, so that there is an installed view and a filled file for the
    // failures to leave untouched.
    ASSERT_EQ(snapshot(), "ok");
    published();
    const std::string before = tables();
    const ClientView held = *coordinator().view();
    for (const auto& c : cases) {
        // Without this the previous case's bad member would remain and could cause the refusal in
        // place of this one.
        workspace.clear_overrides();
        workspace.override_snapshot(c.member, c.value);
        EXPECT_EQ(snapshot(), kUnsupported) << c.name;
        EXPECT_FALSE(published().has_value()) << c.name;
        EXPECT_EQ(*coordinator().view(), held) << c.name;
        // The tables are compared as well as the view, since a failed install could leave rows in
        // the file that the view does not show.
        EXPECT_EQ(tables(), before) << c.name;
    }
}

TEST_F(Snapshots, ReplyFailuresAreTheirSentences) {
    // Each fault answers one snapshot request, so the last call of this test gets the service's
    // real reply.
    workspace.fault("GET", "snapshot", Reply::json(401, "{}"), 1);
    EXPECT_EQ(snapshot(),
              "Workspace access was revoked or the device credential expired. Import a valid "
              "credential to reconnect.");
    workspace.fault("GET", "snapshot", Reply::json(200, "[1,"), 1);
    EXPECT_EQ(snapshot(), kUnsupported);
    // Valid JSON this time, unlike the cut-off array above, but not an object, and refused with
    // the same sentence.
    workspace.fault("GET", "snapshot", Reply::json(200, "null"), 1);
    EXPECT_EQ(snapshot(), kUnsupported);
    EXPECT_FALSE(published().has_value());
    EXPECT_FALSE(refreshed());
    ASSERT_EQ(snapshot(), "ok");

    // The request carried the token to the snapshot path.
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    // The latest request is the one that succeeded after the three faults.
    EXPECT_EQ(requests.back().target, workspace.path("snapshot"));
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + workspace.token());
}

TEST(SnapshotUnreachable, NoReplyIsTheUnreachableSentence) {
    // Declared before the coordinator, so it is destroyed after it.
    torvi::platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    std::string origin;
    {
        // The service lives only inside these braces. Its origin is a real address that nothing
        // answers once it is gone, so the request fails without any reply.
        FakeService gone;
        origin = gone.origin();
    }
    testing::CacheFile file;
    OpenOptions options;
    options.http.allow_plain_loopback = true;
    auto coordinator = Coordinator::open(
        file.path(),
        Profile{origin, std::string(FakeWorkspace::kWorkspaceId), std::string(FakeWorkspace::kUserId),
                std::string(FakeWorkspace::kDeviceId), std::string(FakeWorkspace::kToken)},
        options);
    // Opening succeeds with no service to reach; only the snapshot needs one.
    ASSERT_TRUE(coordinator.has_value());
    auto done = runtime.block_on(coordinator->snapshot());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().sentence(),
              "Cannot reach the workspace service. Changes remain on this device.");
}

// A workspace that grew past 100 tasks: the service's snapshot holds the 100 most recently
// changed, so the client installs it at the first start and again after a restart.
TEST(LargeWorkspace, OneOf150TasksSyncsAndSyncsAgainAfterARestart) {
    const std::string workspace_id = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
    // The cursor starts at 5, and the two later updates are counted from there.
    json seed = {{"workspace", {{"cursor", 5}, {"task_lifecycle_version", 1}}},
                 {"tasks", json::array()}};
    for (int n = 1; n <= 150; ++n)
        seed["tasks"].push_back({{"id", testing::numbered_uuid(n)},
                                 {"workspace_id", workspace_id},
                                 {"title", "Task " + std::to_string(n)}});
    testing::WorkspaceClient client(seed);
    ASSERT_EQ(client.snapshot(), "ok");
    // Exactly the most rows a list may hold: 101 tasks would make the client refuse the whole
    // snapshot.
    ASSERT_EQ(client.coordinator().view()->tasks.size(), 100u);

    // Changed while the application was closed: two of the tasks left out so far.
    client.close();
    client.workspace.update_task(testing::numbered_uuid(149), {{"title", "Changed 149"}});
    client.workspace.update_task(testing::numbered_uuid(150), {{"title", "Changed 150"}});
    // Opens the same client again after the updates, so it meets the newer cursor with the state
    // it saved before closing.
    client.reopen();
    ASSERT_EQ(client.snapshot(), "ok");
    const ClientView view = *client.coordinator().view();
    // The two updates raised the service's cursor by one each, from 5 to 7.
    EXPECT_EQ(view.cursor, 7);
    ASSERT_EQ(view.tasks.size(), 100u);
    std::vector<std::string> titles;
    for (const json& task : view.tasks) titles.push_back(task.value("title", ""));
    // The list is still limited to 100, so both changed tasks must have taken places in it.
    for (const char* changed : {"Changed 149", "Changed 150"})
        EXPECT_NE(std::find(titles.begin(), titles.end(), changed), titles.end()) << changed;
}

}  // namespace
}  // namespace torvi_client::snapshot_test
