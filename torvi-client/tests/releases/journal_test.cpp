// The release journal's record forms and statements on a real cache file: the saved
// operation's writer and reader, the creation batch, the trim of confirmed rows, and the
// history pages with their item, byte and release bounds.
#include <gtest/gtest.h>

#include <string>

#include "support/release_client.h"
#include "torvi/json/record.h"
#include "torvi_client/releases/journal.h"
#include "torvi_client/sentences.h"

namespace torvi_client::releases::releases_journal_test {
namespace {

using nlohmann::json;
using testing::ReleaseClient;

// The request behind every hand-made row here. The tests that use it never create release 900: the
// rows are just written, read back and paged.
const json kComment = ReleaseClient::comment(testing::numbered_uuid(900), 1);

TEST(ReleaseJournal, TheOperationLeavesAbsentMembersOutAndReadsLeniently) {
    Operation operation{"0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f", "pending",
                        *torvi::json::read_value<torvi_tasks::releases::ReleaseMutation>(kComment),
                        std::nullopt, std::nullopt};
    // Both optional members are empty, so neither appears, not even as null. The comparison is on
    // exact text, which also fixes the member order: operation_id, state, request.
    const std::string text = torvi::json::to_text(operation);
    EXPECT_EQ(text, R"({"operation_id":"0f6d2c1e-8b3a-4d5e-9f70-1a2b3c4d5e6f","state":"pending",)"
                    R"("request":)" + torvi::json::to_text(operation.request) + "}");
    operation.receipt = json{{"b", 1}, {"a", 2}};
    operation.error = "x";
    // nlohmann::json sorts object members by key, so in this form error comes directly before
    // operation_id, unlike in the text form above.
    EXPECT_EQ(value_of(operation).value().dump().find(R"("error":"x","operation_id")") !=
                  std::string::npos,
              true);

    const std::string request = torvi::json::to_text(operation.request);
    struct Case {
        std::string text;
        bool reads;
    };
    // A null receipt or error reads as absent and an unknown member is skipped. Each of
    // operation_id, state and request is required, and a member given twice is refused instead of
    // one value winning.
    const Case cases[] = {
        {R"({"operation_id":"a","state":"pending","request":)" + request + "}", true},
        {R"({"operation_id":"a","state":"pending","request":)" + request +
             R"(,"receipt":null,"error":null,"extra":[1]})",
         true},
        {R"({"state":"pending","request":)" + request + "}", false},
        {R"({"operation_id":"a","request":)" + request + "}", false},
        {R"({"operation_id":"a","state":"pending"})", false},
        {R"({"operation_id":"a","state":"pending","state":"failed","request":)" + request + "}",
         false},
        // The request itself is read strictly.
        {R"({"operation_id":"a","state":"pending","request":{"kind":"comment","x":1}})", false},
    };
    for (const Case& c : cases) {
        auto read = torvi::json::read_text<Operation>(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << c.text;
        if (read) {
            EXPECT_FALSE(read->receipt.has_value());
            EXPECT_FALSE(read->error.has_value());
        }
    }
}

TEST(ReleaseJournal, TheCreationBatchMakesBothTablesAndTheStateIsChecked) {
    ReleaseClient client;
    // SQLite keeps the text of a CREATE statement, so a change of spacing or column order in the
    // batch shows up here. Each row that rows() returns ends in a semicolon, which is why one
    // separates the two statements.
    EXPECT_EQ(client.rows("SELECT sql FROM sqlite_schema WHERE name IN "
                          "('release_operations','release_queries') ORDER BY name"),
              "CREATE TABLE release_operations (operation_id TEXT PRIMARY KEY, request TEXT NOT "
              "NULL, state TEXT NOT NULL CHECK(state IN ('pending','confirmed','failed')), "
              "receipt TEXT, error TEXT);CREATE TABLE release_queries (query TEXT PRIMARY KEY, "
              "data TEXT NOT NULL, revision INTEGER NOT NULL);");
    // The state done is outside the CHECK list, so the table itself refuses the row, whatever code
    // writes it.
    auto cache = client.coordinator().lock_cache();
    EXPECT_FALSE(cache->database.execute(
        "INSERT INTO release_operations(operation_id,request,state) VALUES('a','{}','done')"));
}

// Rows straight into the table, oldest first: `count` of them in `state`.
void insert(ReleaseClient& client, int count, const std::string& state, int first = 1,
            const std::string& error = "") {
    // The values are spliced into quoted SQL, so they must hold no single quote. Rowids follow the
    // order of insertion, and that order is what the trim and the pages go by.
    for (int n = first; n < first + count; ++n)
        client.execute("INSERT INTO release_operations(operation_id,request,state,error) VALUES('" +
                       testing::numbered_uuid(n) + "','" + kComment.dump() + "','" + state + "'," +
                       (error.empty() ? std::string("NULL") : "'" + error + "'") + ")");
}

TEST(ReleaseJournal, ReopeningTrimsConfirmedRowsBeyondTheNewestFifty) {
    ReleaseClient client;
    insert(client, 3, "failed", 1);
    // Numbers 10 to 61 are confirmed. The three failed rows before them are older still, so a trim
    // that ignored the state would take those first.
    insert(client, 52, "confirmed", 10);
    insert(client, 2, "pending", 100);
    // Plain SQL bypasses the journal's own writing, so the 52 confirmed rows stand until the cache
    // is opened again.
    client.reopen();
    EXPECT_EQ(client.rows("SELECT state||' '||count(*) FROM release_operations GROUP BY state "
                          "ORDER BY state"),
              "confirmed 50;failed 3;pending 2;");
    // Of the 52 confirmed rows, numbers 10 and 11 are the oldest two and go; 12 is the lowest one
    // left.
    EXPECT_EQ(client.rows("SELECT min(operation_id) FROM release_operations WHERE "
                          "state='confirmed'"),
              testing::numbered_uuid(12) + ";");
}

TEST(ReleaseJournal, HistoryPagesStopAtTwentyRowsAndAtTheByteLimit) {
    ReleaseClient client;
    Coordinator& coordinator = client.coordinator();
    // On the empty table these get rowids 1 to 21. A page runs from the newest down, so the first
    // holds 21 to 2 and its cursor is 2, the last rowid listed. The next page starts strictly
    // below the cursor, which leaves row 1.
    insert(client, 21, "pending");
    auto page = coordinator.release_operations_page(std::nullopt, std::nullopt).value();
    ASSERT_EQ(page["operations"].size(), 20u);
    EXPECT_EQ(page["next_before"], 2);
    EXPECT_EQ(page["operations"][0]["operation_id"], testing::numbered_uuid(21));
    EXPECT_TRUE(page["operations"][0]["receipt"].is_null());
    auto rest = coordinator.release_operations_page(2, std::nullopt).value();
    EXPECT_EQ(rest["operations"].size(), 1u);
    EXPECT_TRUE(rest["next_before"].is_null());
    // Exactly twenty rows remain. A full page alone must not produce a cursor; there has to be a
    // further row behind it.
    client.execute("DELETE FROM release_operations WHERE rowid=1");
    EXPECT_TRUE(coordinator.release_operations_page(std::nullopt, std::nullopt)
                    .value()["next_before"]
                    .is_null());

    // Rowids start at 1 here, so nothing could lie before 0. It is answered as a bad cursor, not
    // as an empty page, just as a release filter that is no UUID is an error and not a filter
    // without matches.
    EXPECT_EQ(coordinator.release_operations_page(0, std::nullopt).error().sentence(),
              sentences::release_cursor_invalid);
    EXPECT_EQ(coordinator.release_operations_page(std::nullopt, "nope").error().sentence(),
              sentences::release_rejected);

    // Rows of about 200,000 bytes: two fit, the third would pass 491,520.
    client.execute("DELETE FROM release_operations");
    insert(client, 3, "failed", 30, std::string(200'000, 'e'));
    // Numbers 32 and 31 come to about 400,000 bytes and number 30 would make 600,000. The page
    // therefore ends early, and its cursor is the rowid of 31, the last row that fitted.
    auto bounded = coordinator.release_operations_page(std::nullopt, std::nullopt).value();
    EXPECT_EQ(bounded["operations"].size(), 2u);
    // std::stoll stops at the semicolon that ends the row.
    EXPECT_EQ(bounded["next_before"],
              std::stoll(client.rows("SELECT rowid FROM release_operations WHERE operation_id='" +
                                     testing::numbered_uuid(31) + "'")));
    // A newest row over the limit alone can never be listed.
    insert(client, 1, "failed", 40, std::string(491'600, 'e'));
    // An empty page would give the caller no cursor to move past this row, so the answer is an
    // error.
    EXPECT_EQ(coordinator.release_operations_page(std::nullopt, std::nullopt).error().sentence(),
              sentences::unsupported_data);
}

TEST(ReleaseJournal, AReleaseFilterMatchesTheRequestOrTheReceipt) {
    ReleaseClient client;
    // An import's request names no release, since the id exists only once the service has replied.
    // The filter can find this operation through its receipt alone, while the comment below names
    // the release in its request.
    const json imported = client.mutate(ReleaseClient::import_plan("spring"));
    ASSERT_EQ(imported["state"], "confirmed") << imported;
    const std::string release = imported["receipt"]["release_id"];
    ASSERT_EQ(client.mutate(ReleaseClient::comment(release, 1))["state"], "confirmed");
    ASSERT_EQ(client.mutate(ReleaseClient::import_plan("autumn"))["state"], "confirmed");
    // The filter takes a UUID in braces too and matches it against the plain spelling stored in
    // the rows.
    std::string braced = "{" + release + "}";
    auto page = client.coordinator().release_operations_page(std::nullopt, braced).value();
    ASSERT_EQ(page["operations"].size(), 2u);
    // Newest first: the comment, then the import. The autumn import is newer than both but belongs
    // to another release.
    EXPECT_EQ(page["operations"][0]["request"]["kind"], "comment");
    EXPECT_EQ(page["operations"][1]["request"]["kind"], "import_plan");
}

}  // namespace
}  // namespace torvi_client::releases::releases_journal_test
