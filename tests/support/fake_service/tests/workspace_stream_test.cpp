// The workspace model's event stream: the upgrade, the subscribe frame's checks and refusals,
// the backlog and live events, heartbeats, the resync and revoke knobs, and an outage.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"
#include "torvi/platform/websocket_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"

namespace torvi::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::StreamItem;
using platform::Task;
using platform::WebSocketStream;

// What one connection attempt produced. A failed connect sets only `error`; otherwise `frames`
// holds what arrived and `ended` stays empty when the wanted count was reached first.
struct Opened {
    std::optional<platform::WebSocketError> error;
    std::vector<json> frames;  // the text frames, up to the first other item
    std::optional<StreamItem::Kind> ended;
};

// Drives the fake service over a real loopback connection. Each call to `open` makes a fresh
// stream and blocks the test until it has its frames, while the workspace's log, knobs and devices
// carry over between calls within one test.
class WorkspaceStreamTest : public ::testing::Test {
  protected:
    std::string subscribe(std::int64_t after) const {
        return json{{"type", "subscribe"}, {"workspace_id", workspace.workspace_id()},
                    {"after", after}}
            .dump();
    }

    // Opens the stream, sends `first`, then reads until `count` frames or an ending.
    Opened open(std::string first, std::size_t count, std::string token = "",
                std::chrono::milliseconds idle = 1500ms) {
        // The fake service is reached without TLS, which the client must be told to allow. The
        // idle timeout is there so that a stream that goes quiet ends the read loop instead of
        // hanging the test.
        platform::WebSocketSettings settings;
        settings.allow_plain_loopback = true;
        settings.idle_timeout = idle;
        settings.message_limit = 1 << 20;
        std::string url = "ws" + service.origin().substr(4) + "/v1/stream";
        // An empty `token` stands for the workspace's own, so this helper cannot send an empty
        // bearer token.
        std::vector<platform::HttpHeader> headers{
            {"Authorization", "Bearer " + (token.empty() ? workspace.token() : token)}};
        // The lambda captures nothing and takes its arguments by value, so the coroutine's own
        // frame keeps them alive across every suspension.
        return runtime.block_on(
            [](std::string u, std::vector<platform::HttpHeader> h, platform::WebSocketSettings s,
               std::string text, std::size_t n,
               std::function<void()> after_first) -> Task<Opened> {
                Opened opened;
                auto stream = co_await WebSocketStream::connect(u, h, s);
                if (!stream) {
                    opened.error = stream.error();
                    co_return opened;
                }
                co_await stream->send_text(text);
                // Every text frame counts towards `n`, heartbeats and errors included, so a test
                // must allow for them in the count it asks for.
                while (opened.frames.size() < n) {
                    StreamItem item = co_await stream->next();
                    if (item.kind != StreamItem::Kind::text) {
                        opened.ended = item.kind;
                        break;
                    }
                    opened.frames.push_back(json::parse(item.payload));
                    // Runs inside the coroutine between two reads, while the stream is still open,
                    // so whatever the hook changes can show up in the next item.
                    if (opened.frames.size() == 1 && after_first) after_first();
                }
                co_return opened;
            }(url, headers, settings, std::move(first), count, during));
    }

    // The upgrade's refusal status for the token, 0 when the stream opened.
    int refusal(const std::string& token) {
        const Opened opened = open(subscribe(2), 1, token);
        return opened.error ? opened.error->status : 0;
    }

    // Redeems `code` through the enrollment route for a device of `token`; the reply's status.
    int redeem(const std::string& code, const std::string& token) {
        platform::HttpClientSettings settings;
        settings.allow_plain_loopback = true;
        auto client = platform::HttpClient::create(settings);
        // 0 is no HTTP status, so it marks a client that could not be made or a request without a
        // reply, and fails any comparison with 200.
        if (!client) return 0;
        platform::HttpRequest request;
        request.method = "POST";
        request.url = service.origin() + "/v1/enrollment/redeem";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json{{"code", code},
                            {"device_name", "Laptop"},
                            {"device_token", token},
                            {"workspace_name", "Elsewhere"}}
                           .dump();
        return runtime.block_on(
            [](platform::HttpClient c, platform::HttpRequest r) -> Task<int> {
                auto reply = co_await c.send(std::move(r));
                co_return reply ? reply->status() : 0;
            }(std::move(*client), std::move(request)));
    }

    // Members are destroyed in reverse order: the workspace goes before the service it was built
    // on, and the runtime outlives both.
    platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    FakeService service;
    // The log starts at cursor 2, so `subscribe(2)` asks for everything added since the seed and
    // has no backlog on a fresh workspace.
    FakeWorkspace workspace{service, json{{"workspace", {{"cursor", 2}}}}};
    // Run once the first frame has arrived.
    std::function<void()> during;
};

const json kRefused = {{"type", "error"}, {"code", "invalid_subscription"}};

TEST_F(WorkspaceStreamTest, SubscribedThenTheBacklogThenLiveEventsAndHeartbeats) {
    const json first = workspace.add_task({{"title", "One"}});
    const json second = workspace.add_task({{"title", "Two"}});
    // Short enough for heartbeats to fill the remaining frames well within the 1500ms idle
    // timeout.
    workspace.stream_heartbeat(50ms);
    json live;
    // The task is added only once "subscribed" has arrived, so it cannot be part of the backlog
    // that existed at the subscription.
    during = [&] { live = workspace.add_task({{"title", "Three"}}); };
    const std::string frame = subscribe(2);
    // Five frames are the acknowledgement, two backlog events, and two more shared between the
    // live event and heartbeats.
    const Opened opened = open(frame, 5);
    ASSERT_FALSE(opened.error);
    ASSERT_EQ(opened.frames.size(), 5u);
    EXPECT_EQ(opened.frames[0], (json{{"type", "subscribed"}, {"workspace_id", workspace.workspace_id()}}));
    std::vector<json> events;
    bool heartbeat = false;
    for (std::size_t i = 1; i < opened.frames.size(); ++i) {
        if (opened.frames[i]["type"] == "heartbeat") heartbeat = true;
        if (opened.frames[i]["type"] == "event") events.push_back(opened.frames[i]["event"]);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], first);
    EXPECT_EQ(events[1], second);
    // Heartbeats run on a timer and may take both of the last two places before the live event.
    // With three events the live one must match; with two, the other frames must include a
    // heartbeat.
    if (events.size() == 3) {
        EXPECT_EQ(events[2], live);
    } else {
        EXPECT_TRUE(heartbeat);
    }
    // Compares the exact text sent, which is why the frame was kept in a variable.
    EXPECT_EQ(service.stream_frames(), std::vector<std::string>{frame});
}

TEST_F(WorkspaceStreamTest, RefusesSubscribeFramesItCannotServe) {
    struct Case {
        const char* name;
        // The level handed to `stream_legacy`. The same `release_planning` frame is accepted at
        // level 1 and refused at level 2, so the level alone decides that pair.
        int legacy;
        json frame;
        bool refused;
    };
    const std::string id(FakeWorkspace::kWorkspaceId);
    const Case cases[] = {
        {"not a subscribe frame", 0, {{"type", "hello"}, {"workspace_id", id}, {"after", 2}}, true},
        {"another workspace", 0,
         {{"type", "subscribe"}, {"workspace_id", "00000000-0000-4000-8000-000000000000"}, {"after", 2}},
         true},
        {"a cursor that is not an integer", 0,
         {{"type", "subscribe"}, {"workspace_id", id}, {"after", 2.5}}, true},
        {"code review at level 1", 1,
         {{"type", "subscribe"}, {"workspace_id", id}, {"after", 2}, {"code_review", true}}, true},
        {"release planning at level 1", 1,
         {{"type", "subscribe"}, {"workspace_id", id}, {"after", 2}, {"release_planning", true}},
         false},
        {"release planning at level 2", 2,
         {{"type", "subscribe"}, {"workspace_id", id}, {"after", 2}, {"release_planning", true}},
         true},
        {"anything at level 3", 3, {{"type", "subscribe"}, {"workspace_id", id}, {"after", 2}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, zero included, so that no case inherits the level of the one before.
        workspace.stream_legacy(c.legacy);
        const Opened opened = open(c.frame.dump(), 1);
        // These refusals come after a successful upgrade, as a text frame, so even a refused case
        // yields one frame and no connect error.
        ASSERT_EQ(opened.frames.size(), 1u);
        if (c.refused)
            EXPECT_EQ(opened.frames[0], kRefused);
        else
            EXPECT_EQ(opened.frames[0]["type"], "subscribed");
    }
}

TEST_F(WorkspaceStreamTest, ACursorOutsideTheLogIsAskedToResynchronize) {
    // From the seed's cursor 2, five tasks take the log to cursors 3 to 7.
    for (int i = 0; i < 5; ++i) workspace.add_task({{"title", "Task"}});
    workspace.stream_log_window(2);
    // A window of two keeps events 6 and 7. A client at 4 still needs 5, which is gone; a client
    // at 5 needs only 6 and 7.
    EXPECT_EQ(open(subscribe(4), 1).frames.at(0), (json{{"type", "resync_required"}}));
    EXPECT_EQ(open(subscribe(5), 1).frames.at(0)["type"], "subscribed");
    // Before the seed's cursor the model knows no events at all.
    workspace.stream_log_window(1000);
    // The window is now wider than the log, so trimming cannot be the cause of this answer.
    EXPECT_EQ(open(subscribe(1), 1).frames.at(0), (json{{"type", "resync_required"}}));
}

TEST_F(WorkspaceStreamTest, UpgradesNeedTheTokenAndRevokingEndsOpenStreams) {
    EXPECT_EQ(open(subscribe(2), 1, "another-token-0123456789abcdef0123").error->status, 401);
    // The knob refuses the upgrade even with the right token, and stays on until it is set back to
    // 0.
    workspace.refuse_stream(403);
    EXPECT_EQ(open(subscribe(2), 1).error->status, 403);
    workspace.refuse_stream(0);

    // Revokes while the stream is open, so the second frame is the error that the revocation
    // pushes to it.
    during = [&] { workspace.revoke(); };
    const Opened opened = open(subscribe(2), 2);
    ASSERT_EQ(opened.frames.size(), 2u);
    EXPECT_EQ(opened.frames[1], (json{{"type", "error"}, {"code", "unauthorized"}}));
    // The same token that opened the stream above is now turned away at the upgrade.
    EXPECT_EQ(open(subscribe(2), 1).error->status, 401);
}

TEST_F(WorkspaceStreamTest, ARedeemedMemberDeviceSubscribesWithItsOwnToken) {
    const std::string member_token(64, 'd');
    const std::string founder_token(64, 'e');
    const auto invitations = workspace.enrollment().add_invitations(1);
    const auto setups = workspace.enrollment().add_setup_codes(1);
    // Shows that the token is unknown beforehand, so the later success comes from redeeming the
    // invitation.
    EXPECT_EQ(refusal(member_token), 401);

    ASSERT_EQ(redeem(invitations[0], member_token), 200);
    const Opened opened = open(subscribe(2), 1, member_token);
    ASSERT_FALSE(opened.error);
    ASSERT_EQ(opened.frames.size(), 1u);
    EXPECT_EQ(opened.frames[0],
              (json{{"type", "subscribed"}, {"workspace_id", workspace.workspace_id()}}));
    // A setup code's device owns a new workspace, not this one.
    ASSERT_EQ(redeem(setups[0], founder_token), 200);
    // The redemption itself succeeded, so the 401 shows that a valid device is still bound to its
    // own workspace.
    EXPECT_EQ(refusal(founder_token), 401);
    // A seeded further device subscribes the same way.
    const std::string seeded = workspace.add_device("5e2d1c0b-9a87-4654-8321-0fedcba98765")["token"];
    EXPECT_FALSE(open(subscribe(2), 1, seeded).error);
    // Revoking refuses the member devices as it does the seed's token.
    workspace.revoke();
    EXPECT_EQ(refusal(member_token), 401);
    EXPECT_EQ(refusal(seeded), 401);
}

TEST_F(WorkspaceStreamTest, AnOutageDropsStreamsRefusesThenListensOnTheSamePort) {
    const std::uint16_t port = service.port();
    // The outage starts after the first frame, so the stream is cut while the client waits for its
    // second.
    during = [&] { service.outage(300ms); };
    const Opened dropped = open(subscribe(2), 2);
    EXPECT_EQ(dropped.frames.size(), 1u);
    ASSERT_TRUE(dropped.ended);
    EXPECT_EQ(*dropped.ended, StreamItem::Kind::read_failed);
    // Left in place, the hook would start another outage as soon as a later attempt received its
    // first frame.
    during = {};
    // Has to run within the 300ms outage. Nothing is listening then, so the connection itself
    // fails, unlike the upgrades refused with a status.
    const Opened refused = open(subscribe(2), 1);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, platform::WebSocketErrorKind::connect_failed);
    std::optional<Opened> again;
    // Stops at the first attempt that connects. The 200 pauses of 10ms allow at least two seconds,
    // well past the 300ms outage, without relying on an exact return time.
    for (int attempt = 0; attempt < 200 && !(again && !again->error); ++attempt) {
        std::this_thread::sleep_for(10ms);
        again = open(subscribe(2), 1);
    }
    ASSERT_TRUE(again && !again->error);
    EXPECT_EQ(again->frames.at(0)["type"], "subscribed");
    // A client that keeps retrying its old address can only recover if the port is unchanged.
    EXPECT_EQ(service.port(), port);
}

}  // namespace
}  // namespace torvi::testing
