// The identity check and the sync worker against the fake workspace model at millisecond
// timings, on real cache files: the cycle, the stream's frames and their dispatch, the
// capability fallback, the endings that stop the worker, stop, start and retry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/workspace_client.h"
#include "torvi/platform/timer.h"
#include "torvi_client/sentences.h"

namespace torvi_client::sync_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::platform::Task;
using torvi::platform::WatchReceiver;
using torvi::testing::Reply;

// An upper bound for waits that return as soon as their condition holds, so its length costs time
// only when a test is failing.
constexpr auto kLong = 20s;

// Versions and the chronology mark set, so a refreshed cache needs no snapshot.
json complete_seed(std::int64_t cursor = 0) {
    return {{"workspace",
             {{"task_lifecycle_version", 1},
              {"task_planning_version", 1},
              {"review_decision_version", 1},
              {"group_connection_version", 1},
              {"feedback_chronology_version", 1},
              {"cursor", cursor},
              {"role", "owner"},
              {"workspace_name", "Design"}}}};
}

// The two timings a test varies: `idle` becomes the stream's idle timeout and `pause` the delay
// before reconnecting. Tests lengthen one of them to keep the worker in a state while they look at
// it.
struct Timings {
    std::chrono::milliseconds idle = 1500ms;
    std::chrono::milliseconds pause = 100ms;
};

// Holds one client at a time in an optional, so a test that loops over cases can drop it and open
// a fresh workspace and cache file for the next. The worker runs on the client's runtime while the
// test thread drives the fake service and watches the published views, the recorded requests and
// the tables.
class Sync : public ::testing::Test {
  public:
    // Opening does not start the worker. Tests use the gap before `start` to arrange faults, rows
    // or view contents.
    void open(json seed = complete_seed(), Timings timings = {}) {
        client_.emplace(seed, [timings](OpenOptions& options) {
            options.stream.connect_timeout = 5s;
            options.stream.idle_timeout = timings.idle;
            options.reconnect_delay = timings.pause;
        });
    }
    testing::WorkspaceClient& client() { return *client_; }
    Coordinator& coordinator() { return client_->coordinator(); }
    torvi::testing::FakeWorkspace& workspace() { return client_->workspace; }
    torvi::testing::FakeService& service() { return client_->service; }

    void start() { client().start(); }
    void stop() { client().runtime.block_on(coordinator().stop()); }
    void retry() { client().retry(); }

    // The first view (the current one counts) that `accept` takes, or none within `limit`.
    std::optional<ClientView> wait_view(std::function<bool(const ClientView&)> accept,
                                        std::chrono::milliseconds limit = kLong) {
        return client().wait_view(std::move(accept), limit);
    }
    // Both parts must match: leaving out `error` demands a view without an error, not one with any
    // error. The lambda may capture by reference because the wait blocks until it is done.
    std::optional<ClientView> wait_status(const std::string& connection,
                                          std::optional<std::string> error = std::nullopt) {
        return wait_view([&](const ClientView& v) {
            return v.connection == connection && v.error == error;
        });
    }
    // Polls from the test thread, for conditions that no published view announces, such as
    // recorded requests or table rows. The condition is tried before the clock, so one that
    // already holds succeeds at once.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLong) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    void sleep(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }

    // An empty slot means that no worker was started, which counts as not ended. The slot's lock
    // is held while the handle is read.
    bool worker_ended() {
        auto slot = coordinator().inner().worker.lock();
        return slot->has_value() && (*slot)->finished();
    }
    // Counts since the service was created, including snapshots a test takes itself, so most tests
    // compare with a count taken beforehand.
    std::size_t snapshots() {
        std::size_t count = 0;
        for (const auto& request : service().requests())
            if (request.target.ends_with("/snapshot")) ++count;
        return count;
    }
    std::vector<std::string> frames() { return service().stream_frames(); }
    // Counts sends, not comments: one comment posted again under the same key adds another. Use
    // the workspace's `effects` to see how often it was applied.
    std::size_t feedback_posts() {
        std::size_t count = 0;
        for (const auto& request : service().requests())
            if (request.method == "POST" && request.target.ends_with("/feedback")) ++count;
        return count;
    }

    // Builds the expected text by hand so that key order and spacing are checked too.
    // `code_review` also governs "review_decisions", while "group_connections" is in every form.
    // With both flags off and the cursor at 3 the frame is
    // {"after":3,"group_connections":true,"type":"subscribe","workspace_id":"..."}. The cursor is
    // read at the time of the call, so call this before adding events that the worker had not seen
    // when it subscribed.
    std::string subscribe_frame(bool code_review, bool release_planning) {
        std::string frame = "{\"after\":" + std::to_string(workspace().cursor());
        if (code_review) frame += ",\"code_review\":true";
        frame += ",\"group_connections\":true";
        if (release_planning) frame += ",\"release_planning\":true";
        if (code_review) frame += ",\"review_decisions\":true";
        return frame + ",\"type\":\"subscribe\",\"workspace_id\":\"" + workspace().workspace_id() +
               "\"}";
    }

    // Runs also after a failed assertion, so the worker is stopped before the client is destroyed.
    // Looping tests have already reset the client, hence the check.
    void TearDown() override {
        if (client_) stop();
    }

    std::optional<testing::WorkspaceClient> client_;
};

const std::string kUnreachable(sentences::service_unreachable);
const std::string kRevoked(sentences::access_revoked);
const std::string kUnsupported(sentences::unsupported_data);
const std::string kResync(sentences::resynchronize);

// One client serves all the cases, so each also shows that a value left by the case before is
// replaced. After "member", for instance, the role "admin" must leave no role at all. The name is
// accepted at 120 bytes and dropped at 121, without failing the check.
TEST_F(Sync, IdentityRoleAndNameAreReadStrictlyAndNotPublished) {
    struct Case {
        const char* name;
        json role;
        json workspace_name;
        std::optional<std::string> shown_role;
        std::optional<std::string> shown_name;
    };
    const Case cases[] = {
        {"owner", "owner", "Design", "owner", "Design"},
        {"member", "member", std::string(120, 'n'), "member", std::string(120, 'n')},
        {"an unknown role", "admin", "Design", std::nullopt, "Design"},
        {"a name of 121 bytes", "owner", std::string(121, 'n'), "owner", std::nullopt},
        {"a name that is not text", "owner", 7, "owner", std::nullopt},
        {"neither given", nullptr, nullptr, std::nullopt, std::nullopt},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace().set("role", c.role);
        workspace().set("workspace_name", c.workspace_name);
        (void)client().published();
        auto checked = client().runtime.block_on(coordinator().authenticate());
        ASSERT_TRUE(checked.has_value()) << checked.error();
        EXPECT_EQ(coordinator().view()->role, c.shown_role);
        EXPECT_EQ(coordinator().view()->workspace_name, c.shown_name);
        // The shown view has changed, yet the identity check alone must not announce it to
        // subscribers.
        EXPECT_FALSE(client().published().has_value());
    }
}

// A token that answers with a different identity must hide the workspace from view at once, while
// everything in the cache file, queued comments included, stays as it was.
TEST_F(Sync, AnotherIdentityEmptiesTheShownWorkspaceButNotTheFile) {
    struct Case {
        const char* name;
        const char* member;
        json value;
    };
    const Case cases[] = {
        {"another device", "device_id", "d0d0d0d0-0000-4000-8000-000000000001"},
        {"another user", "user_id", "d0d0d0d0-0000-4000-8000-000000000002"},
        {"no device", "device_id", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        workspace().add_task({{"title", "Kept in the file"}, {"version", 1}});
        ASSERT_EQ(client().snapshot(), "ok");
        // Written straight to the table, so the file holds an unsent comment whose survival the
        // comparison of the tables will show.
        client().execute(
            "INSERT INTO outbox(id,task_id,body,task_version,state) VALUES("
            "'00000000-0000-4000-8000-0000000000c1','00000000-0000-4000-8000-0000000000a1','hi',1,"
            "'pending')");
        // Gives the view a role and a pending comment, so that finding both gone later proves they
        // were cleared and were not merely absent.
        client().given([](ClientView& v) {
            v.role = "owner";
            v.pending.push_back(PendingComment{});
        });
        // The reference for the file, taken after all the preparation and before the identity
        // changes.
        const std::string before = client().tables();
        ASSERT_FALSE(coordinator().view()->tasks.empty());

        workspace().set(c.member, c.value);
        (void)client().published();
        auto checked = client().runtime.block_on(coordinator().authenticate());
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().sentence(), kRevoked);
        const ClientView& shown = *coordinator().view();
        EXPECT_TRUE(shown.tasks.empty());
        EXPECT_TRUE(shown.pending.empty());
        EXPECT_FALSE(shown.role.has_value());
        EXPECT_EQ(client().tables(), before);
        EXPECT_FALSE(client().published().has_value());

        // The worker ends on it, as revoked access.
        start();
        // The same refusal met by the worker is published, unlike the direct check above.
        ASSERT_TRUE(wait_status("unauthorized", kRevoked));
        EXPECT_TRUE(wait_until([&] { return worker_ended(); }));
        EXPECT_TRUE(coordinator().view()->tasks.empty());
        stop();
        // The workspace now has a changed identity, so the next case needs a new one.
        client_.reset();
    }
}

// Events that arrive on an open stream reach the view without another snapshot, and each leaves a
// row in `seen`.
TEST_F(Sync, GoesOnlineAndAppliesEventsInCursorOrder) {
    open(complete_seed(5));
    start();
    ASSERT_TRUE(wait_status("online"));
    // A first open takes a snapshot: the file rested on none.
    EXPECT_EQ(snapshots(), 1u);
    std::vector<std::string> titles;
    for (int i = 0; i < 5; ++i) {
        titles.push_back("Task " + std::to_string(i));
        workspace().add_task({{"title", titles.back()}, {"version", 1}});
    }
    const std::int64_t cursor = workspace().cursor();
    auto caught_up = wait_view([&](const ClientView& v) { return v.cursor == cursor; });
    ASSERT_TRUE(caught_up);
    std::vector<std::string> shown;
    for (const json& task : caught_up->tasks) shown.push_back(task.value("title", ""));
    // The order of tasks in the view is not part of this test, so the titles are sorted. The
    // expected ones, "Task 0" to "Task 4", already are.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, titles);
    EXPECT_EQ(caught_up->role, "owner");
    EXPECT_EQ(caught_up->workspace_name, "Design");
    EXPECT_EQ(client().rows("SELECT count(*) FROM seen"), "5;");
    EXPECT_EQ(snapshots(), 1u);
}

TEST_F(Sync, TheOutboxIsFlushedOnceSubscribedAndWhenACommentIsQueued) {
    // The idle limit is far longer than the silent steps below. An expiry during them would
    // reconnect on its own and upset the count of two streams at the end.
    open(complete_seed(3), {.idle = 10s, .pause = 100ms});
    const json created = workspace().add_task({{"title", "Commented"}, {"version", 1}});
    ASSERT_EQ(client().snapshot(), "ok");
    const std::string task_id = created["data"]["task_id"];
    const std::string queued_offline = "00000000-0000-4000-8000-0000000000c1";
    const std::string queued_online = "00000000-0000-4000-8000-0000000000c2";
    ASSERT_TRUE(coordinator().add_feedback(task_id, "Queued while offline", queued_offline));

    // An open stream without "subscribed" sends nothing.
    workspace().stream_silence(true);
    start();
    // One recorded frame means that the subscribe frame has arrived, so from here the worker is
    // waiting for its answer.
    ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
    // Gives a wrongly early flush time to show itself, since the absence of a request cannot be
    // waited for.
    sleep(300ms);
    EXPECT_EQ(feedback_posts(), 0u);
    EXPECT_EQ(coordinator().view()->connection, "connecting");

    // "subscribed": online, then the flush. The service's own event is held back, so the
    // comment is confirmed but stays queued until its feedback row is seen.
    workspace().stream_frame({{"type", "subscribed"}, {"workspace_id", workspace().workspace_id()}});
    ASSERT_TRUE(wait_until([&] { return workspace().effects(queued_offline) == 1; }));
    EXPECT_EQ(coordinator().view()->connection, "online");
    EXPECT_TRUE(wait_until([&] {
        return client().rows("SELECT feedback_id IS NOT NULL FROM outbox") == "1;";
    }));
    EXPECT_EQ(coordinator().view()->pending.size(), 1u);

    // The next stream's flush sends it again under its key, and its event takes it out.
    workspace().stream_silence(false);
    workspace().stream_close();
    auto delivered = wait_view([](const ClientView& v) {
        return v.connection == "online" && v.pending.empty() && v.feedback.size() == 1;
    });
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->feedback[0].value("body", ""), "Queued while offline");
    EXPECT_EQ(workspace().effects(queued_offline), 1u);
    // Two posts but a single effect: the second send carried the same key and did not create a
    // second comment.
    EXPECT_GE(feedback_posts(), 2u);

    // Queued while online: the wake-up sends it on the same stream.
    ASSERT_TRUE(coordinator().add_feedback(task_id, "Queued while online", queued_online));
    EXPECT_TRUE(wait_view([](const ClientView& v) {
        return v.pending.empty() && v.feedback.size() == 2;
    }));
    EXPECT_EQ(workspace().effects(queued_online), 1u);
    EXPECT_EQ(client().rows("SELECT count(*) FROM outbox"), "0;");
    // The second comment went out on the stream that delivered the first, not on a third one.
    EXPECT_EQ(service().streams_opened(), 2u);
}

TEST_F(Sync, TheSubscribeFrameIsCompactAndSorted) {
    open(complete_seed(42));
    start();
    ASSERT_TRUE(wait_status("online"));
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0],
              R"({"after":42,"code_review":true,"group_connections":true,"release_planning":true,)"
              R"("review_decisions":true,"type":"subscribe","workspace_id":")" +
                  workspace().workspace_id() + "\"}");
}

// Each refusal takes away one group of capabilities, first code review together with review
// decisions, then release planning. When the smallest frame is refused as well, the worker reports
// offline and pauses.
TEST_F(Sync, CapabilitiesFallBackOneRefusalAtATimeThenPause) {
    json seed = complete_seed(3);
    seed["stream"] = {{"legacy", 3}};
    open(seed, {.idle = 1500ms, .pause = 300ms});
    start();
    ASSERT_TRUE(wait_status("offline", kUnreachable));
    const std::vector<std::string> expected = {subscribe_frame(true, true),
                                               subscribe_frame(false, true),
                                               subscribe_frame(false, false)};
    const std::vector<std::string> sent = frames();
    // Guards the slice of the first three frames below.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3), expected);
    // After the pause, the reduced frame again; a service that then accepts it goes online.
    workspace().stream_legacy(2);
    ASSERT_TRUE(wait_status("online"));
    EXPECT_EQ(frames().back(), subscribe_frame(false, false));
    // Exactly one more frame: the worker kept to the reduced set after the pause and did not work
    // its way down from the full one again.
    EXPECT_EQ(frames().size(), 4u);
}

// The error code that triggers the fallback during subscribing means nothing about capabilities
// once the stream was accepted, so the worker reconnects with the same full frame.
TEST_F(Sync, AnInvalidSubscriptionAfterSubscribedKeepsEveryCapability) {
    open(complete_seed(3), {.idle = 1500ms, .pause = 300ms});
    start();
    ASSERT_TRUE(wait_status("online"));
    workspace().stream_error("invalid_subscription");
    ASSERT_TRUE(wait_status("offline", kUnreachable));
    ASSERT_TRUE(wait_status("online"));
    ASSERT_EQ(frames().size(), 2u);
    EXPECT_EQ(frames()[1], subscribe_frame(true, true));
}

// Covers refusals both while the stream is being opened and after it went online. All must end in
// the same status, clear the role and leave a worker that cannot be started again.
TEST_F(Sync, RevokedAccessEndsTheWorkerForGood) {
    struct Case {
        const char* name;
        std::function<void(torvi::testing::FakeWorkspace&)> before_start;
        std::function<void(torvi::testing::FakeWorkspace&)> once_online;
    };
    const Case cases[] = {
        {"a forbidden frame", {}, [](auto& w) { w.stream_error("forbidden"); }},
        {"an unauthorized frame", {}, [](auto& w) { w.stream_error("unauthorized"); }},
        {"a revoked token", {}, [](auto& w) { w.revoke(); }},
        {"401 on the upgrade", [](auto& w) { w.refuse_stream(401); }, {}},
        {"403 on the upgrade", [](auto& w) { w.refuse_stream(403); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(complete_seed(3));
        ASSERT_EQ(client().snapshot(), "ok");
        client().given([](ClientView& v) { v.role = "owner"; });
        // Each case fills in one of the two functions, and an empty one is skipped.
        if (c.before_start) c.before_start(workspace());
        start();
        if (c.once_online) {
            ASSERT_TRUE(wait_status("online"));
            c.once_online(workspace());
        }
        ASSERT_TRUE(wait_status("unauthorized", kRevoked));
        // The status is published before the task has necessarily finished, so the end is polled
        // for.
        EXPECT_TRUE(wait_until([&] { return worker_ended(); }));
        EXPECT_FALSE(coordinator().view()->role.has_value());
        // A later start does nothing, and stop leaves the status as it is.
        const std::size_t requests = service().requests().size();
        start();
        // Time for a restarted worker to send something, so that the unchanged request count means
        // that none runs.
        sleep(200ms);
        EXPECT_EQ(service().requests().size(), requests);
        stop();
        EXPECT_EQ(coordinator().view()->connection, "unauthorized");
        EXPECT_EQ(coordinator().view()->error, kRevoked);
        client_.reset();
    }
}

// The subscription must be confirmed before anything else arrives. Even a heartbeat, harmless
// later on, is then a protocol error that ends the worker without a retry.
TEST_F(Sync, FramesBeforeSubscribedAreUnsupportedData) {
    for (const char* type : {"heartbeat", "event"}) {
        SCOPED_TRACE(type);
        open(complete_seed(3));
        workspace().stream_before_subscribed(type);
        start();
        ASSERT_TRUE(wait_status("error", kUnsupported));
        EXPECT_TRUE(wait_until([&] { return worker_ended(); }));
        stop();
        // Unlike "unauthorized", the "error" status does not outlast a stop.
        EXPECT_EQ(coordinator().view()->connection, "offline");
        client_.reset();
    }
}

TEST_F(Sync, ASilentStreamExpiresAndHeartbeatsKeepOneOpen) {
    // Heartbeats at a third of the idle limit keep the stream alive. The 2 s pause leaves time to
    // count the streams after the expiry, before the worker opens another.
    open(complete_seed(3), {.idle = 300ms, .pause = 2s});
    workspace().stream_heartbeat(100ms);
    start();
    ASSERT_TRUE(wait_status("online"));
    // Several idle periods on the one stream.
    sleep(1200ms);
    EXPECT_EQ(coordinator().view()->connection, "online");
    EXPECT_EQ(service().streams_opened(), 1u);

    // With the next heartbeat an hour away the stream is silent, and the 300 ms limit expires.
    workspace().stream_heartbeat(1h);
    ASSERT_TRUE(wait_status("offline", kUnreachable));
    EXPECT_EQ(service().streams_opened(), 1u);
}

// An event that skips a cursor cannot be applied, so the worker takes a snapshot and reconnects.
// That snapshot also serves the following cycle, which must not take one of its own.
TEST_F(Sync, AGapIsAnsweredByASnapshotAndTheNextCycleForcesNone) {
    // Without group connections every cycle that checks the refresh takes a snapshot.
    json seed = complete_seed(3);
    seed["workspace"]["group_connection_version"] = 0;
    // The 1 s pause keeps the next cycle away while the snapshot count and the cursor are checked.
    open(seed, {.idle = 1500ms, .pause = 1s});
    start();
    ASSERT_TRUE(wait_status("online"));
    const std::size_t before = snapshots();
    // The model's next event, renumbered to skip one, sent while its own copy is held back.
    workspace().stream_silence(true);
    const json event = workspace().emit("release.changed", {{"plan_version", 2}});
    json skipped = event;
    // The cache is at cursor 3 and the real event is 4, so this frame claims 5 and 4 appears lost.
    // Its own event id keeps it from passing as the same event.
    skipped["cursor"] = event["cursor"].get<std::int64_t>() + 1;
    skipped["event_id"] = "e0e0e0e0-0000-4000-8000-000000000001";
    workspace().stream_frame({{"type", "event"}, {"event", skipped}});
    ASSERT_TRUE(wait_status("offline", kResync));
    EXPECT_EQ(snapshots(), before + 1);
    // The cursor is the service's own, brought by the snapshot, and not the higher one claimed by
    // the frame.
    EXPECT_EQ(coordinator().view()->cursor, event["cursor"].get<std::int64_t>());
    workspace().stream_silence(false);
    ASSERT_TRUE(wait_status("online"));
    EXPECT_EQ(snapshots(), before + 1);
}

TEST_F(Sync, AResyncDemandTakesOneSnapshot) {
    open(complete_seed(3), {.idle = 1500ms, .pause = 300ms});
    start();
    ASSERT_TRUE(wait_status("online"));
    const std::size_t before = snapshots();
    workspace().stream_resync();
    ASSERT_TRUE(wait_status("offline", kResync));
    ASSERT_TRUE(wait_status("online"));
    // Counted once the worker is online again, so it covers both the demand and the reconnection
    // after it.
    EXPECT_EQ(snapshots(), before + 1);
}

TEST_F(Sync, AWakeUpEndsThePauseAtOnce) {
    // A pause of an hour is far beyond the 20 s that `wait_status` allows, so going online again
    // can only come from the wake-up.
    open(complete_seed(3), {.idle = 1500ms, .pause = 1h});
    start();
    ASSERT_TRUE(wait_status("online"));
    workspace().stream_close();
    ASSERT_TRUE(wait_status("offline", kUnreachable));
    // What queuing a comment does.
    coordinator().inner().flush_wakeup.notify();
    ASSERT_TRUE(wait_status("online"));
    EXPECT_EQ(service().streams_opened(), 2u);
}

// Losing the connection does not make the cache stale: the worker subscribes again from its cursor
// and later events reach it over the new stream, with no new snapshot.
TEST_F(Sync, AnOutageIsRiddenOutWithoutASnapshot) {
    open(complete_seed(3), {.idle = 1500ms, .pause = 100ms});
    start();
    ASSERT_TRUE(wait_status("online"));
    const std::size_t before = snapshots();
    // Longer than the 100 ms pause, so reconnecting can fail before it succeeds.
    service().outage(300ms);
    ASSERT_TRUE(wait_status("offline", kUnreachable));
    ASSERT_TRUE(wait_status("online"));
    workspace().add_task({{"title", "After the outage"}, {"version", 1}});
    const std::int64_t cursor = workspace().cursor();
    EXPECT_TRUE(wait_view([&](const ClientView& v) { return v.cursor == cursor; }));
    EXPECT_EQ(snapshots(), before);
}

// Runs retry twice on the same failed comment. With access revoked it must change no row, start no
// worker and publish nothing. From offline it puts the comment back in the queue, clears its error
// and starts the worker.
TEST_F(Sync, RetryRequeuesFailedCommentsUnlessAccessWasRevoked) {
    open(complete_seed(3));
    client().execute(
        "INSERT INTO outbox(id,task_id,body,task_version,state,error) VALUES("
        "'00000000-0000-4000-8000-0000000000c1','00000000-0000-4000-8000-0000000000a1','hi',1,"
        "'failed','The workspace rejected this request. Review the pending comment.')");

    // Set without publishing, so anything `published` returns afterwards comes from the retry.
    client().given([](ClientView& v) { v.connection = "unauthorized"; });
    retry();
    EXPECT_EQ(client().rows("SELECT state FROM outbox"), "failed;");
    EXPECT_FALSE(coordinator().inner().worker.lock()->has_value());
    EXPECT_FALSE(client().published().has_value());

    client().given([](ClientView& v) { v.connection = "offline"; });
    retry();
    // `rows` returns the first column only, so both values are joined into one. Without ifnull a
    // null error would make the whole text null.
    EXPECT_EQ(client().rows("SELECT state||','||ifnull(error,'null') FROM outbox"),
              "pending,null;");
    auto published = client().published();
    ASSERT_TRUE(published);
    // The row was inserted behind the view's back, so its presence here shows that retry read the
    // queue from the table again.
    ASSERT_EQ(published->pending.size(), 1u);
    EXPECT_EQ(published->pending[0].state, "pending");
    ASSERT_TRUE(wait_status("online"));
}

// Requeuing needs the outbox table. When that fails, the failure is shown as the status and the
// worker slot stays empty.
TEST_F(Sync, RetryOnABrokenCacheStartsNothing) {
    open(complete_seed(3));
    client().execute("DROP TABLE outbox");
    retry();
    EXPECT_EQ(coordinator().view()->connection, "error");
    EXPECT_EQ(coordinator().view()->error, std::string(sentences::cache_failed));
    EXPECT_FALSE(coordinator().inner().worker.lock()->has_value());
}

// Each case brings the worker to one particular wait, stops it there and checks the status and the
// file. The file must hold either nothing new or the results of steps that were finished.
TEST_F(Sync, StopAtEveryWaitShowsOfflineAndLeavesOnlyCompletedSteps) {
    struct Case {
        const char* name;
        std::function<void(Sync&)> arrange;
        // Reached the wait: the worker is waiting there.
        std::function<bool(Sync&)> waiting;
        // Whether the tables should differ from those of the newly opened file: false for the
        // cases held at the identity or snapshot request, true for those that got past them.
        bool snapshot_saved;
        // Checks of what the stop left, beyond the status.
        std::function<void(Sync&)> left = {};
    };
    // Suffers no race with earlier traffic, because each case opens its own service and the counts
    // start at zero.
    auto request_count = [](Sync& s, const char* suffix) {
        std::size_t n = 0;
        for (const auto& r : s.service().requests())
            if (r.target.ends_with(suffix)) ++n;
        return n;
    };
    const Case cases[] = {
        {"identity held",
         [](Sync& s) {
             // A reply held under a name that is not released here, so the request stays
             // unanswered until the stop.
             Reply held = Reply::json(200, "{}");
             held.hold = "never";
             s.workspace().fault("GET", "identity", held);
         },
         [&](Sync& s) { return request_count(s, "/identity") == 1; }, false},
        {"snapshot held",
         [](Sync& s) {
             Reply held = Reply::json(200, "{}");
             held.hold = "never";
             s.workspace().fault("GET", "snapshot", held);
         },
         [&](Sync& s) { return request_count(s, "/snapshot") == 1; }, false},
        {"a connect never answered", [](Sync& s) { s.workspace().refuse_stream(-1); },
         [&](Sync& s) { return request_count(s, "/v1/stream") == 1; }, true},
        {"waiting for subscribed", [](Sync& s) { s.workspace().stream_silence(true); },
         [](Sync& s) { return s.frames().size() == 1; }, true},
        {"between frames", {},
         [](Sync& s) { return s.coordinator().view()->connection == "online"; }, true},
        {"a flush's POST held",
         [](Sync& s) {
             const json created = s.workspace().add_task({{"title", "Commented"}, {"version", 1}});
             // The snapshot puts the task into the cache before a comment is queued on it. A fatal
             // assertion here leaves only this lambda, not the test.
             ASSERT_EQ(s.client().snapshot(), "ok");
             const std::string task_id = created["data"]["task_id"];
             s.workspace().hold_before("POST", "tasks/" + task_id + "/feedback", "posted");
             ASSERT_TRUE(s.coordinator().add_feedback(task_id, "Held on the wire").has_value());
         },
         [](Sync& s) { return s.service().held("posted") == 1; }, true,
         [](Sync& s) {
             // The comment is neither lost nor marked as delivered. Its outcome was unknown at the
             // stop, so it stays pending and can be sent again.
             EXPECT_EQ(s.client().rows("SELECT state||','||ifnull(feedback_id,'none') FROM outbox"),
                       "pending,none;");
             ASSERT_EQ(s.coordinator().view()->pending.size(), 1u);
             EXPECT_EQ(s.coordinator().view()->pending[0].state, "pending");
             // Let go after the client went, the service applies it; nothing follows here.
             s.service().release("posted");
             EXPECT_TRUE(s.wait_until([&] { return s.service().held("posted") == 0; }));
         }},
        {"the pause", [](Sync& s) { s.workspace().refuse_stream(500); },
         [](Sync& s) {
             // This wait shows an error along with "offline", so the later check for no error
             // proves that stop cleared it.
             auto v = s.coordinator().view();
             return v->connection == "offline" && v->error == kUnreachable;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both timings exceed the 20 s limit of the waits, so neither an idle expiry nor the end
        // of a pause can move the worker on before the stop.
        open(complete_seed(3), {.idle = 30s, .pause = 1h});
        // Taken before `arrange`, so rows that a case prepares count as changes too.
        const std::string untouched = client().tables();
        if (c.arrange) c.arrange(*this);
        start();
        ASSERT_TRUE(wait_until([&] { return c.waiting(*this); }));
        stop();
        EXPECT_EQ(coordinator().view()->connection, "offline");
        EXPECT_EQ(coordinator().view()->error, std::nullopt);
        // Checked without polling: when stop returns, the worker must already have finished.
        EXPECT_TRUE(coordinator().inner().worker.lock()->value_or(torvi::platform::TaskHandle())
                        .finished());
        if (c.snapshot_saved)
            EXPECT_NE(client().tables(), untouched);
        else
            EXPECT_EQ(client().tables(), untouched);
        if (c.left) c.left(*this);
        // Nothing of the old worker follows.
        sleep(100ms);
        EXPECT_EQ(coordinator().view()->connection, "offline");
        client_.reset();
    }
}

// Events that are waiting together are saved in batches. The first run puts a snapshot in the
// file, so the second has to catch up on 200 events over the stream.
TEST_F(Sync, ABacklogIsAppliedInFewerSavesThanEvents) {
    open(complete_seed(3));
    start();
    ASSERT_TRUE(wait_status("online"));
    stop();
    // The triggers add a row for each write to `canonical`. Both inserts and updates are watched,
    // so the count does not depend on which one a save uses.
    client().execute(
        "CREATE TABLE saves(n INTEGER);"
        "CREATE TRIGGER saved_update AFTER UPDATE ON canonical BEGIN INSERT INTO saves VALUES(1); "
        "END;"
        "CREATE TRIGGER saved_insert AFTER INSERT ON canonical BEGIN INSERT INTO saves VALUES(1); "
        "END;");
    for (int i = 0; i < 200; ++i) workspace().add_task({{"title", "Backlog"}, {"version", 1}});
    const std::int64_t cursor = workspace().cursor();
    const std::size_t snapshots_before = snapshots();
    start();
    ASSERT_TRUE(wait_view([&](const ClientView& v) { return v.cursor == cursor; }));
    EXPECT_EQ(coordinator().view()->tasks.size(), 200u);
    // Batching the saves must not drop the record of single events.
    EXPECT_EQ(client().rows("SELECT count(*) FROM seen"), "200;");
    EXPECT_EQ(snapshots(), snapshots_before);
    // The text ends in ";", where stoi stops reading.
    const int saves = std::stoi(client().rows("SELECT count(*) FROM saves"));
    // Shows that the triggers fired at all. Without it, a count of zero would pass the next check.
    EXPECT_GT(saves, 0);
    EXPECT_LT(saves, 200);
}

// An event too large for a stream frame would be met again on every reconnection from the same
// cursor. One snapshot carries the cache past it, and the stream then continues normally.
TEST_F(Sync, AnOversizedEventIsPassedByOneSnapshot) {
    open(complete_seed(3), {.idle = 1500ms, .pause = 100ms});
    start();
    ASSERT_TRUE(wait_status("online"));
    const std::size_t before = snapshots();
    const std::size_t streams = service().streams_opened();
    const json oversized = workspace().oversize_event();
    workspace().add_task({{"title", "After the big one"}, {"version", 1}});
    const std::int64_t cursor = workspace().cursor();
    // Both conditions must hold in one view, since the snapshot can bring the cursor up to date
    // before the worker is back online.
    ASSERT_TRUE(wait_view([&](const ClientView& v) {
        return v.connection == "online" && v.cursor == cursor;
    }));
    EXPECT_EQ(snapshots(), before + 1);
    // It stays online: no more cycles, no more snapshots.
    sleep(500ms);
    EXPECT_EQ(coordinator().view()->connection, "online");
    EXPECT_EQ(snapshots(), before + 1);
    // A single reconnection was enough.
    EXPECT_EQ(service().streams_opened(), streams + 1);
    // Confirms the premise of the test: the event really was above the frame limit.
    EXPECT_GT(oversized.dump().size(), kStreamFrameLimit);
}

}  // namespace
}  // namespace torvi_client::sync_test
