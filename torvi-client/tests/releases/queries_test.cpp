// Release queries and the release query cache against the fake workspace with real cache
// files: the fresh reply cached under the canonical query with the revision read at the start,
// the stale flag of a reply that a confirmation overtook, memberships behind the planning
// version, the offline answer from the cache, and the cache's bound.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/release_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/releases/journal.h"
#include "torvi_client/sentences.h"

namespace torvi_client::releases_queries_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReleaseClient;
using torvi::testing::Reply;

// The answer of a query that yields nothing to show. It differs from the offline answer, which has
// data, error and stale and may carry a cached reply.
json failed(std::string_view sentence) { return {{"failure", sentence}}; }
const json kList = {{"kind", "list"}, {"before", nullptr}, {"watermark", nullptr}};
// Its cache key: the text form.
const std::string kListKey = R"({"kind":"list","before":null,"watermark":null})";

json memberships(std::vector<std::string> tasks) {
    return {{"kind", "memberships"}, {"task_ids", std::move(tasks)}};
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ReleaseQueries, AFreshReplyIsCachedUnderItsCanonicalQuery) {
    ReleaseClient client;
    // The confirmed import raises the release revision from 0 to 1, so the row checked at the end
    // must carry 1.
    ASSERT_EQ(client.mutate(ReleaseClient::import_plan("spring"))["state"], "confirmed");
    const json answer = client.query(kList);
    ASSERT_EQ(answer["stale"], false) << answer;
    EXPECT_TRUE(answer["error"].is_null());
    EXPECT_EQ(answer["data"]["items"].size(), 1u);
    // The answer's data and the stored text must be the same reply, byte for byte.
    EXPECT_EQ(client.rows("SELECT data FROM release_queries WHERE query='" + kListKey + "'"),
              answer["data"].dump() + ";");
    EXPECT_EQ(client.rows("SELECT revision FROM release_queries WHERE query='" + kListKey + "'"),
              "1;");
}

TEST(ReleaseQueries, AReplyOvertakenByAConfirmationIsStaleAndKeepsTheStartRevision) {
    ReleaseClient client;
    // The first query stops at the service before it is handled. By then the client has already
    // read revision 0, and that is the point at which the import has to overtake it.
    client.workspace.hold_before("POST", "releases/query", "held", 1);
    json answer;
    std::thread querying([&] { answer = client.query(kList); });
    // Without this wait the import could finish before the query starts; the query would then read
    // revision 1 and be fresh.
    ASSERT_TRUE(client.service.wait_for_held("held", 1, 20s));
    // The confirmation's own detail read is held too unless the hold is spent: it is (times 1).
    const json confirmed = client.mutate(ReleaseClient::import_plan("spring"));
    EXPECT_EQ(confirmed["state"], "confirmed") << confirmed;
    client.service.release("held");
    // The thread writes answer, so it must have ended before answer is read.
    querying.join();
    // The query started at revision 0 and the import has since made it 1. The reply is still given
    // and stored, but flagged, and its row keeps 0.
    EXPECT_EQ(answer["stale"], true) << answer;
    EXPECT_TRUE(answer["error"].is_null());
    EXPECT_EQ(client.rows("SELECT revision FROM release_queries WHERE query='" + kListKey + "'"),
              "0;");
}

TEST(ReleaseQueries, MembershipsWaitForThePlanningVersionAndShareOneCanonicalRow) {
    {
        // With planning version 0 the query is refused on the client's side, so the service sees
        // no request at all.
        ReleaseClient client(0);
        EXPECT_EQ(client.query(memberships({ReleaseClient::task(1)})),
                  failed(sentences::memberships_unavailable));
        EXPECT_TRUE(client.sent("releases/query").empty());
    }
    ReleaseClient client;
    ASSERT_EQ(client.mutate(ReleaseClient::import_plan("spring"))["state"], "confirmed");
    // The same two tasks are asked for twice, first as 2, 1 and then as 1, 2 with the first in
    // capitals. Order and letter case are levelled before the cache key is built, so both share
    // one row.
    const json first = client.query(memberships({ReleaseClient::task(2), ReleaseClient::task(1)}));
    ASSERT_EQ(first["stale"], false) << first;
    EXPECT_EQ(first["data"]["items"][0]["groups"].size(), 1u);
    const json second =
        client.query(memberships({upper(ReleaseClient::task(1)), ReleaseClient::task(2)}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(client.rows("SELECT count(*) FROM release_queries WHERE query LIKE "
                          "'{\"kind\":\"memberships\"%'"),
              "1;");
    for (const json& header : client.workspace.release_planning_headers()) EXPECT_EQ(header, "1");
}

TEST(ReleaseQueries, AnUnreachableServiceIsAnsweredFromTheCache) {
    ReleaseClient client;
    ASSERT_EQ(client.query(kList)["stale"], false);
    // The row text ends in a semicolon, which is cut off below before parsing.
    const std::string cached =
        client.rows("SELECT data FROM release_queries WHERE query='" + kListKey + "'");
    // Given without a count, this fault stays in force until clear_faults, so the uncached query
    // further down meets it too.
    client.workspace.fault("POST", "releases/query", Reply::json(503, "{}"));
    const json offline = client.query(kList);
    EXPECT_EQ(offline, (json{{"data", json::parse(cached.substr(0, cached.size() - 1))},
                             {"error", sentences::service_unreachable},
                             {"stale", true}}));
    // This page was never fetched, so there is no row to fall back on. The answer keeps the
    // offline shape with null data and does not turn into a failure.
    const json other = {{"kind", "list"}, {"before", 5}, {"watermark", 9}};
    EXPECT_EQ(client.query(other),
              (json{{"data", nullptr}, {"error", sentences::service_unreachable}, {"stale", true}}));

    // A cached reply that no longer fits its query is not served.
    client.execute("UPDATE release_queries SET data='{\"items\":[],\"watermark\":-1}'");
    EXPECT_EQ(client.query(kList), failed(sentences::unsupported_data));
    client.execute("UPDATE release_queries SET data='['");
    EXPECT_EQ(client.query(kList), failed(sentences::cache_failed));

    // With no service at all the same holds.
    client.workspace.clear_faults();
    // The fault is lifted first, so the error can come only from the outage; the emptied table
    // leaves null data.
    client.execute("DELETE FROM release_queries");
    client.service.outage(std::chrono::milliseconds(10000));
    EXPECT_EQ(client.query(kList),
              (json{{"data", nullptr}, {"error", sentences::service_unreachable}, {"stale", true}}));
}

TEST(ReleaseQueries, ARevokedIdentityIsNotAnsweredFromTheCacheAndEmptiesIt) {
    ReleaseClient client;
    ASSERT_EQ(client.query(kList)["stale"], false);
    // A cached list exists at this point. A 503 would be answered from it, but with the identity
    // revoked as well the query must fail and the row must go.
    client.workspace.fault("POST", "releases/query", Reply::json(401, "{}"));
    client.workspace.revoke();
    EXPECT_EQ(client.query(kList), failed(sentences::access_revoked));
    EXPECT_EQ(client.coordinator().view()->connection, "unauthorized");
    EXPECT_EQ(client.rows("SELECT count(*) FROM release_queries"), "0;");
    // The second query fails in the same way: the revoked state outlasts the request that
    // discovered it.
    EXPECT_EQ(client.query(kList), failed(sentences::access_revoked));
}

TEST(ReleaseQueries, TheCacheKeepsTheFiftyNewestQueries) {
    ReleaseClient client;
    // The number serves as both the page cursor and the revision, so each call makes its own row
    // and min(revision) tells which rows were dropped. The cache lock is held for one store at a
    // time.
    auto cache = [&](std::int64_t before, const json& reply) {
        torvi_tasks::releases::ReleaseQuery query{
            torvi_tasks::releases::ReleaseQuery::List{before, std::nullopt}};
        auto guard = client.coordinator().lock_cache();
        return releases::cache_query(guard->database, query, reply, before).has_value();
    };
    // The 51st store pushes out the row of revision 1, so the lowest one left is 2.
    for (std::int64_t n = 1; n <= 51; ++n) ASSERT_TRUE(cache(n, {{"n", n}}));
    EXPECT_EQ(client.rows("SELECT count(*) FROM release_queries"), "50;");
    EXPECT_EQ(client.rows("SELECT min(revision) FROM release_queries"), "2;");
    // Storing a cached query again makes it the newest and removes nothing else.
    ASSERT_TRUE(cache(2, {{"again", true}}));
    // The query stored again was the oldest row, next in line to be dropped. It is replaced under
    // a new highest rowid, so the count stays at fifty.
    EXPECT_EQ(client.rows("SELECT count(*) FROM release_queries"), "50;");
    EXPECT_EQ(client.rows("SELECT data FROM release_queries ORDER BY rowid DESC LIMIT 1"),
              R"({"again":true};)");
    // A query with a watermark is another row than the same without.
    torvi_tasks::releases::ReleaseQuery with_watermark{
        torvi_tasks::releases::ReleaseQuery::List{std::nullopt, 3}};
    auto guard = client.coordinator().lock_cache();
    // A miss is a successful read with an empty value, not an error.
    EXPECT_EQ(releases::cached_query(guard->database, with_watermark).value(), std::nullopt);
    // A failed store leaves the table as it was.
    ASSERT_TRUE(guard->database
                    .execute("CREATE TRIGGER refuse BEFORE DELETE ON release_queries BEGIN SELECT "
                             "RAISE(FAIL,'no'); END")
                    .has_value());
    // The table is full, so storing a new query means deleting an old one, which the trigger
    // refuses. RAISE(FAIL) does not undo what was done before it, so the new row is gone
    // afterwards only because the store is rolled back as a whole.
    EXPECT_FALSE(releases::cache_query(guard->database, with_watermark, json::object(), 1));
    EXPECT_EQ(releases::cached_query(guard->database, with_watermark).value(), std::nullopt);
}

}  // namespace
}  // namespace torvi_client::releases_queries_test
