// The fake service's own knobs that journals rely on: a dropped reply, a hold in front of a
// route's work, and routes over path patterns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

class Knobs : public ::testing::Test {
  protected:
    // The reply's status and body, or none when no reply came.
    std::optional<std::pair<int, std::string>> get(const std::string& path) {
        HttpRequest request;
        request.url = service.origin() + path;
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
        if (!client) std::abort();
        return std::move(*client);
    }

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
        waiting.then = [&] {
            ++applied;
            return Reply::json(200, "\"done\"");
        };
        return waiting;
    });
    std::optional<std::pair<int, std::string>> answer;
    std::thread caller([&] { answer = get("/held"); });
    ASSERT_TRUE(service.wait_for_held("before", 1, 20s));
    EXPECT_EQ(service.held("before"), 1u);
    EXPECT_EQ(applied, 0);
    service.release("before");
    caller.join();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(service.held("before"), 0u);
    EXPECT_EQ(answer, (std::pair<int, std::string>{200, "\"done\""}));
}

TEST_F(Knobs, APatternSegmentMatchesExactlyOneSegmentAndAnExactRouteWins) {
    service.route("GET", "/v1/tasks/*/feedback", Reply::json(200, "\"pattern\""));
    service.route("GET", "/v1/tasks/exact/feedback", Reply::json(200, "\"exact\""));
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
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

}  // namespace
}  // namespace torvi::testing
