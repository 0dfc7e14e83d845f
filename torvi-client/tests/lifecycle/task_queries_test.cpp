// Task queries against the fake workspace with real cache files: fresh replies checked and
// stored, one canonical text per query, the stale answer when the service is out of reach,
// the failures that are passed on, and the cache's bounds.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/task_edit_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/sentences.h"

namespace torvi_client::task_queries_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TaskEditClient;
using torvi::testing::Reply;
using torvi_tasks::lifecycle::TaskQuery;

// Its compact text, {"kind":"members"}, is also the key under which the reply is cached.
const json kMembers = json{{"kind", "members"}};

// The task is passed on as given, so that a test can use another spelling or text that is no UUID
// at all.
json revision(const std::string& task, std::int64_t version) {
    return {{"kind", "revision"}, {"task_id", task}, {"version", version}};
}

class Queries : public TaskEditClient {
  public:
    // One valid member, the workspace's own user, lets a plain members query succeed without
    // further setup.
    Queries()
        : TaskEditClient(1, {{"members",
                              json::array({{{"user_id", torvi::testing::FakeWorkspace::kUserId},
                                            {"display_name", "Ada"},
                                            {"role", "owner"}}})}}) {}

    json query(const json& given) {
        // The query is read from JSON as a caller would give it. One that does not fit TaskQuery
        // gives "unread", which no case here expects, so a mistake in a test shows up as itself.
        auto read = torvi::json::read_value<TaskQuery>(given);
        if (!read) return {{"failure", "unread"}};
        auto result = runtime.block_on(coordinator().task_query(std::move(*read)));
        if (!result) return {{"failure", result.error().sentence()}};
        return *result;
    }
    // Each row comes back with a closing semicolon, and a key that is not stored gives an empty
    // string.
    std::string cached(const std::string& key) {
        return rows("SELECT data FROM task_queries WHERE query='" + key + "'");
    }
    std::string keys() { return rows("SELECT query FROM task_queries ORDER BY rowid"); }
};

json fresh(json data) { return {{"data", std::move(data)}, {"error", nullptr}, {"stale", false}}; }
// A stale answer is not a failure: it carries the stored data, or null when there is none,
// together with the reason.
json stale(json data) {
    return {{"data", std::move(data)},
            {"error", std::string(sentences::service_unreachable)},
            {"stale", true}};
}
json failed(std::string_view sentence) { return {{"failure", sentence}}; }

TEST(TaskQueries, MembersAreFetchedCheckedAndStoredUnderTheirKey) {
    Queries client;
    // A list of 100 members is the longest accepted here; 101 below is refused.
    client.workspace.serve_members(100);
    const json answer = client.query(kMembers);
    ASSERT_EQ(answer["data"]["members"].size(), 100u) << answer;
    const std::string stored = client.cached(R"({"kind":"members"})");
    // The last character is the semicolon that rows adds and has to go before the text is parsed.
    // The answer must hold the same data as the cache.
    EXPECT_EQ(answer, fresh(json::parse(stored.substr(0, stored.size() - 1))));
    const auto gets = client.sent("GET", "members");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Authorization"), "Bearer " + client.workspace.token());
    EXPECT_EQ(gets[0].header("Idempotency-Key"), std::nullopt);

    client.workspace.serve_members(101);
    // The service did answer, so the stored list is neither served in place of the bad one nor
    // overwritten by it.
    EXPECT_EQ(client.query(kMembers), failed(sentences::unsupported_data));
    EXPECT_EQ(client.cached(R"({"kind":"members"})"), stored);
    // A failed check is no reason for the cache.
    EXPECT_EQ(client.coordinator().view()->connection, "online");
}

TEST(TaskQueries, EverySpellingOfARevisionIsOneCanonicalQuery) {
    Queries client;
    std::string upper = client.task_id;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    std::string digits;
    for (char c : client.task_id)
        if (c != '-') digits += c;
    // Upper case, braces, no hyphens and the canonical form, all naming the same task.
    const std::string spellings[] = {upper, "{" + client.task_id + "}", digits, client.task_id};
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const json answer = client.query(revision(spelling, 3));
        ASSERT_EQ(answer["stale"], false) << answer;
        EXPECT_EQ(answer["data"]["task"]["id"], client.task_id);
        EXPECT_EQ(answer["data"]["task"]["title"], "Draft the plan");
    }
    // The spelling is settled before the request is built, so all four requests go to one path.
    for (const auto& get : client.sent("GET", "tasks/"))
        EXPECT_EQ(get.target, client.workspace.path("tasks/" + client.task_id + "/revisions/3"));
    // Four stores left one row, since they share a key. The final semicolon is the row's end and
    // not part of the key.
    EXPECT_EQ(client.keys(),
              R"({"kind":"revision","task_id":")" + client.task_id + R"(","version":3};)");

    EXPECT_EQ(client.query(revision("task-1", 3)), failed(sentences::task_edit_rejected));
    EXPECT_EQ(client.query(revision(client.task_id, 0)), failed(sentences::task_edit_rejected));
    // Still the four requests from the loop: a task that is no UUID and a version of 0 are refused
    // before anything is sent.
    EXPECT_EQ(client.sent("GET", "tasks/").size(), 4u);
}

TEST(TaskQueries, RepliesThatFailTheirCheckAreNotStored) {
    struct Case {
        const char* name;
        std::function<void(json&)> tamper;
    };
    // The checks are exact. 3.0 equals 3 but is not an integer, and braces around the id are
    // accepted from a caller but not in a reply.
    const Case cases[] = {
        {"version 3.0", [](json& body) { body["task"]["version"] = 3.0; }},
        {"another version", [](json& body) { body["task"]["version"] = 4; }},
        {"another task", [](json& body) { body["task"]["id"] = testing::numbered_uuid(5); }},
        {"the id in another spelling",
         [](json& body) { body["task"]["id"] = "{" + body["task"]["id"].get<std::string>() + "}"; }},
        {"no task", [](json& body) { body.erase("task"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queries client;
        client.workspace.tamper("GET", "tasks/*/revisions/*", c.tamper, 1);
        EXPECT_EQ(client.query(revision(client.task_id, 3)), failed(sentences::unsupported_data));
        // The client is new, so an empty list of keys shows that the refused reply was not stored.
        EXPECT_EQ(client.keys(), "");
    }
}

TEST(TaskQueries, AnUnreachableServiceIsAnsweredFromTheCache) {
    struct Case {
        const char* name;
        std::function<void(Queries&)> arrange;
    };
    const Case cases[] = {
        {"503", [](Queries& c) { c.workspace.fault("GET", "members", Reply::json(503, "{}")); }},
        {"a stalled identity check",
         [](Queries& c) {
             // The members request is never at fault here. The identity check that goes with a
             // query gets no answer, and that alone counts as out of reach.
             Reply stalled;
             stalled.stall = true;
             c.workspace.fault("GET", "identity", stalled);
         }},
        {"a broken 2xx body",
         [](Queries& c) {
             // The connection closes after 5 bytes of the body. A reply cut short counts as no
             // reply, although its status was 200, so the answer is stale and not a failed check.
             Reply broken = Reply::json(200, R"({"members":[{"user_id":"x"}]})");
             broken.close_after_body_bytes = 5;
             c.workspace.fault("GET", "members", broken);
         }},
        {"no reply",
         [](Queries& c) {
             Reply dropped;
             dropped.drop = true;
             c.workspace.fault("GET", "members", dropped);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queries client;
        // These faults have no count and last until cleared. Each one is tried twice, first with
        // an empty cache and then with a stored reply.
        c.arrange(client);
        // Never stored: the answer, not a failure, has no data.
        EXPECT_EQ(client.query(kMembers), stale(nullptr));
        client.workspace.clear_faults();
        // With the faults gone, this query fills the cache for the second round.
        const json stored = client.query(kMembers);
        ASSERT_EQ(stored["stale"], false) << stored;
        c.arrange(client);
        EXPECT_EQ(client.query(kMembers), stale(stored["data"]));
    }
}

TEST(TaskQueries, AServiceOutOfReachGivesTheStaleAnswer) {
    Queries client;
    const json stored = client.query(kMembers);
    ASSERT_EQ(stored["stale"], false) << stored;
    // The whole service is away for this time, so both queries below have to fall within it.
    client.service.outage(20s);
    EXPECT_EQ(client.query(kMembers), stale(stored["data"]));
    // A stored members list is no help to another query: the cache is searched by key.
    EXPECT_EQ(client.query(revision(client.task_id, 3)), stale(nullptr));
}

TEST(TaskQueries, OtherFailuresArePassedOnWithoutTheCache) {
    struct Case {
        const char* name;
        json query;
        Reply reply;
        std::string_view sentence;
    };
    const std::string task = TaskEditClient::task_id;
    // In each of these the service was reached and gave an answer, so its failure is reported even
    // though older data is at hand. A 404 is told apart by its code: task_revision_unavailable has
    // its own sentence, while another code or none means the service lacks these queries.
    const Case cases[] = {
        {"401 on the GET", kMembers, Reply::json(401, "{}"), sentences::access_revoked},
        {"403 on the GET", revision(task, 3), Reply::json(403, "{}"), sentences::access_revoked},
        {"404 members with the code at /error/code", kMembers,
         Reply::json(404, R"({"error":{"code":"task_revision_unavailable"}})"),
         sentences::task_revision_unavailable},
        {"404 revision with the code at /error/code", revision(task, 3),
         Reply::json(404, R"({"error":{"code":"task_revision_unavailable"}})"),
         sentences::task_revision_unavailable},
        {"404 with another code", kMembers, Reply::json(404, R"({"code":"not_found"})"),
         sentences::task_queries_unsupported},
        {"an empty 404", revision(task, 3), Reply::json(404, ""),
         sentences::task_queries_unsupported},
        {"302", kMembers, Reply::json(302, ""), sentences::redirects_disabled},
        {"409", kMembers, Reply::json(409, "{}"), sentences::change_conflicted},
        {"2xx that is not JSON", kMembers, Reply::json(200, "members"),
         sentences::unsupported_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queries client;
        // This first success puts a row in the cache, so a plain failure below proves that the row
        // was passed over.
        ASSERT_EQ(client.query(c.query)["stale"], false);
        const std::string path = c.query["kind"] == "members" ? "members" : "tasks/*/revisions/*";
        client.workspace.fault("GET", path, c.reply, 1);
        EXPECT_EQ(client.query(c.query), failed(c.sentence));
        // A 401 or 403 on the query itself does not end the session, since the identity still
        // passes its check.
        EXPECT_EQ(client.coordinator().view()->connection, "online");
    }
    // The unknown revision of the model itself.
    Queries client;
    // No fault is set: the workspace has no version 9 of the task and says so itself.
    EXPECT_EQ(client.query(revision(task, 9)), failed(sentences::task_revision_unavailable));
}

TEST(TaskQueries, ARevokedIdentityEndsEveryLaterQueryBeforeItIsSent) {
    Queries client;
    ASSERT_EQ(client.query(kMembers)["stale"], false);
    // From here on each identity check names another user, which the client takes as lost access.
    client.workspace.tamper("GET", "identity",
                            [](json& identity) { identity["user_id"] = testing::numbered_uuid(8); });
    EXPECT_EQ(client.query(kMembers), failed(sentences::access_revoked));
    EXPECT_EQ(client.coordinator().view()->connection, "unauthorized");
    // The count takes in requests of all kinds, so the queries that follow may not even check the
    // identity again.
    const std::size_t requests = client.service.requests().size();
    EXPECT_EQ(client.query(kMembers), failed(sentences::access_revoked));
    EXPECT_EQ(client.query(revision(client.task_id, 3)), failed(sentences::access_revoked));
    EXPECT_EQ(client.service.requests().size(), requests);
    // The members row is still stored, but the cache must not give it out once access is gone.
    EXPECT_EQ(client.coordinator().cached_task_query(TaskQuery{TaskQuery::Members{}},
                                                     sentences::service_unreachable),
              std::unexpected(ClientError(sentences::access_revoked)));
}

TEST(TaskQueries, ARevocationWhileTheReplyIsHeldKeepsItOutOfTheCache) {
    Queries client;
    client.workspace.hold_before("GET", "members", "held", 1);
    json answer;
    std::thread querying([&] { answer = client.query(kMembers); });
    ASSERT_TRUE(client.service.wait_for_held("held", 1, 20s));
    // Access ends while the request is out, after the checks made before sending have passed.
    client.coordinator().status("unauthorized", sentences::access_revoked);
    client.service.release("held");
    querying.join();
    // The released reply is a good one, so the connection has to be looked at again after it
    // arrives and before it is stored or returned.
    EXPECT_EQ(answer, failed(sentences::access_revoked));
    EXPECT_EQ(client.keys(), "");
}

TEST(TaskQueries, AStoreThatFailsLeavesTheOldRow) {
    Queries client;
    ASSERT_EQ(client.query(kMembers)["stale"], false);
    const std::string before = client.cached(R"({"kind":"members"})");
    // Refusing the insert makes the store fail after a valid reply has come in.
    client.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON task_queries BEGIN SELECT RAISE(ABORT,'no'); END");
    // Three members instead of one make the new reply differ from the stored row, so an overwrite
    // could not go unnoticed.
    client.workspace.serve_members(3);
    // Data that could not be stored is not handed out as fresh either.
    EXPECT_EQ(client.query(kMembers), failed(sentences::cache_failed));
    EXPECT_EQ(client.cached(R"({"kind":"members"})"), before);

    // A cached row that is not JSON cannot be served.
    client.execute("UPDATE task_queries SET data='[' ");
    client.workspace.fault("GET", "members", Reply::json(503, ""));
    // The 503 sends the query to the cache. An unreadable row is a failure there, unlike a missing
    // one, which gives a stale answer with null data.
    EXPECT_EQ(client.query(kMembers), failed(sentences::cache_failed));
}

TEST(TaskQueries, TheCacheKeepsTheHundredMostRecentlyStoredQueries) {
    Queries client;
    // These 99 rows go straight into the table; the members query then makes 100, the most the
    // cache keeps.
    for (int n = 1; n <= 99; ++n)
        client.execute("INSERT INTO task_queries(query,data) VALUES('old " + std::to_string(n) +
                       "','{}')");
    ASSERT_EQ(client.query(kMembers)["stale"], false);
    EXPECT_EQ(client.rows("SELECT count(*) FROM task_queries"), "100;");
    // Stored again, the same query becomes the newest and nothing goes.
    ASSERT_EQ(client.query(kMembers)["stale"], false);
    EXPECT_EQ(client.rows("SELECT count(*) FROM task_queries"), "100;");
    // A query stored again gets a new rowid and moves to the end, so age counts from the last
    // store. The edit journal differs: there an update keeps its place.
    EXPECT_EQ(client.rows("SELECT query FROM task_queries ORDER BY rowid DESC LIMIT 1"),
              R"({"kind":"members"};)");
    // The 101st distinct query evicts the one stored longest ago.
    ASSERT_EQ(client.query(revision(client.task_id, 3))["stale"], false);
    EXPECT_EQ(client.rows("SELECT count(*) FROM task_queries"), "100;");
    // "old 1" had the lowest rowid and went; the members row, stored twice, was among the newest
    // and stayed.
    EXPECT_EQ(client.rows("SELECT query FROM task_queries ORDER BY rowid LIMIT 1"), "old 2;");
}

}  // namespace
}  // namespace torvi_client::task_queries_test
