// Review queries against the fake workspace's review model: the online answer and its cache
// row, the offline answer, the canonical key, the trim to 50 rows, the stale flag against
// invalidations, revocations, tampered replies, and the cache's all-or-nothing writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "reviews/reply_builders.h"
#include "support/workspace_client.h"
#include "torvi/json/parse.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/reviews/query_cache.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews::reviews_queries_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::Reply;
namespace samples = torvi_client::reviews::reply_builders;

// The offline answer when no row is cached: data is null and stale is true, yet it arrives as a
// successful answer, not as a failure's sentence. It is compared as whole text, so member order
// and the absence of spaces count too.
constexpr std::string_view kOffline =
    R"({"data":null,"error":"Cannot reach the workspace service. Changes remain on this device.","stale":true})";

// The model's review state, from the record samples.
json reviews_section() {
    // The records come from the same builders as the ids in the queries below, so
    // samples::kRequest or samples::kTask in a query finds a record here. In the braced lists that
    // follow, a pair of braces around one record makes an array of one, while a list of name and
    // value pairs makes an object.
    const json view = samples::request_view();
    const json checkpoint = samples::checkpoint_reply().reply;
    return {{"repositories", {samples::shared_repository(0), samples::shared_repository(1)}},
            {"checkpoints", {checkpoint}},
            {"tasks", {samples::heads_reply().reply["task"]}},
            {"requests",
             {{{"request", view["request"]},
               {"coverage", view["coverage"]},
               {"effective_decisions", view["effective_decisions"]}}}},
            {"decisions", {samples::decision()}},
            {"resolutions", {samples::resolution()}},
            {"contexts", {samples::context_reply().reply}}};
}

// The decision version changes what a heads reply carries: with 0 it comes without a task member,
// with 1 it must have one.
json seed(int decision_version) {
    return {{"workspace",
             {{"workspace_id", samples::kWorkspace}, {"review_decision_version", decision_version}}},
            {"reviews", reviews_section()}};
}

// One query of each kind that the model answers.
std::vector<json> every_kind() {
    // The order matters: the tampering test picks its queries from this list by position, 0 to 11,
    // and the first test expects twelve rows from it. A new kind belongs at the end, with that
    // count raised.
    return {{{"kind", "requests"}, {"task_id", samples::kTask}},
            {{"kind", "request"}, {"request_id", samples::kRequest}},
            {{"kind", "decision"}, {"decision_id", samples::kDecision}},
            {{"kind", "thread_resolution_event"}, {"resolution_id", samples::kResolution}},
            {{"kind", "decisions"}, {"request_id", samples::kRequest}},
            {{"kind", "thread_resolution"}, {"feedback_id", samples::kFeedback}},
            {{"kind", "thread_resolutions"}, {"feedback_id", samples::kFeedback}},
            {{"kind", "repositories"}},
            {{"kind", "task"}, {"task_id", samples::kTask}},
            {{"kind", "heads"}, {"task_id", samples::kTask}},
            {{"kind", "checkpoint"}, {"checkpoint_id", samples::kCheckpoint}},
            {{"kind", "context"}, {"feedback_id", samples::kFeedback}, {"feedback_version", 7}}};
}

// Gives the typed query without making it canonical, so a malformed identifier such as
// "not-a-uuid" gets through here and is refused later, by review_query itself.
torvi_tasks::reviews::ReviewQuery read(const json& value) {
    return samples::request_from<torvi_tasks::reviews::ReviewQuery>(value);
}

// Works out the expected cache key independently of the client: canonicalize the query, then
// encode it. A query that has no canonical form gives its error code instead, which then shows up
// in the failed comparison.
std::string key_of(const json& value) {
    auto canonical = read(value).canonicalized();
    if (!canonical) return std::string(canonical.error());
    return *encode(*canonical);
}

// A client connected to the fake workspace and ready for review queries. A test asks through
// query() or answer(), then looks at the two sides separately: sent() reads the service's record
// of requests, while stored() and keys() read the cache table directly, without going through the
// code under test.
class Queries : public torvi_client::testing::WorkspaceClient {
  public:
    // The snapshot has to succeed before the status is set to online, and both come before the
    // first query.
    explicit Queries(int decision_version = 1)
        : WorkspaceClient(seed(decision_version), [](OpenOptions& options) {
              // The stalled reply in the outage test ends only when these limits run out, so they
              // are kept short. They bound held replies as well: a test that holds one has to
              // release it within the limit.
              options.http.connect_timeout = 5s;
              options.http.total_timeout = 5s;
          }) {
        // GoogleTest's fatal assertions cannot be used in a constructor, so a failed setup ends
        // the process here instead of letting the test go on with a half-ready client.
        if (snapshot() != "ok") std::abort();
        coordinator().status("online", std::nullopt);
    }

    // The answer's compact text, or the failure's sentence.
    std::string query(const json& value) {
        // Blocks the calling thread until the answer is there, which is why the tests that hold a
        // reply ask from a thread of their own. Success and failure both become a string, so one
        // comparison covers either; a failure's sentence is not JSON.
        auto answer = runtime.block_on(coordinator().review_query(read(value)));
        return answer ? torvi::json::dump(*answer) : answer.error().sentence();
    }
    // For queries that must succeed. A failure's sentence does not parse, so json::parse throws
    // and the test fails at once instead of checking members of an empty value.
    json answer(const json& value) { return json::parse(query(value)); }
    // Counts by target, so the requests made for the snapshot or the identity check do not disturb
    // a before-and-after comparison.
    std::size_t sent() {
        std::size_t count = 0;
        for (const auto& request : service.requests())
            if (request.target == workspace.path("reviews/query")) ++count;
        return count;
    }
    // The stored data of the key, or none.
    std::optional<std::string> stored(const std::string& key) {
        // The lock is kept for the whole read, and so outlives the statement prepared on its
        // database. A failed prepare, bind or step gives the same empty result as a missing row.
        auto cache = coordinator().lock_cache();
        auto select = cache->database.prepare("SELECT data FROM review_queries WHERE query=?1");
        if (!select || !select->bind(1, std::string_view(key)) || !select->step().value_or(false))
            return std::nullopt;
        return select->text(0);
    }
    // The cached queries, oldest first.
    std::string keys() { return rows("SELECT query FROM review_queries ORDER BY rowid"); }
};

// Asks each kind once online and compares the row with the answer.
TEST(ReviewQueries, EveryKindTheModelAnswersIsStoredUnderItsCanonicalKey) {
    Queries client;
    for (const json& value : every_kind()) {
        const json answer = client.answer(value);
        ASSERT_TRUE(answer.is_object()) << value.dump();
        EXPECT_EQ(answer["error"], nullptr) << value.dump();
        EXPECT_EQ(answer["stale"], false) << value.dump();
        ASSERT_TRUE(answer["data"].is_object()) << value.dump() << " " << answer.dump();
        // The row holds the data member alone. The error and stale members describe one particular
        // answer and are made anew each time the data is given out.
        EXPECT_EQ(client.stored(key_of(value)), torvi::json::dump(answer["data"]))
            << value.dump();
    }
    // Twelve kinds give twelve rows, so no two of them share a key. rows() ends a row with a
    // semicolon, hence "12;".
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "12;");
}

TEST(ReviewQueries, PagesAreNewestFirstAndFollowEachOtherByTheirMarks) {
    Queries client;
    json section = reviews_section();
    const json view = samples::request_view();
    section["requests"] = json::array();
    // Three requests with distinct ids and the sequences 10, 11 and 12, seeded oldest first so
    // that the newest-first order cannot come from the seeding order.
    for (int i = 0; i < 3; ++i) {
        json request = view["request"];
        request["id"] = samples::uuid_of(700 + i);
        request["created_sequence"] = 10 + i;
        section["requests"].push_back({{"request", request}, {"effective_decisions", json::array()}});
    }
    client.workspace.seed_reviews(section);
    // With two to a page, the three requests make one full page, 12 and 11, and a second page
    // holding just 10.
    client.workspace.review_page_size(2);
    const json first = client.answer({{"kind", "requests"}, {"task_id", samples::kTask}});
    ASSERT_EQ(first["data"]["items"].size(), 2u) << first.dump();
    EXPECT_EQ(first["data"]["items"][0]["request"]["created_sequence"], 12);
    // The watermark is the newest sequence, 12. The mark for the next page is the sequence of the
    // last item shown, 11, and it is exclusive: asking for what lies before 11 gives 10 and does
    // not repeat 11.
    EXPECT_EQ(first["data"]["watermark"], 12);
    EXPECT_EQ(first["data"]["next_before"], 11);
    const json second = client.answer(
        {{"kind", "requests"}, {"task_id", samples::kTask}, {"before", 11}, {"watermark", 12}});
    ASSERT_EQ(second["data"]["items"].size(), 1u) << second.dump();
    EXPECT_EQ(second["data"]["items"][0]["request"]["created_sequence"], 10);
    // A null mark tells the caller that the last page has been reached.
    EXPECT_EQ(second["data"]["next_before"], nullptr);
    // Without decisions and with a missing scope entry the outcome is a partial review.
    EXPECT_EQ(second["data"]["items"][0]["outcome"], "partial_review");
    // The before and watermark members are part of the key, so each page has a row of its own and
    // the second does not replace the first.
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "2;");
}

TEST(ReviewQueries, SpellingsOfOneIdentifierShareOneRowAndAskingAgainMakesItNewest) {
    Queries client;
    // The same UUID as samples::kRequest in capitals. The loop also tries it in braces, as 32
    // digits without hyphens and as a URN; all four must end in one key.
    const std::string upper = "5D4C3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A";
    for (const std::string& spelling :
         {upper, "{" + upper + "}", std::string("5d4c3b2a1f0e4d9c8b7a6f5e4d3c2b1a"),
          "urn:uuid:" + std::string(samples::kRequest)}) {
        const json answer = client.answer({{"kind", "request"}, {"request_id", spelling}});
        EXPECT_EQ(answer["stale"], false) << spelling;
    }
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "1;");
    const std::string request_key = key_of({{"kind", "request"}, {"request_id", samples::kRequest}});
    EXPECT_EQ(client.keys(), request_key + ";");
    // The body sent is the canonical text.
    EXPECT_EQ(client.service.requests().back().body, request_key);

    const std::string repositories_key = key_of({{"kind", "repositories"}});
    (void)client.query({{"kind", "repositories"}});
    EXPECT_EQ(client.keys(), request_key + ";" + repositories_key + ";");
    (void)client.query({{"kind", "request"}, {"request_id", upper}});
    // keys() sorts by rowid, so asking again has to give the row a new, higher rowid. Updating it
    // in place would keep the request first here, and the trim would then drop a query that was
    // used a moment ago.
    EXPECT_EQ(client.keys(), repositories_key + ";" + request_key + ";");
}

TEST(ReviewQueries, CanonicalisationCodesAreReturnedWithNothingSent) {
    Queries client;
    // Taken after setup, so the comparison at the end covers just the three refused queries.
    const std::size_t before = client.sent();
    // These failures carry the canonicalization code itself instead of a sentence for the user.
    // The lowest refused values are tried for the numbers: before 0 and feedback version 0.
    EXPECT_EQ(client.query({{"kind", "request"}, {"request_id", "not-a-uuid"}}), "invalid_review_uuid");
    EXPECT_EQ(client.query({{"kind", "requests"}, {"task_id", samples::kTask}, {"before", 0}}),
              "invalid_review_pagination");
    EXPECT_EQ(client.query({{"kind", "context"}, {"feedback_id", samples::kFeedback}, {"feedback_version", 0}}),
              "invalid_feedback_version");
    EXPECT_EQ(client.sent(), before);
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "0;");
}

TEST(ReviewQueries, AnUnreachableServiceIsAnsweredFromTheCache) {
    const json request = {{"kind", "request"}, {"request_id", samples::kRequest}};
    // Three ways to lose the service at different points: before the query is sent, while waiting
    // for its reply, and part-way through the body. All must lead to the same offline answer.
    const std::vector<std::pair<const char*, std::function<void(Queries&)>>> outages = {
        {"503 on the identity check",
         [](Queries& c) { c.workspace.fault("GET", "identity", Reply::json(503, "")); }},
        {"a query stalled past the deadline",
         [](Queries& c) {
             Reply stalled;
             stalled.stall = true;
             c.workspace.fault("POST", "reviews/query", stalled);
         }},
        {"a body broken mid-way",
         [](Queries& c) {
             // Changes the finished reply so that the connection closes after 40 bytes. The cut
             // body must count as an unreachable service, not as unsupported data, which is what a
             // complete but wrong reply gives.
             c.workspace.fault_after("POST", "reviews/query", [](Reply reply) {
                 reply.close_after_body_bytes = 40;
                 return reply;
             });
         }},
    };
    for (const auto& [name, outage] : outages) {
        // A new client for each outage, so the first query meets an empty cache and no row is left
        // over from the outage before.
        Queries client;
        outage(client);
        EXPECT_EQ(client.query(request), kOffline) << name;
        EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "0;") << name;

        // With the faults gone the same client answers online and fills the row. The same outage
        // then returns, and the one difference from the first attempt is that there is now
        // something to fall back on.
        client.workspace.clear_faults();
        const json online = client.answer(request);
        // Whatever revision the row holds, its data comes back as stored.
        client.execute("UPDATE review_queries SET revision=-7");
        outage(client);
        const json offline = client.answer(request);
        EXPECT_EQ(offline["data"], online["data"]) << name;
        EXPECT_EQ(offline["stale"], true) << name;
        // An offline answer from the cache still names the reason in error, so a caller can tell
        // it from an answer that is stale through an invalidation, where error is null.
        EXPECT_EQ(offline["error"], sentences::service_unreachable) << name;
    }
}

// Shows that the trim goes by last use and not by first use.
TEST(ReviewQueries, TheOldestOfFiftyOneRowsGoesAndAnOldQueryAskedAgainMovesToTheNewest) {
    Queries client;
    std::vector<std::string> keys;
    for (int i = 0; i < 51; ++i) {
        const json value = {{"kind", "requests"}, {"task_id", samples::uuid_of(5000 + i)}};
        ASSERT_EQ(client.answer(value)["stale"], false) << i;
        keys.push_back(key_of(value));
        // At this point the rows are 0 to 49 and the cache is exactly full. Asking for 0 again
        // makes the order 1 to 49, then 0, with nothing trimmed.
        if (i == 49) {
            // Asked again, the first moves past the other 49.
            (void)client.query({{"kind", "requests"}, {"task_id", samples::uuid_of(5000)}});
        }
    }
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "50;");
    std::string expected;
    // Query 50 makes 51 rows, and the oldest is now 1, not 0. That leaves 2 to 49, which is 48
    // rows, then 0 and 50: fifty in all.
    for (int i = 2; i < 50; ++i) expected += keys[i] + ";";
    expected += keys[0] + ";" + keys[50] + ";";
    EXPECT_EQ(client.keys(), expected);
}

TEST(ReviewQueries, AnInvalidationWhileTheReplyIsHeldMakesThatAnswerStale) {
    Queries client;
    const json request = {{"kind", "request"}, {"request_id", samples::kRequest}};
    // Keeps the reply back under the name "reply" until the test releases it, which gives a fixed
    // moment between sending the query and completing it.
    client.workspace.hold_before("POST", "reviews/query", "reply", 1);
    std::string held;
    std::thread asking([&] { held = client.query(request); });
    // Without this wait the invalidation could run before the query has started, and the answer
    // would then rightly be fresh.
    ASSERT_TRUE(client.service.wait_for_held("reply", 1, 20s));
    ASSERT_TRUE(client.coordinator().invalidate_reviews());
    client.service.release("reply");
    asking.join();
    const json stale = json::parse(held);
    // Stale with a null error: the service did answer and its data is passed on, but the review
    // state was invalidated while the query was on its way.
    EXPECT_EQ(stale["stale"], true);
    EXPECT_EQ(stale["error"], nullptr);
    EXPECT_TRUE(stale["data"].is_object());

    const json fresh = client.answer(request);
    EXPECT_EQ(fresh["stale"], false);
    EXPECT_EQ(fresh["data"], stale["data"]);
    // One completing after the answer leaves it as it was.
    ASSERT_TRUE(client.coordinator().invalidate_reviews());
    EXPECT_EQ(fresh["stale"], false);
    // An invalidation that finished before the query began does not count against it; only one
    // that falls within the query's own run makes the answer stale.
    EXPECT_EQ(client.answer(request)["stale"], false);
}

TEST(ReviewQueries, ARevocationWhileTheReplyIsHeldCachesNothing) {
    Queries client;
    client.workspace.hold_before("POST", "reviews/query", "reply", 1);
    std::string held;
    std::thread asking([&] { held = client.query({{"kind", "repositories"}}); });
    ASSERT_TRUE(client.service.wait_for_held("reply", 1, 20s));
    // Access is lost while the reply is already waiting. The query must check again after the
    // reply arrives: the valid data is dropped, the caller gets the revocation's sentence, and no
    // row is written that would outlive the access.
    client.coordinator().network_error(ClientError(sentences::access_revoked));
    client.service.release("reply");
    asking.join();
    EXPECT_EQ(held, sentences::access_revoked);
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "0;");
}

TEST(ReviewQueries, TwoQueriesHeldAtOnceAreBothAnswered) {
    Queries client;
    // Nothing is released until two queries are waiting. A client that sent its queries one after
    // the other would never get the second one here, and the wait below would fail.
    client.workspace.hold_before("POST", "reviews/query", "both", 2);
    std::string first;
    std::string second;
    std::thread one([&] { first = client.query({{"kind", "repositories"}}); });
    std::thread two([&] { second = client.query({{"kind", "heads"}, {"task_id", samples::kTask}}); });
    ASSERT_TRUE(client.service.wait_for_held("both", 2, 20s));
    client.service.release("both");
    one.join();
    two.join();
    EXPECT_EQ(json::parse(first)["stale"], false) << first;
    EXPECT_EQ(json::parse(second)["stale"], false) << second;
    // Either query may finish first, so the test checks the number of rows and not their order.
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "2;");
}

TEST(ReviewQueries, AHeadsReplyNamesItsTaskOnceDecisionsAreRecorded) {
    const json heads = {{"kind", "heads"}, {"task_id", samples::kTask}};
    {
        // With decision version 0 the missing task is normal and the answer is fresh.
        Queries client(0);
        const json answer = client.answer(heads);
        EXPECT_FALSE(answer["data"].contains("task"));
        EXPECT_EQ(answer["stale"], false);
    }
    Queries client(1);
    EXPECT_TRUE(client.answer(heads)["data"].contains("task"));
    // The same gap is an error once the decision version is 1: removing the task from a reply that
    // should name it makes the whole reply unsupported.
    client.workspace.tamper("POST", "reviews/query", [](json& reply) { reply.erase("task"); }, 1);
    EXPECT_EQ(client.query(heads), sentences::unsupported_data);
}

TEST(ReviewQueries, ARejectionIsReturnedWithoutFallingBackToTheCache) {
    Queries client;
    const json request = {{"kind", "request"}, {"request_id", samples::kRequest}};
    (void)client.query(request);
    // The row written by the query above would be there to fall back on. The service did answer,
    // though, so its refusal is reported and the cached data is not offered in its place.
    client.workspace.fault("POST", "reviews/query", Reply::json(404, ""));
    EXPECT_EQ(client.query(request), sentences::review_decisions_unavailable);
    // The 404 is recognised by its status alone, as its body is empty; this refusal also carries a
    // code in its body.
    client.workspace.fault("POST", "reviews/query", Reply::json(409, R"({"code":"stale_review_head"})"));
    EXPECT_EQ(client.query(request), sentences::review_target_changed);
}

TEST(ReviewQueries, TamperedRepliesAreRefusedWithTheCacheUntouched) {
    // Another well-formed id, so that a refusal comes from the id not matching and not from its
    // spelling.
    const std::string other = samples::uuid_of(9999);
    // One edit for each kind: repeated entries, members that do not belong, ids of something else,
    // a malformed hash, a file_count of 65, and a feedback version other than the 7 that was asked
    // for. Position 10, the checkpoint, is left out because it is tested below through its hash.
    const std::vector<std::pair<json, std::function<void(json&)>>> cases = {
        {every_kind()[0], [](json& r) { r["items"].push_back(r["items"][0]); }},
        {every_kind()[1], [](json& r) { r["served_by"] = "edge"; }},
        {every_kind()[2], [](json& r) { r["decision"]["extra"] = 1; }},
        {every_kind()[3], [&](json& r) { r["resolution"]["workspace_id"] = other; }},
        {every_kind()[4], [](json& r) { r["items"][0]["coverage_hash"] = "abc"; }},
        {every_kind()[5], [](json& r) { r["extra"] = true; }},
        {every_kind()[6], [&](json& r) { r["items"][0]["feedback_id"] = other; }},
        {every_kind()[7], [](json& r) { r["items"].push_back(r["items"][0]); }},
        {every_kind()[8], [](json& r) { r["items"][0]["file_count"] = 65; }},
        {every_kind()[9], [](json& r) { r["task"]["repository_keys"].push_back(r["task"]["repository_keys"][0]); }},
        {every_kind()[11], [](json& r) { r["feedback_version"] = 8; }},
    };
    Queries client;
    for (const auto& [value, edit] : cases) {
        // Compares the tables as a whole and not just the review rows, so a refused reply must
        // leave no trace anywhere in them. One client serves all cases, which also shows that a
        // refusal does not hinder the next query.
        const std::string before = client.tables();
        client.workspace.tamper("POST", "reviews/query", edit, 1);
        EXPECT_EQ(client.query(value), sentences::unsupported_data) << value.dump();
        EXPECT_EQ(client.tables(), before) << value.dump();
    }
    const json checkpoint = every_kind()[10];
    for (const bool upper_case : {false, true}) {
        const std::string before = client.tables();
        client.workspace.review_wrong_hash(upper_case, 1);
        EXPECT_EQ(client.query(checkpoint), sentences::unsupported_data) << upper_case;
        EXPECT_EQ(client.tables(), before);
    }
    // The same query succeeds once the hash is right, so the two refusals above were due to the
    // hash and not to the checkpoint itself.
    EXPECT_EQ(client.answer(checkpoint)["stale"], false);

    // Uncovered changes are state, not damage: read back as served.
    client.workspace.review_stale_coverage(1);
    const json answer = client.answer(every_kind()[1]);
    EXPECT_EQ(answer["data"]["coverage"]["state"], "uncovered_changes");
    const json& affected = answer["data"]["coverage"]["affected_repository_ids"];
    // The repository of the request's first scope entry has to be among the affected ones.
    EXPECT_NE(std::find(affected.begin(), affected.end(),
                        answer["data"]["request"]["repository_scope"][0]["repository_id"]),
              affected.end());
    EXPECT_EQ(client.stored(key_of(every_kind()[1])), torvi::json::dump(answer["data"]));
}

TEST(ReviewQueryCache, AWriteIsAllOrNothingAndNestsInAnOpenTransaction) {
    Queries client;
    const auto query_of = [](int n) { return read({{"kind", "requests"}, {"task_id", samples::uuid_of(n)}}); };
    const json reply = samples::requests_reply(1).reply;
    {
        auto cache = client.coordinator().lock_cache();
        // Fills the cache to its limit of 50, so that the next write has to delete a row as well
        // as insert one. The block ends the hold on the cache before the client's own helpers are
        // used.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache_query(cache->database, query_of(i), reply, i));
    }
    client.execute(
        "CREATE TRIGGER fail BEFORE DELETE ON review_queries BEGIN SELECT RAISE(ABORT,'x'); END");
    const std::string full = client.tables();
    {
        auto cache = client.coordinator().lock_cache();
        // The insert is possible but the trim hits the trigger. The write must then take back its
        // insert too, or the cache would be left with 51 rows.
        auto stored = cache_query(cache->database, query_of(50), reply, 50);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().sentence(), sentences::cache_failed);
    }
    EXPECT_EQ(client.tables(), full);
    client.execute("DROP TRIGGER fail");

    // Inside a caller's transaction the write is the caller's to keep or undo.
    {
        auto cache = client.coordinator().lock_cache();
        ASSERT_TRUE(cache->database.execute("BEGIN"));
        // SQLite refuses a BEGIN inside an open transaction, so cache_query has to notice the
        // caller's one and join it. It must not commit either, or the ROLLBACK below would have
        // nothing to undo.
        ASSERT_TRUE(cache_query(cache->database, query_of(60), reply, 60));
        ASSERT_TRUE(cache->database.execute("ROLLBACK"));
    }
    EXPECT_EQ(client.tables(), full);
    {
        auto cache = client.coordinator().lock_cache();
        ASSERT_TRUE(cache->database.execute("BEGIN"));
        ASSERT_TRUE(cache_query(cache->database, query_of(61), reply, 61));
        ASSERT_TRUE(cache->database.execute("COMMIT"));
    }
    // The trim runs inside the caller's transaction as well: the new row with revision 61 is in,
    // and the count is still 50.
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "50;");
    EXPECT_EQ(client.rows("SELECT revision FROM review_queries ORDER BY rowid DESC LIMIT 1"), "61;");
}

// The stored text is read with the strict reader, as every other cache is: what this code
// writes comes back as it was, and a damaged or hostile file is refused with the cache's sentence
// instead of being handed on to code that recurses through it.
TEST(ReviewQueryCache, StoredTextIsReadStrictlyAndWhatThisCodeWroteStillReads) {
    Queries client;
    const json request = {{"kind", "request"}, {"request_id", samples::kRequest}};
    // nested(2) gives "[[]]". The reply below puts its arrays inside an object, which is one level
    // more, so max_depth - 1 arrays bring it exactly to the cap.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    {
        // Every number class, text beyond ASCII and escapes, and nesting at the reader's cap,
        // which is as deep as anything stored from a reply that passed that reader.
        const json reply = json::parse(R"({"z":[18446744073709551615,-9223372036854775808,1.5,)"
                                       R"("é\u2028\"q\"\\",null,true,{}],"deep":)" +
                                       nested(torvi::json::max_depth - 1) + "}");
        const auto query = read(request);
        auto cache = client.coordinator().lock_cache();
        ASSERT_TRUE(cache_query(cache->database, query, reply, 3));
        auto back = cached_reply(cache->database, query);
        // Two layers: the outer one fails when the row cannot be read, the inner one is empty when
        // there is no row. Hence the double dereference below.
        ASSERT_TRUE(back);
        ASSERT_TRUE(back->has_value());
        EXPECT_EQ(**back, reply);
        // The equality above counts 1 and 1.0 as the same number; comparing the text also shows
        // that each number kept its class.
        EXPECT_EQ(torvi::json::dump(**back), torvi::json::dump(reply));
    }
    // Members are stored in key order, deep before z. The line separator is stored as the
    // character itself: it stands in an ordinary literal here, where C++ turns the escape into the
    // character, while in the raw literal above it is a JSON escape.
    EXPECT_EQ(client.stored(key_of(request)),
              R"({"deep":)" + nested(torvi::json::max_depth - 1) +
                  R"(,"z":[18446744073709551615,-9223372036854775808,1.5,"é)" "\u2028"
                  R"(\"q\"\\",null,true,{}]})");

    const json online = client.answer(request);
    ASSERT_EQ(online["stale"], false);
    // This fault stays set to the end of the test, so the last query below also has to take its
    // answer from the cache.
    client.workspace.fault("GET", "identity", Reply::json(503, ""));
    EXPECT_EQ(client.answer(request)["data"], online["data"]);

    // The usual nlohmann parser skips a byte order mark and has no depth limit of its own, so the
    // first three texts are refused only if the row goes through the strict reader.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"one level past the reader's cap", nested(torvi::json::max_depth + 1)},
        {"nested far deeper than a stack holds", nested(200000)},
        {"a byte order mark before the value", "\xEF\xBB\xBF{}"},
        {"text after the value", R"({"a":1} {})"},
    };
    for (const auto& [name, text] : damaged) {
        auto cache = client.coordinator().lock_cache();
        // Needs no WHERE, because the table holds one row: the hand-written reply and the online
        // answer were both stored under this request's key.
        auto update = cache->database.prepare("UPDATE review_queries SET data=?1");
        ASSERT_TRUE(update && update->bind(1, std::string_view(text)) && update->run()) << name;
        auto back = cached_reply(cache->database, read(request));
        // The word "read" stands for an unexpected success, so a failure message shows that the
        // damaged text was accepted.
        EXPECT_EQ(back ? "read" : back.error().sentence(), sentences::cache_failed) << name;
    }
    // The page is answered with the sentence too, where the value would have been written out.
    client.execute("UPDATE review_queries SET data='" + nested(200000) + "'");
    EXPECT_EQ(client.query(request), sentences::cache_failed);
}

TEST(ReviewInvalidation, RaisesTheRevisionToItsLargestAndPublishesOnlyWhatItSaved) {
    Queries client;
    (void)client.published();
    const std::int64_t before = client.coordinator().view()->review_revision;
    ASSERT_TRUE(client.coordinator().invalidate_reviews());
    auto published = client.published();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->review_revision, before + 1);

    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    // At the largest value the revision stays where it is instead of overflowing, but the call
    // still succeeds and still publishes a view.
    client.given([](ClientView& view) { view.review_revision = kLargest; });
    ASSERT_TRUE(client.coordinator().invalidate_reviews());
    published = client.published();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->review_revision, kLargest);

    client.given([](ClientView& view) { view.review_revision = 5; });
    // Makes the save fail. The revision in memory must then stay at 5 and nothing may be
    // published, or listeners would see a revision that is lost on the next start.
    client.execute("CREATE TRIGGER fail BEFORE UPDATE ON canonical BEGIN SELECT RAISE(ABORT,'x'); END");
    auto failed = client.coordinator().invalidate_reviews();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sentence(), sentences::cache_failed);
    EXPECT_EQ(client.coordinator().view()->review_revision, 5);
    EXPECT_FALSE(client.published());

    client.execute("DROP TRIGGER fail");
    ASSERT_TRUE(client.coordinator().invalidate_reviews());
    client.reopen();
    // The view is read back from disk after reopening: 6 and not 7, so the failed attempt did not
    // use up a revision.
    EXPECT_EQ(client.coordinator().view()->review_revision, 6);
}

TEST(ReviewQueries, TheStatusUnauthorizedEmptiesTheCache) {
    Queries client;
    (void)client.query({{"kind", "repositories"}});
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "1;");
    // Removes the rows at once, without waiting for a query to be refused. The query afterwards
    // gives the revocation's sentence and not the offline answer.
    client.coordinator().status("unauthorized", sentences::access_revoked);
    EXPECT_EQ(client.rows("SELECT count(*) FROM review_queries"), "0;");
    EXPECT_EQ(client.query({{"kind", "repositories"}}), sentences::access_revoked);
}

}  // namespace
}  // namespace torvi_client::reviews::reviews_queries_test
