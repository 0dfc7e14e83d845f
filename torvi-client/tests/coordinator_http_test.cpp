/*
 * Checks how a coordinator reaches its workspace service over HTTP, using a local fake service as
 * the other end. Each test opens a coordinator on a temporary cache file with a profile that
 * points at the fake's origin, then sends a GET through the coordinator's own client and URL
 * builder. The TLS tests cover path encoding, which certificate roots are trusted and how
 * redirects are handled; a separate test covers plain HTTP on loopback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/cache_file.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/test_pki.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/http_client.h"
#include "torvi_client/inner.h"

namespace torvi_client::coordinator_http_test {
namespace {

using namespace std::chrono_literals;
using torvi::platform::HttpRequest;
using torvi::platform::Task;
using torvi::testing::FakeService;
using torvi::testing::Reply;

const std::string kWorkspace = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";

// Holds the outcome of one GET. After a transport failure only `error` is set and the status stays
// 0; otherwise `error` is empty and the status and body come from the reply.
struct Exchange {
    int status = 0;
    std::string body;
    std::optional<torvi::platform::HttpErrorKind> error;
};

class CoordinatorHttp : public ::testing::Test {
  protected:
    // The origin is read from the running fake, so the profile carries whatever address the
    // service is listening on.
    Profile profile_for(std::string workspace_id) const {
        return Profile{service.origin(), std::move(workspace_id),
                       "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                       "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293", std::string(40, 't')};
    }

    // One GET of `path` through the coordinator's own client.
    Exchange get(const Coordinator& coordinator, std::string path) {
        // The lambda captures nothing and takes its inputs as parameters: parameters are kept in
        // the coroutine's frame, while captures would live in the temporary lambda object. The
        // coordinator is passed by reference, which holds because block_on returns only when the
        // coroutine is done.
        return runtime.block_on([](const Coordinator& c, std::string p) -> Task<Exchange> {
            HttpRequest request;
            request.url = c.url(p);
            request.headers = {{"Authorization", "Bearer " + c.inner().profile.token}};
            auto response = co_await c.inner().http_client.send(std::move(request));
            Exchange exchange;
            if (!response) {
                exchange.error = response.error().kind;
                co_return exchange;
            }
            exchange.status = response->status();
            // At most 65,536 bytes are read, ample for the short replies used here.
            auto body = co_await response->read_body(1 << 16);
            exchange.body = std::move(body.bytes);
            co_return exchange;
        }(coordinator, std::move(path)));
    }

    torvi::platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    FakeService service{FakeService::Transport::tls};
    testing::CacheFile file;
};

// Replaces the built-in roots with the test authority alone, so the fake's certificate is accepted
// and no public one would be.
OpenOptions trusting_the_test_authority() {
    OpenOptions options;
    options.http.tls.builtin_roots = false;
    options.http.tls.extra_roots_pem = {torvi::testing::test_pki().ca_pem};
    return options;
}

// The same workspace id is used plain and in braces. Each spelling has its own route with a
// different cursor, so the body shows which path was requested: the braces must arrive as %7B and
// %7D.
TEST_F(CoordinatorHttp, SendsThroughItsClientToTheWorkspaceUrl) {
    const std::string braced = "{" + kWorkspace + "}";
    service.route("GET", "/v1/workspaces/" + kWorkspace + "/snapshot",
                  Reply::json(200, R"({"cursor":0})"));
    service.route("GET", "/v1/workspaces/%7B" + kWorkspace + "%7D/snapshot",
                  Reply::json(200, R"({"cursor":1})"));

    for (const std::string& workspace_id : {kWorkspace, braced}) {
        // Each spelling gets a fresh cache file, so the second coordinator does not open one made
        // for a different workspace id.
        testing::CacheFile own_file;
        auto coordinator = Coordinator::open(own_file.path(), profile_for(workspace_id),
                                             trusting_the_test_authority());
        ASSERT_TRUE(coordinator.has_value()) << coordinator.error();
        const Exchange exchange = get(*coordinator, "snapshot");
        ASSERT_FALSE(exchange.error.has_value()) << workspace_id;
        EXPECT_EQ(exchange.status, 200);
        EXPECT_EQ(exchange.body, workspace_id == braced ? R"({"cursor":1})" : R"({"cursor":0})");
    }
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/workspaces/" + kWorkspace + "/snapshot");
    EXPECT_EQ(requests[1].target, "/v1/workspaces/%7B" + kWorkspace + "%7D/snapshot");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(40, 't'));
}

// The settings of the real client trust only the built-in roots: the test
// authority is refused, and a redirect reaches the caller as a reply.
TEST_F(CoordinatorHttp, TheDefaultSettingsTrustOnlyTheBuiltInRootsAndFollowNoRedirect) {
    const torvi::platform::HttpClientSettings settings = http_client();
    EXPECT_EQ(settings.connect_timeout, 5s);
    EXPECT_EQ(settings.total_timeout, 15s);
    EXPECT_TRUE(settings.tls.builtin_roots);
    EXPECT_TRUE(settings.tls.extra_roots_pem.empty());
    EXPECT_TRUE(settings.allow_plain_loopback);

    // Opened without options, so the client runs on the default settings just checked.
    auto coordinator = Coordinator::open(file.path(), profile_for(kWorkspace));
    ASSERT_TRUE(coordinator.has_value()) << coordinator.error();
    // The connection fails at the certificate, before any request is routed, which is why no route
    // is set up yet.
    EXPECT_EQ(get(*coordinator, "snapshot").error,
              torvi::platform::HttpErrorKind::certificate_rejected);

    testing::CacheFile own_file;
    auto trusting =
        Coordinator::open(own_file.path(), profile_for(kWorkspace), trusting_the_test_authority());
    ASSERT_TRUE(trusting.has_value());
    // The target is a different port from the service's. A client that followed the redirect would
    // not come back with this 302.
    service.route("GET", "/v1/workspaces/" + kWorkspace + "/snapshot",
                  Reply::redirect(302, "https://127.0.0.1:1/elsewhere"));
    EXPECT_EQ(get(*trusting, "snapshot").status, 302);
}

// Plain HTTP is what the origin check allows on loopback, so the client
// allows it there too.
TEST(CoordinatorHttpPlain, ReachesALoopbackServiceOverPlainHttp) {
    torvi::platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    FakeService service{FakeService::Transport::plain};
    service.route("GET", "/v1/workspaces/" + kWorkspace + "/snapshot", Reply::json(200, "{}"));
    testing::CacheFile file;
    // No options are passed: plain HTTP to loopback has to work with the default settings.
    auto coordinator = Coordinator::open(
        file.path(), Profile{service.origin(), kWorkspace, "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                             "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293", std::string(40, 't')});
    ASSERT_TRUE(coordinator.has_value()) << coordinator.error();
    const int status = runtime.block_on([](const Coordinator& c) -> Task<int> {
        HttpRequest request;
        request.url = c.url("snapshot");
        auto response = co_await c.inner().http_client.send(std::move(request));
        // -1 marks a transport failure, so the failed expectation can be told apart from an
        // unexpected HTTP status.
        co_return response ? response->status() : -1;
    }(*coordinator));
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace torvi_client::coordinator_http_test
