/*
 * Drives WebSocketStream against a scripted FakeService and checks what the client reports for
 * accepted streams, refused upgrades and failed handshakes. A test gives the service its script
 * before connecting, then blocks on a coroutine that connects, sends a first frame and reads
 * items. Simple cases go through run and follow, which hand back a Session; cases about waking,
 * polling and cancelling write their own coroutine. The Stream tests run over both plain and TLS
 * transports, while the StreamTls tests build their own runtime and cover certificates, protocol
 * versions, schemes and the connect deadline.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"
#include "torvi/platform/websocket_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/test_pki.h"

namespace torvi::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::StreamScript;
using testing::StreamStep;
using Kind = StreamItem::Kind;

// Used on both sides: script_of gives it to the service and bearer sends it, so an upgrade matches
// unless a test passes another value.
constexpr const char* token = "0123456789abcdef0123456789abcdef";
constexpr const char* subscribe = R"({"type":"subscribe","after":42})";

// The 1.5 s idle deadline is short enough for the 5 s silence case to run into it. With the
// built-in roots off, the test CA is the only root given, so a certificate has to chain to it to
// be accepted.
WebSocketSettings test_settings() {
    WebSocketSettings settings;
    settings.connect_timeout = 5s;
    settings.idle_timeout = 1500ms;
    settings.allow_plain_loopback = true;
    settings.tls.builtin_roots = false;
    settings.tls.extra_roots_pem = {testing::test_pki().ca_pem};
    return settings;
}

std::string stream_url(const FakeService& service) {
    std::string origin = service.origin();
    return (origin.starts_with("https") ? "wss" : "ws") + origin.substr(origin.find(':')) + "/v1/stream";
}

// With stay_open false the service drops the connection once the steps are done; run also reads
// the flag to decide whether the first write must have succeeded.
StreamScript script_of(std::vector<StreamStep> steps, bool stay_open = true) {
    StreamScript script;
    script.token = token;
    script.steps = std::move(steps);
    script.stay_open = stay_open;
    return script;
}

StreamScript refusing(int status) {
    StreamScript script = script_of({});
    script.refuse_status = status;
    return script;
}

std::vector<HttpHeader> bearer(std::string value = token) {
    return {{"Authorization", "Bearer " + value}};
}

// When error is set the connection was never made, so sent stays false and items stays empty.
struct Session {
    std::optional<WebSocketError> error;
    bool sent = false;               // the subscribe frame was written
    std::vector<StreamItem> items;  // up to and including the first final item
};

// Connects, sends the subscribe frame, then collects items until a final one (or `limit`).
Task<Session> follow(std::string url, std::vector<HttpHeader> headers, WebSocketSettings settings,
                     std::size_t limit) {
    // The parameters are taken by value because a coroutine keeps them in its own frame, where
    // they outlive any temporary of the caller across suspensions.
    Session session;
    auto stream = co_await WebSocketStream::connect(std::move(url), std::move(headers), settings);
    if (!stream) {
        session.error = stream.error();
        co_return session;
    }
    // The result is recorded rather than acted on: reading goes on after a failed write, so the
    // reason for the ending still shows up as an item.
    session.sent = co_await stream->send_text(subscribe);
    while (session.items.size() < limit) {
        StreamItem item = co_await stream->next();
        // Copied before the move below, since item must not be relied on afterwards.
        const Kind kind = item.kind;
        session.items.push_back(std::move(item));
        // Kinds that continue are listed and all others end the loop, so a new kind counts as
        // final until it is added here.
        if (kind != Kind::text && kind != Kind::ping && kind != Kind::pong) break;
    }
    co_return session;
}

class Stream : public ::testing::TestWithParam<FakeService::Transport> {
protected:
    Runtime runtime{Runtime::Options{.threads = 2, .blocking_threads = 1}};
    FakeService service{GetParam()};

    // Only the headers argument can cause a token mismatch, because the script's token is set here
    // again. The limit counts pings and pongs too; a test that reaches it gets a last item that
    // need not be final.
    Session run(StreamScript script, std::size_t limit = 16,
                WebSocketSettings settings = test_settings(), std::vector<HttpHeader> headers = bearer()) {
        script.token = token;
        // Read before the script is moved into the service on the next line.
        const bool dropped = !script.stay_open;
        service.stream(std::move(script));
        Session session =
            runtime.block_on(follow(stream_url(service), std::move(headers), settings, limit));
        // A service that drops the connection right after reading the subscribe frame can end
        // the stream before the write is reported done; the write then reports the ending.
        if (!session.error && !dropped) {
            EXPECT_TRUE(session.sent);
        }
        return session;
    }
};

std::vector<Kind> kinds(const Session& session) {
    std::vector<Kind> result;
    for (const auto& item : session.items) result.push_back(item.kind);
    return result;
}

TEST_P(Stream, SendsTheUpgradeAndFirstFrameThenReceivesFrames) {
    auto session = run(script_of({StreamStep::text("one"),
                                              StreamStep::text("two"),
                                              StreamStep::close()}));
    // The streamed detail is evaluated only when the assertion fails, which is exactly when error
    // holds a value.
    ASSERT_FALSE(session.error) << session.error->detail;
    EXPECT_EQ(kinds(session), (std::vector<Kind>{Kind::text, Kind::text, Kind::closed}));
    EXPECT_EQ(session.items[0].payload, "one");
    EXPECT_EQ(session.items[1].payload, "two");
    EXPECT_EQ(service.stream_frames(), std::vector<std::string>{subscribe});
    auto upgrade = service.requests().at(0);
    EXPECT_EQ(upgrade.target, "/v1/stream");
    EXPECT_EQ(upgrade.header("Authorization"), std::string("Bearer ") + token);
}

// Each case scripts one way for a stream to end and compares only the last item's kind. The
// oversize case, 131073 bytes, is one byte more than the next test expects to be accepted.
TEST_P(Stream, EachEndingIsReportedAsItself) {
    const struct {
        const char* name;
        std::vector<StreamStep> steps;
        bool stay_open;
        Kind last;
    } cases[] = {
        {"close frame", {StreamStep::close()}, true, Kind::closed},
        {"binary frame", {StreamStep::binary("\x01\x02")}, true, Kind::binary},
        {"oversize message", {StreamStep::oversize(131073)}, true, Kind::too_large},
        {"dropped connection", {}, false, Kind::read_failed},
        {"silence", {StreamStep::silence(5s)}, true, Kind::idle_expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = run(script_of(c.steps, c.stay_open));
        ASSERT_FALSE(session.error) << session.error->detail;
        ASSERT_FALSE(session.items.empty());
        EXPECT_EQ(session.items.back().kind, c.last) << session.items.back().payload;
    }
}

// The other side of the boundary: 131072 bytes (128 * 1024) must arrive whole as a text item, and
// the stream must still be usable for the close that follows.
TEST_P(Stream, MessageOfExactlyTheLimitIsAccepted) {
    auto session = run(script_of({StreamStep::oversize(131072),
                                              StreamStep::close()}));
    ASSERT_FALSE(session.error);
    ASSERT_EQ(kinds(session), (std::vector<Kind>{Kind::text, Kind::closed}));
    EXPECT_EQ(session.items[0].payload.size(), 131072u);
}

TEST_P(Stream, PingsAreAnsweredAndKeepTheStreamAlive) {
    // Pings every 300 ms for well past the 1.5 s idle deadline, then one text frame.
    std::vector<StreamStep> steps;
    // Eight rounds of 300 ms make 2.4 s, past the 1.5 s deadline, while no single gap exceeds 300
    // ms. If pings did not restart the idle clock, the stream would end before the text frame.
    for (int i = 0; i < 8; ++i) {
        steps.push_back(StreamStep::ping("p"));
        steps.push_back(StreamStep::silence(300ms));
    }
    steps.push_back(StreamStep::text("after pings"));
    steps.push_back(StreamStep::close());
    // The script yields ten items (eight pings, a text, a close), so a limit of 64 cannot cut the
    // stream short.
    auto session = run(script_of(steps), 64);
    ASSERT_FALSE(session.error);
    auto k = kinds(session);
    EXPECT_EQ(std::count(k.begin(), k.end(), Kind::ping), 8);
    // Guards the index below: size() is unsigned, so subtracting 2 from a smaller size would wrap
    // around.
    ASSERT_GE(k.size(), 2u);
    EXPECT_EQ(session.items[k.size() - 2].payload, "after pings");
    EXPECT_EQ(k.back(), Kind::closed);
}

// The first case passes status 0 and relies on the differing token for its refusal; the other two
// send the right token and are refused by status. A 401-like refusal and 403 share one error kind,
// while 503 has its own.
TEST_P(Stream, RefusedUpgradesAreToldApart) {
    const struct {
        const char* name;
        int refuse_status;
        std::string sent_token;
        WebSocketErrorKind expected;
    } cases[] = {
        {"wrong token", 0, "another-token-another-token-0000", WebSocketErrorKind::unauthorized},
        {"403", 403, token, WebSocketErrorKind::unauthorized},
        {"503", 503, token, WebSocketErrorKind::upgrade_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = run(refusing(c.refuse_status), 16, test_settings(),
                           bearer(c.sent_token));
        ASSERT_TRUE(session.error);
        EXPECT_EQ(session.error->kind, c.expected);
    }
    // Checked after the loop, so it covers all three cases: a refused upgrade must not count as an
    // opened stream.
    EXPECT_EQ(service.streams_opened(), 0u);
}

TEST_P(Stream, WakeUpEndsTheWaitWithoutLosingFrames) {
    // The reply is held back until the client sends another text, so no frame can compete with the
    // wake-up in the first wait.
    service.stream(script_of({StreamStep::wait_for_text(),
                                          StreamStep::text("reply")}));
    auto items = runtime.block_on([](std::string url) -> Task<std::vector<StreamItem>> {
        std::vector<StreamItem> seen;
        auto stream = co_await WebSocketStream::connect(url, bearer(), test_settings());
        // ASSERT_TRUE cannot be used here: on failure it runs a plain return, which a coroutine
        // may not contain. Hence EXPECT_TRUE with a separate co_return.
        EXPECT_TRUE(stream);
        if (!stream) co_return seen;
        co_await stream->send_text(subscribe);
        Notify wakeup;
        // Notified before anyone waits, so the notification must be remembered until next looks at
        // it.
        wakeup.notify();
        seen.push_back(co_await stream->next(&wakeup));  // the wake-up, nothing else is there
        co_await stream->send_text("second");            // the script answers this one
        // Passes the same Notify again. Getting the reply here shows that the first wait used up
        // the notification and that the stream remained readable after being woken.
        seen.push_back(co_await stream->next(&wakeup));
        co_return seen;
    }(stream_url(service)));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, Kind::woken);
    EXPECT_EQ(items[1].kind, Kind::text);
    EXPECT_EQ(items[1].payload, "reply");
    EXPECT_EQ(service.stream_frames(), (std::vector<std::string>{subscribe, "second"}));
}

TEST_P(Stream, TryTakeHandsOutOnlyWhatIsAlreadyQueued) {
    service.stream(script_of({StreamStep::text("one"), StreamStep::text("two"),
                              StreamStep::text("three"), StreamStep::close()}));
    auto taken = runtime.block_on([](std::string url) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto stream = co_await WebSocketStream::connect(url, bearer(), test_settings());
        EXPECT_TRUE(stream);
        if (!stream) co_return seen;
        // Nothing has arrived before the first frame is sent.
        EXPECT_FALSE(stream->try_take().has_value());
        co_await stream->send_text(subscribe);
        // Waits for one frame only; the others may or may not have arrived by the time the loop
        // starts.
        StreamItem first = co_await stream->next();
        seen.push_back(first.payload);
        // Wait for the close to be queued behind the frames, then drain without waiting.
        for (;;) {
            // An empty result means nothing is queued yet, not that the stream has ended. The loop
            // therefore sleeps briefly and asks again, and only the closed item lets it leave.
            auto item = stream->try_take();
            if (!item) {
                co_await sleep_for(1ms);
                continue;
            }
            if (item->kind == Kind::closed) break;
            seen.push_back(item->payload);
        }
        // The closed item is handed out once; after it the queue is empty again.
        EXPECT_FALSE(stream->try_take().has_value());
        co_return seen;
    }(stream_url(service)));
    EXPECT_EQ(taken, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_P(Stream, StoppingTheTaskMidWaitLeavesNothingRunning) {
    service.stream(script_of({StreamStep::silence(1h)}));
    Notify connected;
    // The url is a by-value parameter, not a capture, because the lambda object is gone once this
    // statement ends while the task still runs. The Notify is passed by reference and stays valid
    // because the test joins the task before returning.
    auto task = runtime.spawn([](std::string url, Notify& ready) -> Task<void> {
        auto stream = co_await WebSocketStream::connect(url, bearer(), test_settings());
        if (!stream) co_return;
        co_await stream->send_text(subscribe);
        // Signals before the wait starts, so the cancellation may land just before or during next;
        // the expected outcome is the same.
        ready.notify();
        (void)co_await stream->next();
        ADD_FAILURE() << "the wait should have been abandoned";
    }(stream_url(service), connected));
    runtime.block_on(connected.wait());
    // Follows the signal at once, well within the 1.5 s idle deadline that would otherwise make
    // next return and reach the failure above.
    task.cancel();
    EXPECT_EQ(task.join_blocking(), TaskOutcome::cancelled);
}

// The last argument names the instances, so a test shows up with the suffix "/plain" or "/tls"
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Transports, Stream,
                         ::testing::Values(FakeService::Transport::plain, FakeService::Transport::tls),
                         [](const auto& test) {
                             return test.param == FakeService::Transport::tls ? "tls" : "plain";
                         });

// The client must reject the certificate during the handshake, before it sends the upgrade request
// that carries the bearer token; the empty request list proves that order. A certificate with only
// a common name is refused even when its name matches, as host names are checked against the
// subject alternative names.
TEST(StreamTls, CertificatesThatDoNotMatchAreRefusedBeforeAnyFrame) {
    Runtime runtime(Runtime::Options{.threads = 1, .blocking_threads = 1});
    for (auto certificate : {FakeService::Certificate::wrong_host, FakeService::Certificate::untrusted,
                             FakeService::Certificate::expired,
                             FakeService::Certificate::common_name_only}) {
        FakeService impostor(FakeService::Transport::tls, certificate);
        impostor.stream(script_of({}));
        // The common name "localhost" is asked for by that name.
        const std::string url = certificate == FakeService::Certificate::common_name_only
                                    ? "wss://localhost:" + std::to_string(impostor.port()) + "/v1/stream"
                                    : stream_url(impostor);
        auto session = runtime.block_on(follow(url, bearer(), test_settings(), 4));
        ASSERT_TRUE(session.error);
        EXPECT_EQ(session.error->kind, WebSocketErrorKind::certificate_rejected);
        EXPECT_TRUE(impostor.requests().empty()) << "the token never left the client";
        EXPECT_TRUE(impostor.stream_frames().empty());
    }
}

// Expects tls_failed rather than certificate_rejected, so callers can tell a handshake without a
// common protocol version from a certificate that was turned down.
TEST(StreamTls, AServerOfOnlyTls10And11IsRefusedBeforeAnyFrame) {
    Runtime runtime(Runtime::Options{.threads = 1, .blocking_threads = 1});
    FakeService legacy(FakeService::Options{.transport = FakeService::Transport::tls,
                                            .tls_versions = FakeService::TlsVersions::legacy_only});
    legacy.stream(script_of({}));
    auto session = runtime.block_on(follow(stream_url(legacy), bearer(), test_settings(), 4));
    ASSERT_TRUE(session.error);
    EXPECT_EQ(session.error->kind, WebSocketErrorKind::tls_failed) << session.error->detail;
    EXPECT_TRUE(legacy.requests().empty()) << "the token never left the client";
    EXPECT_TRUE(legacy.stream_frames().empty());
}

// Needs no service, since the scheme check alone must decide. The flag is off for the loopback
// address first, then on for a remote host, which shows that it permits plain streams to loopback
// only.
TEST(StreamTls, PlainStreamOnlyOnAllowedLoopback) {
    Runtime runtime(Runtime::Options{.threads = 1, .blocking_threads = 1});
    auto settings = test_settings();
    settings.allow_plain_loopback = false;
    auto refused = runtime.block_on(follow("ws://127.0.0.1:9/v1/stream", bearer(), settings, 1));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, WebSocketErrorKind::insecure_scheme);
    settings.allow_plain_loopback = true;
    auto remote = runtime.block_on(follow("ws://service.invalid/v1/stream", bearer(), settings, 1));
    ASSERT_TRUE(remote.error);
    EXPECT_EQ(remote.error->kind, WebSocketErrorKind::insecure_scheme);
}

// Takes about five seconds, the connect_timeout of test_settings. Because the scheme is wss, the
// client waits for a TLS answer, and that wait has to fall under the deadline as well.
TEST(StreamTls, ListenerThatNeverAnswersHitsTheConnectDeadline) {
    Runtime runtime(Runtime::Options{.threads = 1, .blocking_threads = 1});
    testing::SilentListener silent;
    auto session = runtime.block_on(follow("wss://127.0.0.1:" + std::to_string(silent.port()) + "/v1/stream",
                                           bearer(), test_settings(), 1));
    ASSERT_TRUE(session.error);
    EXPECT_EQ(session.error->kind, WebSocketErrorKind::connect_timeout);
}

}  // namespace
}  // namespace torvi::platform
