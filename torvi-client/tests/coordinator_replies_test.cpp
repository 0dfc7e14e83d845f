// The service's replies mapped to values and sentences, and the connection
// status they lead to.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/workspace_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/sentences.h"

namespace torvi_client::coordinator_replies_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::platform::HttpClient;
using torvi::platform::HttpRequest;
using torvi::platform::Task;
using torvi::testing::FakeService;
using torvi::testing::Reply;

// The status tests pass these texts back to the coordinator, which picks the connection word by
// comparing the whole text. A single changed character here therefore changes what those tests
// exercise.
const std::string kRevoked =
    "Workspace access was revoked or the device credential expired. Import a valid credential to "
    "reconnect.";
const std::string kRedirect = "Workspace redirects are disabled. Enter the final service URL.";
const std::string kConflict =
    "The workspace rejected a stale or conflicting change. Reconnect and review the pending "
    "comment.";
const std::string kRejected = "The workspace rejected this request. Review the pending comment.";
const std::string kUnreachable = "Cannot reach the workspace service. Changes remain on this device.";
// This sentence and kCache lead to the word "error"; the other sentences used below lead to
// "offline" or, for kRevoked, "unauthorized".
const std::string kUnsupported = "The workspace service returned unsupported data.";
const std::string kCache = "Local cache could not be read or saved.";
const std::string kResync = "Workspace state requires synchronization.";

// The value of a reply, or its sentence.
std::string outcome(const std::expected<json, ClientError>& reply) {
    // The prefix keeps a body that is itself a JSON text apart from an error sentence: the body
    // "x" in quotes becomes: value "x".
    return reply ? "value " + reply->dump() : reply.error().sentence();
}

// The 15 s default leaves room for the large bodies; the deadline test passes 300 ms instead. A
// client that cannot be built ends the process, since no reply could be checked without it.
HttpClient plain_client(std::chrono::milliseconds total = 15s) {
    torvi::platform::HttpClientSettings settings;
    settings.allow_plain_loopback = true;
    settings.total_timeout = total;
    auto client = HttpClient::create(settings);
    if (!client) std::abort();
    return std::move(*client);
}

// GoogleTest builds a new fixture for each test, so routes set in one test are gone in the next.
class Replies : public ::testing::Test {
  protected:
    std::string read(const HttpClient& client, const std::string& path) {
        // The coroutine gets its inputs as parameters: the url moves into its frame, while the
        // client stays a reference. That reference holds because block_on returns only once the
        // coroutine has its result.
        return runtime.block_on([](const HttpClient& c, std::string url) -> Task<std::string> {
            HttpRequest request;
            request.url = std::move(url);
            auto reply = co_await c.send(std::move(request));
            // No case expects this text, so a failure before a reply exists cannot pass for one of
            // the sentences that Coordinator::response gives.
            if (!reply) co_return "no reply";
            co_return outcome(co_await Coordinator::response(std::move(*reply)));
        }(client, service.origin() + path));
    }

    // Declared before the service, so the service is destroyed first and the runtime last.
    torvi::platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    FakeService service;
};

// The cases sit on the edges of the ranges: 299 is still read, 301 to 399 are redirects, 499 is
// rejected and 500 is unreachable. Within the 4xx range only 401, 403 and 409 have sentences of
// their own. 204 counts as a success, so its empty body is parsed and fails as unsupported data.
TEST_F(Replies, StatusDecidesTheSentenceAndOnlyASuccessIsRead) {
    const struct {
        int status;
        std::string expected;
    } cases[] = {
        {101, kUnreachable}, {200, "value {\"a\":[1,2.5]}"}, {204, kUnsupported},
        {299, "value {\"a\":[1,2.5]}"}, {301, kRedirect}, {304, kRedirect},
        {399, kRedirect}, {401, kRevoked}, {402, kRejected}, {403, kRevoked},
        {404, kRejected}, {408, kRejected}, {409, kConflict}, {429, kRejected},
        {499, kRejected}, {500, kUnreachable}, {503, kUnreachable},
    };
    const HttpClient client = plain_client();
    for (const auto& c : cases) {
        const std::string path = "/status/" + std::to_string(c.status);
        // HTTP gives 101, 204 and 304 no body. The other cases carry the same valid JSON, so a 404
        // that ends in kRejected shows that the status decided before the body did.
        Reply reply = Reply::json(c.status, c.status == 204 || c.status == 304 || c.status == 101
                                                ? ""
                                                : R"({"a":[1,2.5]})");
        // Nothing follows the 101, and closing the connection tells the client so.
        if (c.status == 101) reply.close_connection = true;
        service.route("GET", path, reply);
        EXPECT_EQ(read(client, path), c.expected) << c.status;
    }
}

TEST_F(Replies, BodiesAreBoundedByTheBytesReceivedAndMustHoldOneJsonValue) {
    // "0" then spaces: valid JSON at every length, so only the size decides.
    const std::string at_limit = "0" + std::string(kResponseLimit - 1, ' ');
    const std::string over_limit = at_limit + " ";
    // A chunked reply announces no length, so its size is known only by counting what arrives,
    // here in pieces of 65536 bytes.
    const auto sized = [](std::string body, bool chunked) {
        Reply reply = Reply::json(200, std::move(body));
        reply.chunked = chunked;
        reply.piece_size = chunked ? 65536 : 0;
        return reply;
    };
    Reply declared_over = sized(at_limit, false);
    // Only kResponseLimit bytes are sent, half of what is declared. The outcome is kUnreachable,
    // not kUnsupported: the early end of the connection decides, not the declared size.
    declared_over.declared_length = 2 * kResponseLimit;  // then the connection ends
    declared_over.close_connection = true;
    Reply declared_under = sized("[]" + std::string(kResponseLimit, ' '), false);
    // The body sent is kResponseLimit + 2 bytes and would be refused by size, but framing ends it
    // after the two bytes of "[]".
    declared_under.declared_length = 2;  // what is framed is what is read
    declared_under.close_connection = true;
    Reply broken = Reply::json(200, R"({"tasks":[1,2,3]})");
    // Eight bytes reach just past the closing quote of "tasks". The cut text is no valid JSON
    // either, yet the broken transfer takes precedence over the parse error.
    broken.close_after_body_bytes = 8;
    // Spaces followed by 1 are valid JSON and well under the limit, so only the damaged chunking
    // can make this case fail.
    Reply broken_chunks = sized(std::string(200000, ' ') + "1", true);
    broken_chunks.broken_chunking = true;

    // Nesting is bounded separately from size: 128 open brackets are accepted and 129 are not,
    // though both bodies are tiny. A body of nothing but brackets at the full size must also end
    // in a sentence.
    const struct {
        const char* name;
        Reply reply;
        std::string expected;
    } cases[] = {
        {"exactly the limit", sized(at_limit, false), "value 0"},
        {"one byte over", sized(over_limit, false), kUnsupported},
        {"exactly the limit, chunked", sized(at_limit, true), "value 0"},
        {"one byte over, chunked", sized(over_limit, true), kUnsupported},
        {"a length over the limit that is never sent", declared_over, kUnreachable},
        {"a length under what is sent", declared_under, "value []"},
        {"empty", Reply::json(200, ""), kUnsupported},
        {"white space only", Reply::json(200, " \n"), kUnsupported},
        {"null", Reply::json(200, "null"), "value null"},
        {"a text", Reply::json(200, "\"x\""), "value \"x\""},
        {"not JSON", Reply::json(200, "<html></html>"), kUnsupported},
        {"two values", Reply::json(200, "{} {}"), kUnsupported},
        {"invalid UTF-8", Reply::json(200, "\"\xff\""), kUnsupported},
        {"broken mid-way", broken, kUnreachable},
        {"broken chunking", broken_chunks, kUnreachable},
        {"128 levels", Reply::json(200, std::string(128, '[') + std::string(128, ']')),
         "value " + std::string(128, '[') + std::string(128, ']')},
        {"129 levels", Reply::json(200, std::string(129, '[') + std::string(129, ']')),
         kUnsupported},
        {"four million [", Reply::json(200, std::string(kResponseLimit, '[')), kUnsupported},
    };
    const HttpClient client = plain_client();
    int index = 0;
    for (const auto& c : cases) {
        // The index gives each case a path of its own, so no case can read the reply routed for
        // another.
        const std::string path = "/body/" + std::to_string(index++);
        service.route("GET", path, c.reply);
        EXPECT_EQ(read(client, path), c.expected) << c.name;
    }
}

TEST_F(Replies, ABodyPastTheDeadlineIsUnreachable) {
    // 65 bytes at one per 50 ms need more than three seconds, ten times the 300 ms allowed. Bytes
    // keep arriving all the while, so it is the total time that ends the read, not a silent
    // connection.
    Reply trickled = Reply::json(200, std::string(64, ' ') + "1");
    trickled.piece_size = 1;
    trickled.trickle = 50ms;
    service.route("GET", "/slow", trickled);
    EXPECT_EQ(read(plain_client(300ms), "/slow"), kUnreachable);
}

// The status of a coordinator, read from its view and its publications.
class Status : public ::testing::Test, protected testing::WorkspaceClient {
  protected:
    // The unauthorized tests set a role first, so that its absence afterwards proves it was
    // cleared.
    void set_role(std::string role) {
        given([&](ClientView& view) { view.role = std::move(role); });
    }
};

// kRevoked has to stay the last case. Unauthorized is sticky, so any sentence after it would be
// refused and published() would come back empty.
TEST_F(Status, EachSentenceMapsToItsWordAndBecomesTheErrorText) {
    const struct {
        std::string sentence;
        const char* word;
    } cases[] = {
        {kCache, "error"},
        {kUnsupported, "error"},
        {kResync, "offline"},
        {kUnreachable, "offline"},
        {kConflict, "offline"},
        {kUnsupported + " ", "offline"},  // whole texts only
        {kRevoked, "unauthorized"},
    };
    for (const auto& c : cases) {
        coordinator().network_error(ClientError(c.sentence));
        // published() yields a view only if one was published since the last call, so taking it
        // here keeps the cases apart.
        auto view = published();
        ASSERT_TRUE(view.has_value()) << c.sentence;
        EXPECT_EQ(view->connection, c.word) << c.sentence;
        EXPECT_EQ(view->error, c.sentence);
        EXPECT_EQ(*coordinator().view(), *view);
    }
}

TEST_F(Status, AWordWithoutASentenceClearsTheErrorAndTheSavedCopyStaysOffline) {
    // Puts an error in place first; otherwise its absence after the second call would prove
    // nothing. It also shows that the word is taken as given, even beside a sentence that
    // network_error would map to "offline".
    coordinator().status("online", kUnreachable);
    ASSERT_TRUE(published().has_value());
    coordinator().status("online", std::nullopt);
    auto view = published();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->connection, "online");
    EXPECT_EQ(view->error, std::nullopt);
    // Nothing was saved: the file holds no view at all.
    EXPECT_EQ(rows("SELECT value FROM canonical"), "");
}

TEST_F(Status, UnauthorizedIsStickyAndEveryRepeatCleansUpAgain) {
    // The release, review and image tables are their features' own.
    const auto fill = [&] {
        // Sets the state a clean-up has to undo: access not revoked and one row in each table.
        execute("UPDATE image_access SET revoked=0;"
                "INSERT INTO release_queries VALUES('r','{}',0); INSERT INTO review_queries VALUES('q','{}',1);"
                "INSERT INTO image_cache VALUES('t','f',1,'i','{}',x'00');");
    };
    const auto cleaned = [&](const char* when) {
        // rows() ends each row with a semicolon, so an empty text means no rows and "1;" a single
        // row holding 1.
        EXPECT_EQ(rows("SELECT query FROM release_queries"), "") << when;
        EXPECT_EQ(rows("SELECT query FROM review_queries"), "") << when;
        EXPECT_EQ(rows("SELECT revoked FROM image_access"), "1;") << when;
        EXPECT_EQ(rows("SELECT image_id FROM image_cache"), "") << when;
    };
    fill();
    set_role("owner");
    coordinator().status("unauthorized", kRevoked);
    auto view = published();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->connection, "unauthorized");
    EXPECT_EQ(view->role, std::nullopt);
    EXPECT_EQ(view->error, kRevoked);
    cleaned("first");

    // New rows after the first clean-up let the later checks tell a refused status, which leaves
    // them alone, from a repeated one, which removes them.
    fill();
    const struct {
        const char* word;
        std::optional<std::string> sentence;
    } refused[] = {{"online", std::nullopt}, {"offline", kUnreachable}, {"error", kCache},
                   {"connecting", std::nullopt}};
    for (const auto& c : refused) {
        coordinator().status(c.word, c.sentence);
        EXPECT_FALSE(published().has_value()) << c.word;
        EXPECT_EQ(coordinator().view()->connection, "unauthorized");
        EXPECT_EQ(coordinator().view()->error, kRevoked);
    }
    // network_error meets the same refusal as a direct status call, and the release query put back
    // by fill() is still there.
    coordinator().network_error(ClientError(kUnreachable));
    EXPECT_FALSE(published().has_value());
    EXPECT_EQ(rows("SELECT query FROM release_queries"), "r;");

    // The word does not change, yet the repeat is published, drops the old sentence and cleans up
    // once more.
    coordinator().status("unauthorized", std::nullopt);
    view = published();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->error, std::nullopt);
    cleaned("repeated");
}

TEST_F(Status, TheCleanUpIsBestEffort) {
    // No release or image tables: the status still changes.
    execute("DROP TABLE image_access; DROP TABLE image_cache;");
    // The role must still be cleared although the statements on the dropped tables fail.
    set_role("member");
    coordinator().status("unauthorized", kRevoked);
    auto view = published();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->connection, "unauthorized");
    EXPECT_EQ(view->role, std::nullopt);

    // The image cache is emptied only after the access record was updated:
    // without that table it stays; the query caches go regardless.
    execute("INSERT INTO review_queries VALUES('q','{}',1);"
            "CREATE TABLE image_cache (id TEXT); INSERT INTO image_cache VALUES('i');");
    coordinator().status("unauthorized", kRevoked);
    EXPECT_TRUE(published().has_value());
    EXPECT_EQ(rows("SELECT query FROM review_queries"), "");
    EXPECT_EQ(rows("SELECT id FROM image_cache"), "i;");
}

}  // namespace
}  // namespace torvi_client::coordinator_replies_test
