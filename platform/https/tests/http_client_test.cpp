/*
 * Drives the HTTPS client over real sockets against fake services on the loopback address, and
 * checks what each side saw. A test sets up a route with a well-formed or faulty reply, sends
 * through the fixture's `fetch`, then compares the flattened outcome with the requests and
 * connections the service recorded. Failures before the reply's head arrives show up as an error
 * with a kind, while failures in the body leave the status in place and are told by the body's own
 * outcome. Several tests wait for a deadline to pass, so their delays and the time limits must be
 * kept in step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/test_pki.h"

namespace torvi::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

// Deadlines short enough for tests; the faults below stall far longer.
constexpr auto test_connect_timeout = 2s;
// Tests rely on the order of these values: a connect that hangs ends at 2 s, before this limit
// could, and the late reply's 4 s delay lies beyond it.
constexpr auto test_total_timeout = 3s;

HttpClientSettings test_settings() {
    HttpClientSettings settings;
    settings.connect_timeout = test_connect_timeout;
    settings.total_timeout = test_total_timeout;
    // With the built-in roots off, the test authority is the only one trusted, so a certificate is
    // accepted here only through it.
    settings.tls.builtin_roots = false;
    settings.tls.extra_roots_pem = {testing::test_pki().ca_pem};
    return settings;
}

HttpRequest at(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// What one request came to, flattened for checks. `error` is set only if sending failed, and then
// `status` stays 0 and `body` empty. An empty body without an error means that it was deliberately
// not read.
struct Outcome {
    std::optional<HttpError> error;
    int status = 0;
    std::optional<HttpBody> body;
};

// Members are destroyed in reverse order, so the client goes first, then the service, and the
// runtime that ran their requests last.
class Https : public ::testing::Test {
protected:
    Runtime runtime{Runtime::Options{.threads = 2, .blocking_threads = 1}};
    FakeService service{FakeService::Transport::tls};
    HttpClient client = HttpClient::create(test_settings()).value();

    // Sends and, unless `read_limit` is none, reads the body.
    Outcome fetch(HttpRequest request, std::optional<std::size_t> read_limit = 1 << 20,
                  const HttpClient* through = nullptr) {
        const HttpClient& c = through ? *through : client;
        // The lambda captures nothing: the request and the limit are parameters, so the
        // coroutine's own frame holds them. The client is only referred to, which is enough
        // because `block_on` hands back the finished outcome before `fetch` returns.
        return runtime.block_on(
            [](const HttpClient& cl, HttpRequest r, std::optional<std::size_t> limit) -> Task<Outcome> {
                Outcome outcome;
                auto response = co_await cl.send(std::move(r));
                if (!response) {
                    outcome.error = response.error();
                    co_return outcome;
                }
                outcome.status = response->status();
                if (limit) {
                    outcome.body = co_await response->read_body(*limit);
                } else {
                    // Closing without reading gives up the rest of the reply, which is what the
                    // test of an unread body needs.
                    response->close();
                }
                co_return outcome;
            }(c, std::move(request), read_limit));
    }

    HttpRequest get(std::string path) { return at(service.origin() + path); }
};

TEST_F(Https, SendsTheRequestAsWrittenAndReusesTheConnection) {
    service.route("POST", "/v1/things", Reply::json(201, R"({"id":1})"));
    HttpRequest request{.method = "POST",
                        .url = service.origin() + "/v1/things?after=%2F1&x",
                        .headers = {{"Authorization", "Bearer token"}, {"Idempotency-Key", "k1"}},
                        .body = R"({"title":"a"})",
                        .total_timeout = std::nullopt};
    for (int i = 0; i < 3; ++i) {
        // `fetch` takes the request by value, so each round sends a fresh copy of the same
        // request.
        auto outcome = fetch(request);
        ASSERT_FALSE(outcome.error) << outcome.error->detail;
        EXPECT_EQ(outcome.status, 201);
        EXPECT_EQ(outcome.body->outcome, HttpBody::Outcome::complete);
        EXPECT_EQ(outcome.body->bytes, R"({"id":1})");
    }
    // Counted on both sides: three requests went out, yet the service accepted one connection and
    // the client opened one. Reuse depends on each body having been read to its end.
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_EQ(client.connections_opened(), 1u);

    const auto recorded = service.requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].method, "POST");
    // The target must arrive byte for byte: `%2F` is not decoded to a slash, and `x` gains no
    // equals sign.
    EXPECT_EQ(recorded[0].target, "/v1/things?after=%2F1&x");
    EXPECT_EQ(recorded[0].body, R"({"title":"a"})");
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer token");
    EXPECT_EQ(recorded[0].header("Idempotency-Key"), "k1");
    EXPECT_EQ(recorded[0].header("Host"), "127.0.0.1:" + std::to_string(service.port()));
    // The length comes from the body: the braces, `"title"`, the colon and `"a"` make 2 + 7 + 1 +
    // 3 = 13 bytes.
    EXPECT_EQ(recorded[0].header("Content-Length"), "13");
    // The request offers no content encoding, so a service has no invitation to compress its
    // reply.
    EXPECT_FALSE(recorded[0].header("Accept-Encoding"));
}

// The limit is inclusive and applies to the decoded body. In the chunked case of exactly 65536
// bytes, the chunk framing takes the bytes on the wire past the limit, and the body must still be
// complete.
TEST_F(Https, BodyLimitCountsReceivedBytes) {
    constexpr std::size_t limit = 65536;
    struct Case {
        const char* name;
        std::size_t size;
        bool chunked;
        HttpBody::Outcome expected;
    };
    const Case cases[] = {
        {"exactly the limit", limit, false, HttpBody::Outcome::complete},
        {"one byte over", limit + 1, false, HttpBody::Outcome::over_limit},
        {"chunked, exactly the limit", limit, true, HttpBody::Outcome::complete},
        {"chunked, one byte over", limit + 1, true, HttpBody::Outcome::over_limit},
        {"empty", 0, false, HttpBody::Outcome::complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply;
        reply.body = std::string(c.size, 'a');
        reply.chunked = c.chunked;
        // The limit is no multiple of 1000: 65 pieces make 65000 bytes and the last holds 536, so
        // the limit is reached inside a piece and not at its edge.
        reply.piece_size = 1000;
        service.route("GET", "/body", reply);
        auto outcome = fetch(get("/body"), limit);
        ASSERT_FALSE(outcome.error) << outcome.error->detail;
        EXPECT_EQ(outcome.body->outcome, c.expected);
        // Holds for the cases over the limit too: whatever is kept of such a body never exceeds
        // what the caller allowed.
        EXPECT_LE(outcome.body->bytes.size(), limit);
        if (c.expected == HttpBody::Outcome::complete) {
            EXPECT_EQ(outcome.body->bytes.size(), c.size);
        }
    }
}

TEST_F(Https, FourMebibyteBodyFitsItsLimitExactly) {
    constexpr std::size_t limit = 4 * 1024 * 1024;
    service.route("GET", "/big", Reply::json(200, std::string(limit, '7')));
    auto patient_settings = test_settings();
    patient_settings.total_timeout = 60s;  // 4 MiB through sanitizers on a busy machine
    auto patient = HttpClient::create(patient_settings).value();
    auto exact = fetch(get("/big"), limit, &patient);
    ASSERT_TRUE(exact.body) << exact.error->detail;
    EXPECT_EQ(exact.body->outcome, HttpBody::Outcome::complete);
    // The same body against a limit one byte smaller, so only the limit can account for the
    // different outcome.
    auto over = fetch(get("/big"), limit - 1, &patient);
    ASSERT_TRUE(over.body) << over.error->detail;
    EXPECT_EQ(over.body->outcome, HttpBody::Outcome::over_limit);
}

TEST_F(Https, StalledHeaderEndsAtTheTotalDeadline) {
    Reply stalled;
    stalled.stall = true;
    service.route("GET", "/stall", stalled);
    auto outcome = fetch(get("/stall"));
    ASSERT_TRUE(outcome.error);
    // The connection itself succeeds, so the kind is `timeout` and not `connect_timeout`.
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::timeout);
}

TEST_F(Https, RequestDeadlineReplacesTheClientsForThatRequestOnly) {
    Reply late = Reply::json(200, "{}");
    late.delay = 4s;  // past the client's 3 s, within the request's own 8 s
    service.route("GET", "/late", late);
    HttpRequest patient = get("/late");
    patient.total_timeout = 8s;
    auto outcome = fetch(std::move(patient));
    ASSERT_FALSE(outcome.error) << outcome.error->detail;
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body->outcome, HttpBody::Outcome::complete);

    // A shorter one ends the request before the client's would.
    Reply stalled;
    stalled.stall = true;
    service.route("GET", "/stall", stalled);
    HttpRequest hurried = get("/stall");
    // Far below the client's 3 s, so the request's own value can shorten the deadline as well as
    // extend it.
    hurried.total_timeout = 200ms;
    outcome = fetch(std::move(hurried));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::timeout);

    // The next request on the same client keeps the client's deadline.
    outcome = fetch(get("/late"));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::timeout);
}

TEST_F(Https, TrickledBodyPastTheDeadlineKeepsWhatArrived) {
    Reply trickled = Reply::json(200, std::string(100, 'x'));
    trickled.piece_size = 10;
    trickled.trickle = 1s;  // ten pieces take far longer than the total deadline
    service.route("GET", "/slow", trickled);
    auto outcome = fetch(get("/slow"));
    ASSERT_FALSE(outcome.error) << outcome.error->detail;
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body->outcome, HttpBody::Outcome::timed_out);
    // Ten pieces a second apart cannot all arrive within 3 s, but the first should. The bounds are
    // loose, at least one piece and less than the whole, so that the exact number does not depend
    // on scheduling.
    EXPECT_GE(outcome.body->bytes.size(), 10u);
    EXPECT_LT(outcome.body->bytes.size(), 100u);
}

// Three ways for a body to fail after a good head. The chunked reply yields its first piece of 10
// before the framing goes wrong, the cut one stops after 12 of its 30 bytes, and the last sends
// all 30 but declared 1000. Each must keep exactly the bytes that arrived, with no error from the
// send.
TEST_F(Https, BrokenBodiesKeepTheirPartialBytes) {
    Reply broken_chunks = Reply::json(200, std::string(30, 'c'));
    broken_chunks.chunked = true;
    broken_chunks.piece_size = 10;
    broken_chunks.broken_chunking = true;
    Reply cut_off = Reply::json(200, std::string(30, 'd'));
    cut_off.close_after_body_bytes = 12;
    Reply lying = Reply::json(200, std::string(30, 'e'));
    lying.declared_length = 1000;  // more than is ever sent; the connection then closes
    lying.close_connection = true;
    service.route("GET", "/chunks", broken_chunks);
    service.route("GET", "/cut", cut_off);
    service.route("GET", "/lie", lying);

    const struct {
        const char* path;
        std::string partial;
    } cases[] = {{"/chunks", std::string(10, 'c')}, {"/cut", std::string(12, 'd')},
                 {"/lie", std::string(30, 'e')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto outcome = fetch(get(c.path));
        ASSERT_FALSE(outcome.error) << outcome.error->detail;
        EXPECT_EQ(outcome.body->outcome, HttpBody::Outcome::broken);
        EXPECT_EQ(outcome.body->bytes, c.partial);
    }
}

TEST_F(Https, RedirectIsReturnedNotFollowed) {
    // The redirect points at a second live service, so following it would succeed and be seen
    // there as a connection.
    FakeService second(FakeService::Transport::tls);
    second.route("GET", "/target", Reply::json(200, "{}"));
    service.route("GET", "/moved", Reply::redirect(302, second.origin() + "/target"));
    auto outcome = fetch(get("/moved"));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.status, 302);
    EXPECT_EQ(second.connections(), 0u);
    EXPECT_TRUE(second.requests().empty());
}

TEST_F(Https, UnreadErrorBodyIsDroppedWithItsConnection) {
    Reply unavailable = Reply::json(503, std::string(1000, 'z'));
    unavailable.piece_size = 1;
    unavailable.trickle = 1h;  // the body would never finish
    service.route("GET", "/busy", unavailable);
    service.route("GET", "/ok", Reply::json(200, "{}"));

    // No read limit, so `fetch` closes the response after taking its status. Reading it would run
    // into the deadline, as one byte is sent per hour.
    auto outcome = fetch(get("/busy"), std::nullopt);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.status, 503);
    EXPECT_FALSE(outcome.body);
    EXPECT_EQ(fetch(get("/ok")).status, 200);
    // The rest of the first body would still be due on the old connection, ahead of any new reply,
    // so the next request has to open another.
    EXPECT_EQ(client.connections_opened(), 2u) << "the unread reply's connection is not reused";
}

TEST_F(Https, PlainHttpOnlyOnAllowedLoopback) {
    FakeService plain;
    plain.route("GET", "/ok", Reply::json(200, "{}"));
    auto loopback_allowed = test_settings();
    loopback_allowed.allow_plain_loopback = true;
    auto allowed = HttpClient::create(loopback_allowed).value();

    EXPECT_EQ(fetch(at(plain.origin() + "/ok")).error->kind,
              HttpErrorKind::insecure_scheme);
    EXPECT_EQ(fetch(at(plain.origin() + "/ok"), 1024, &allowed).status, 200);
    // Refused before any name is resolved or any connection is tried.
    EXPECT_EQ(fetch(at("http://service.invalid/ok"), 1024, &allowed).error->kind,
              HttpErrorKind::insecure_scheme);
    // Of the two requests aimed at this service, only the one from the client that allows plain
    // loopback arrived.
    EXPECT_EQ(plain.requests().size(), 1u);
}

TEST_F(Https, CertificatesThatDoNotMatchAreRefused) {
    const struct {
        const char* name;
        FakeService::Certificate certificate;
        bool by_name;  // asked for as "localhost" rather than by its address
    } cases[] = {{"wrong host", FakeService::Certificate::wrong_host, false},
                 {"untrusted authority", FakeService::Certificate::untrusted, false},
                 {"expired", FakeService::Certificate::expired, false},
                 {"host in the common name only", FakeService::Certificate::common_name_only, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService impostor(FakeService::Transport::tls, c.certificate);
        impostor.route("GET", "/ok", Reply::json(200, "{}"));
        // Both forms reach the same listener on the same port; only the host that the certificate
        // has to match differs.
        const std::string origin = c.by_name ? "https://localhost:" + std::to_string(impostor.port())
                                             : impostor.origin();
        auto outcome = fetch(at(origin + "/ok"));
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind, HttpErrorKind::certificate_rejected) << outcome.error->detail;
        // The certificate is checked during the handshake, so no part of the request, credentials
        // included, reaches the impostor.
        EXPECT_TRUE(impostor.requests().empty());
    }
}

TEST_F(Https, AServerOfOnlyTls10And11IsRefused) {
    FakeService legacy(FakeService::Options{.transport = FakeService::Transport::tls,
                                            .tls_versions = FakeService::TlsVersions::legacy_only});
    legacy.route("GET", "/ok", Reply::json(200, "{}"));
    auto outcome = fetch(at(legacy.origin() + "/ok"));
    ASSERT_TRUE(outcome.error);
    // The two sides share no protocol version, so the handshake fails before a certificate can be
    // judged; hence `tls_failed` and not `certificate_rejected`.
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::tls_failed) << outcome.error->detail;
    EXPECT_TRUE(legacy.requests().empty());
}

TEST_F(Https, BuiltInRootsDoNotTrustTheTestAuthority) {
    // Default settings carry no test authority, so the service that the fixture's client accepts
    // must be refused by this one.
    auto public_roots = HttpClient::create(HttpClientSettings{}).value();
    service.route("GET", "/ok", Reply::json(200, "{}"));
    auto outcome = fetch(get("/ok"), 1024, &public_roots);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::certificate_rejected);
}

TEST_F(Https, ListenerThatNeverAnswersHitsTheConnectDeadline) {
    testing::SilentListener silent;
    auto outcome = fetch(at("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    ASSERT_TRUE(outcome.error);
    // The TCP connection opens but the TLS handshake gets no answer, so the handshake has to count
    // towards the 2 s connect deadline.
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::connect_timeout);
}

TEST_F(Https, BodyTheServerNeverReadsEndsAtTheRequestDeadline) {
    // The listener holds its connections and reads nothing, so the body fills the socket's
    // buffers and the write waits for room that never comes.
    testing::SilentListener silent;
    // Plain HTTP is needed to get as far as the write: over TLS the silent listener would already
    // stop the client at the handshake.
    auto settings = test_settings();
    settings.allow_plain_loopback = true;
    auto plain = HttpClient::create(settings).value();
    // The body is 64 MiB, meant to be far more than socket buffers take in, and the 500 ms limit
    // is well under the client's 3 s.
    HttpRequest upload{.method = "POST",
                       .url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/upload",
                       .headers = {},
                       .body = std::string(std::size_t{64} << 20, 'b'),
                       .total_timeout = 500ms};
    auto outcome = fetch(std::move(upload), 1024, &plain);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::timeout) << outcome.error->detail;
    // One connection only: the timed-out upload is not tried again.
    EXPECT_EQ(silent.accepted(), 1u);
}

TEST_F(Https, ProxyVariablesAreIgnored) {
    FakeService proxy;
    const std::string proxy_url = proxy.origin();
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY"}) {
        // These variables belong to the whole process, so they are unset again before the checks
        // and do not leak into later tests.
        setenv(name, proxy_url.c_str(), 1);
    }
    service.route("GET", "/ok", Reply::json(200, "{}"));
    auto outcome = fetch(get("/ok"));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY"}) {
        unsetenv(name);
    }
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(proxy.connections(), 0u);
}

TEST_F(Https, HeaderTextThatCouldSplitTheRequestIsRefused) {
    HttpRequest injected = get("/ok");
    // Written out as it stands, the line break would end the Authorization field and make `X-Evil`
    // a header of its own. The request is refused before a connection is opened, as the count
    // below shows.
    injected.headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}};
    auto outcome = fetch(injected);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, HttpErrorKind::invalid_request);
    EXPECT_EQ(service.connections(), 0u);
}

TEST_F(Https, BadRootTextMeansNoClient) {
    HttpClientSettings settings;
    settings.tls.extra_roots_pem = {"not a certificate"};
    // Unusable root text fails the creation itself, instead of giving a client that quietly lacks
    // that root.
    EXPECT_FALSE(HttpClient::create(settings));
}

}  // namespace
}  // namespace torvi::platform
