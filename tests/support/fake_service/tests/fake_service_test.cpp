// The fake service's own knobs that journals rely on: a dropped reply, a hold in front of a
// route's work, and routes over path patterns; and the outdated TLS versions it can speak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"

namespace torvi::testing {
namespace {

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpRequest;
using platform::Task;

// Drives an in-process fake service over loopback and checks what reaches a caller against what
// the route handlers did. The fixture's get() blocks its thread on one request and folds the
// exchange into a status and body, or none. Handlers count their work in atomics, so a test can
// tell work that was done from a reply that came. The TLS checks leave the fixture aside and make
// bare OpenSSL handshakes with services of their own.
class Knobs : public ::testing::Test {
  protected:
    // The reply's status and body, or none when no reply came.
    std::optional<std::pair<int, std::string>> get(const std::string& path) {
        HttpRequest request;
        request.url = service.origin() + path;
        // Client and request go in as parameters, which live in the coroutine's frame, so the
        // coroutine does not lean on the lambda object's lifetime.
        return runtime.block_on(
            [](HttpClient c, HttpRequest r) -> Task<std::optional<std::pair<int, std::string>>> {
                auto reply = co_await c.send(std::move(r));
                if (!reply) co_return std::nullopt;
                auto read = co_await reply->read_body(1 << 20);
                co_return std::pair{reply->status(), std::move(read.bytes)};
            }(client, std::move(request)));
    }

    static HttpClient make_client() {
        platform::HttpClientSettings settings;
        settings.allow_plain_loopback = true;
        auto client = HttpClient::create(settings);
        // This runs as a member initialiser, where a fatal test assertion cannot return out of the
        // test, so a failed creation ends the whole program.
        if (!client) std::abort();
        return std::move(*client);
    }

    // Members are destroyed in reverse order: service, client, then runtime. Keep the runtime
    // first so that it outlives the client.
    platform::Runtime runtime{{.threads = 1, .blocking_threads = 2}};
    HttpClient client = make_client();
    FakeService service;
};

TEST_F(Knobs, ADroppedReplyEndsTheExchangeAtOnceWithNothingSent) {
    std::atomic<int> applied = 0;
    service.route("GET", "/drop", [&](const RecordedRequest&) {
        ++applied;
        Reply reply = Reply::json(201, "{}");
        reply.drop = true;
        return reply;
    });
    EXPECT_EQ(get("/drop"), std::nullopt);
    // The handler ran exactly once although the caller saw no reply: the effect stands and only
    // the answer is lost. A repeated request would show here as 2.
    EXPECT_EQ(applied, 1);
    // The service goes on serving other connections.
    service.route("GET", "/after", Reply::json(200, "1"));
    EXPECT_EQ(get("/after"), (std::pair<int, std::string>{200, "1"}));
}

TEST_F(Knobs, AHoldInFrontOfTheWorkRunsItOnlyOnceReleased) {
    std::atomic<int> applied = 0;
    service.route("GET", "/held", [&](const RecordedRequest&) {
        Reply waiting;
        waiting.hold = "before";
        // This runs after the handler has returned, so it may refer to `applied`, a local of the
        // test, but not to `waiting`.
        waiting.then = [&] {
            ++applied;
            return Reply::json(200, "\"done\"");
        };
        return waiting;
    });
    std::optional<std::pair<int, std::string>> answer;
    // get() blocks until the reply comes, so it needs its own thread while this one releases the
    // hold. `answer` is read only after the join.
    std::thread caller([&] { answer = get("/held"); });
    // Without this wait, `applied` could be 0 merely because the request had not arrived yet.
    ASSERT_TRUE(service.wait_for_held("before", 1, 20s));
    EXPECT_EQ(service.held("before"), 1u);
    EXPECT_EQ(applied, 0);
    service.release("before");
    caller.join();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(service.held("before"), 0u);
    EXPECT_EQ(answer, (std::pair<int, std::string>{200, "\"done\""}));
}

// A test that waits for a held reply must not take one that passed a released hold for it.
TEST_F(Knobs, AReplyUnderAReleasedHoldIsNeverCountedAsWaiting) {
    service.route("GET", "/passing", [](const RecordedRequest&) {
        Reply passing = Reply::json(200, "{}");
        passing.hold = "released";
        return passing;
    });
    // Released before any request names it: the hold stays open, so the 200 requests below pass
    // without another release.
    service.release("released");
    std::atomic<bool> done = false;
    std::atomic<bool> seen = false;
    // Polls without pausing, since a wrong count would last only for the moment a reply passes the
    // hold.
    std::thread watcher([&] {
        while (!done)
            if (service.held("released") != 0) seen = true;
    });
    for (int i = 0; i < 200; ++i) ASSERT_EQ(get("/passing"), (std::pair<int, std::string>{200, "{}"}));
    done = true;
    watcher.join();
    EXPECT_FALSE(seen);
    EXPECT_FALSE(service.wait_for_held("released", 1, 10ms));
}

TEST_F(Knobs, APatternSegmentMatchesExactlyOneSegmentAndAnExactRouteWins) {
    service.route("GET", "/v1/tasks/*/feedback", Reply::json(200, "\"pattern\""));
    service.route("GET", "/v1/tasks/exact/feedback", Reply::json(200, "\"exact\""));
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    // The encoded braces stay within one segment and match. "a/b" is two segments and "//" holds
    // an empty one, so neither fits the single "*".
    const Case cases[] = {
        {"/v1/tasks/a%7Bb%7D/feedback", 200, "\"pattern\""},
        {"/v1/tasks/exact/feedback", 200, "\"exact\""},
        {"/v1/tasks/a/b/feedback", 404, R"({"code":"not_found"})"},
        {"/v1/tasks//feedback", 404, R"({"code":"not_found"})"},
        {"/v1/tasks/a/feedback/more", 404, R"({"code":"not_found"})"},
        {"/v1/tasks/a", 404, R"({"code":"not_found"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get(c.path), (std::pair<int, std::string>{c.status, c.body}));
    }
}

// The TLS version a client allowing only `min`..`max` (at security level 0, without checking
// the certificate) agrees with the service on; 0 when the handshake fails.
int negotiated_version(const FakeService& service, int min, int max) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    // Recent OpenSSL at its default level refuses TLS 1.0 and 1.1 by itself, and a 0 would then
    // come from this client and not from the service.
    SSL_CTX_set_security_level(context.get(), 0);
    SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(context.get(), min);
    SSL_CTX_set_max_proto_version(context.get(), max);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int version = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        SSL* connection = SSL_new(context.get());
        SSL_set_fd(connection, fd);
        if (SSL_connect(connection) == 1) version = SSL_version(connection);
        // SSL_set_fd leaves the descriptor with the caller, so freeing the connection does not
        // close it and the close below is still needed.
        SSL_free(connection);
    }
    ::close(fd);
    return version;
}

TEST(LegacyTls, TheServiceSpeaksOnlyTls10And11WhenAskedTo) {
    FakeService legacy(FakeService::Options{.transport = FakeService::Transport::tls,
                                            .tls_versions = FakeService::TlsVersions::legacy_only});
    // Both ends share 1.0 and 1.1 here and settle on the higher. These successes also show that
    // the 0 for 1.2 and up is a refused version, not a dead port.
    EXPECT_EQ(negotiated_version(legacy, TLS1_VERSION, TLS1_1_VERSION), TLS1_1_VERSION);
    EXPECT_EQ(negotiated_version(legacy, TLS1_VERSION, TLS1_VERSION), TLS1_VERSION);
    EXPECT_EQ(negotiated_version(legacy, TLS1_2_VERSION, TLS1_3_VERSION), 0);
    FakeService current(FakeService::Transport::tls);
    EXPECT_EQ(negotiated_version(current, TLS1_VERSION, TLS1_1_VERSION), 0);
    EXPECT_EQ(negotiated_version(current, TLS1_2_VERSION, TLS1_3_VERSION), TLS1_3_VERSION);
}

}  // namespace
}  // namespace torvi::testing
