/*
 * Checks the journal of review operations in the SQLite cache: how opening creates or completes
 * its table, and how rows are inserted, failed, given a receipt, confirmed, trimmed and read back.
 * Tests of the store functions seed rows with put_row and look at results through plain SQL, which
 * keeps the code under test apart from the setup. The opening tests start from a bare cache file
 * and go through Coordinator::open instead. The remaining tests cover what the journal leans on:
 * the uuid check, the JSON reader and encoder, the sentences shown, and how a request is matched
 * to its task.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/cache_file.h"
#include "torvi/json/record.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/reviews/operation.h"
#include "torvi_client/reviews/store.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client::reviews::store_test {
namespace {

using nlohmann::json;
using testing::CacheFile;
using testing::dump_tables;
using testing::execute;
using testing::text_of;
using torvi_tasks::reviews::ReviewMutation;

const std::string kWorkspace = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";

// Reads a request shared with the torvi-tasks tests. A missing file is recorded as a failure and
// gives an empty text, so the calling test carries on.
std::string mutation_text(const std::string& name) {
    std::ifstream in(std::filesystem::path(TORVI_TEST_DATA_DIR) /
                         "../../../torvi-tasks/tests/data/"
                         "reviews/mutations" /
                         (name + ".text.json"),
                     std::ios::binary);
    EXPECT_TRUE(in) << name;
    // Trailing newlines are dropped next, because the text is compared byte for byte with encoded
    // requests. Binary mode keeps the platform from translating line ends.
    std::string text(std::istreambuf_iterator<char>(in), {});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A text that cannot be read is recorded as a failure and replaced by a default mutation, so
// callers always get a value.
ReviewMutation mutation(const std::string& name) {
    auto read = torvi::json::read_text<ReviewMutation>(mutation_text(name));
    EXPECT_TRUE(read.has_value()) << name;
    return read.value_or(ReviewMutation{});
}

// Collects the first column of each row, with NULL as an empty optional. A failed prepare or step
// just ends the list, so an SQL error shows up as a mismatch in the caller's comparison.
std::vector<std::optional<std::string>> column(sqlite::Database& database, const std::string& sql) {
    std::vector<std::optional<std::string>> values;
    auto select = database.prepare(sql);
    while (select && select->step().value_or(false)) values.push_back(select->text(0));
    return values;
}

// Writes n in decimal into the last twelve digits: id_of(7) ends in 000000000007. The id has no
// letters, so its case never matters.
std::string id_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A row written directly, as an earlier run of the journal left it.
void put_row(sqlite::Database& database, const std::string& id, const std::string& request,
             const std::string& state, const std::optional<std::string>& task = std::nullopt) {
    // Bypasses insert_operation, so nothing is trimmed and a row may hold any allowed state, even
    // with an unreadable request. The receipt, error and error_code columns stay NULL.
    auto insert = database.prepare(
        "INSERT INTO review_operations(operation_id,request,state,task_id) VALUES(?1,?2,?3,?4)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(
        insert->bind(1, std::string_view(id)) && insert->bind(2, std::string_view(request)) &&
        insert->bind(3, std::string_view(state)) &&
        (task ? insert->bind(4, std::string_view(*task)) : insert->bind_null(4)) && insert->run());
}

class ReviewStore : public ::testing::Test {
  protected:
    // Creates the tables directly on the store, without a Coordinator.
    void SetUp() override { ASSERT_TRUE(initialize(store.database).has_value()); }
    CacheFile file;
    // Made from the file member, so it must be declared after it; it is also destroyed first.
    Store store = file.store();
};

Profile profile() {
    return Profile{"https://example.com", kWorkspace, "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b",
                   "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293", std::string(40, 't')};
}

// Has five columns. Opening must append error_code, task_id and receipt_listing to them.
const char* const kLegacyJournal =
    "CREATE TABLE review_operations (operation_id TEXT PRIMARY KEY, request TEXT NOT NULL, state "
    "TEXT NOT NULL CHECK(state IN ('pending','confirmed','failed')), receipt TEXT, error TEXT)";

TEST(ReviewStoreOpening, LegacyJournalGainsBothColumnsAndTheTasksOfItsRequests) {
    const std::vector<std::string> kinds = {
        "request_review",      "decide_review", "set_thread_resolution",
        "register_repository", "publish",       "comment"};
    CacheFile file;
    {
        auto database = file.open();
        execute(database, kLegacyJournal);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            // Names no columns, so it fits only the five-column table and has to run before the
            // migration.
            auto insert = database.prepare(
                "INSERT INTO review_operations VALUES(?1,?2,'confirmed',NULL,NULL)");
            ASSERT_TRUE(insert && insert->bind(1, std::string_view(id_of(int(i)))) &&
                        insert->bind(2, std::string_view(mutation_text(kinds[i]))) &&
                        insert->run());
        }
    }
    // The opened coordinator is a temporary that is gone after this line; what counts is the
    // change it leaves in the file.
    ASSERT_TRUE(Coordinator::open(file.path(), profile()).has_value());
    auto database = file.open();
    EXPECT_EQ(
        column(database, "SELECT name FROM pragma_table_info('review_operations') ORDER BY cid"),
        (std::vector<std::optional<std::string>>{"operation_id", "request", "state", "receipt",
                                                 "error", "error_code", "task_id",
                                                 "receipt_listing"}));
    std::vector<std::optional<std::string>> expected;
    // The expected task comes from each request's own text, and NULL stands for a request without
    // one. Rows were inserted in the order of kinds, so ordering by rowid lines the two lists up.
    for (const std::string& kind : kinds) {
        json request = json::parse(mutation_text(kind));
        expected.push_back(request.contains("task_id")
                               ? std::optional<std::string>(request["task_id"].get<std::string>())
                               : std::nullopt);
    }
    EXPECT_EQ(column(database, "SELECT task_id FROM review_operations ORDER BY rowid"), expected);
    // Entries 0, 4 and 5 are request_review, publish and comment. Without these checks the
    // comparison above would also pass if no request had a task at all.
    EXPECT_NE(expected[0], std::nullopt);
    EXPECT_NE(expected[4], std::nullopt);
    EXPECT_NE(expected[5], std::nullopt);

    const std::string before = dump_tables(database);
    // Opening a migrated file again must change nothing.
    ASSERT_TRUE(Coordinator::open(file.path(), profile()).has_value());
    EXPECT_EQ(dump_tables(database), before);
}

TEST(ReviewStoreOpening, CompletesAMigrationInterruptedBetweenItsColumns) {
    CacheFile file;
    {
        auto database = file.open();
        execute(database, kLegacyJournal);
        // Leaves the table with one new column but not the others. The migration must therefore
        // look for each column by itself instead of taking the first as proof of all.
        execute(database, "ALTER TABLE review_operations ADD COLUMN error_code TEXT");
    }
    ASSERT_TRUE(Coordinator::open(file.path(), profile()).has_value());
    auto database = file.open();
    EXPECT_EQ(text_of(database,
                      "SELECT count(*) FROM pragma_table_info('review_operations') "
                      "WHERE name IN ('error_code','task_id','receipt_listing')"),
              "3");
    // The other tables must exist as well after the partly migrated journal is completed.
    for (const char* table : {"review_operations", "review_queries", "review_sources"})
        EXPECT_EQ(text_of(database,
                          std::string("SELECT name FROM sqlite_schema WHERE name='") + table + "'"),
                  table);
}

TEST(ReviewStoreOpening, AFailingStepKeepsTheCoordinatorClosed) {
    CacheFile file;
    {
        auto database = file.open();
        // A view named like the journal: the creation batch cannot run.
        execute(database, "CREATE VIEW review_operations AS SELECT 1 AS operation_id");
    }
    auto opened = Coordinator::open(file.path(), profile());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().sentence(), sentences::cache_failed);
}

TEST_F(ReviewStore, TrimmingKeepsTheNewestFiftyConfirmedAndEverySettledFailureAndPendingRow) {
    const std::string request = mutation_text("register_repository");
    // n runs across all states, so id_of(0) is the oldest confirmed row and the one that must go.
    int confirmed = 0, failed = 0, pending = 0, n = 0;
    // Interleaved, so that only the state decides what goes.
    while (confirmed < 51 || failed < 200 || pending < 9) {
        if (confirmed < 51) put_row(store.database, id_of(n++), request, "confirmed"), ++confirmed;
        for (int i = 0; i < 4 && failed < 200; ++i)
            put_row(store.database, id_of(n++), request, "failed"), ++failed;
        if (pending < 9) put_row(store.database, id_of(n++), request, "pending"), ++pending;
    }
    // 51 confirmed, 200 failed and 9 pending rows make 260. One confirmed row is over the limit of
    // 50, which leaves 259.
    ASSERT_TRUE(trim_history(store.database).has_value());
    EXPECT_EQ(text_of(store.database,
                      "SELECT count(*) FROM review_operations WHERE "
                      "operation_id='" +
                          id_of(0) + "'"),
              "0");
    EXPECT_EQ(
        column(store.database,
               "SELECT state||':'||count(*) FROM review_operations GROUP BY state ORDER BY state"),
        (std::vector<std::optional<std::string>>{"confirmed:50", "failed:200", "pending:9"}));
    // A second trim finds nothing over the limit and removes nothing.
    ASSERT_TRUE(trim_history(store.database).has_value());
    EXPECT_EQ(text_of(store.database, "SELECT count(*) FROM review_operations"), "259");
}

TEST_F(ReviewStore, FindOperationMatchesTheStoredIdentifierExactly) {
    const std::string id = "9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9";
    put_row(store.database, id, mutation_text("register_repository"), "pending");
    // The second and third ids are other spellings of the stored UUID; the lookup does not
    // normalise them and finds no row.
    struct Case {
        std::string id;
        bool found;
    } cases[] = {{id, true},
                 {"9E1D2C3B-4A59-4687-B6C5-D4E3F2A1B0C9", false},
                 {"{" + id + "}", false},
                 {id_of(7), false}};
    for (const Case& c : cases) {
        auto found = find_operation(store.database, c.id);
        // Not finding a row is a success holding an empty optional, so the two levels are checked
        // apart.
        ASSERT_TRUE(found.has_value()) << c.id;
        EXPECT_EQ(found->has_value(), c.found) << c.id;
    }
}

TEST_F(ReviewStore, ABareRowReadsWithThreeKeysAndListsWithSevenFourOfThemNull) {
    const std::string id = id_of(1);
    put_row(store.database, id, mutation_text("register_repository"), "pending");
    auto found = find_operation(store.database, id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->request, mutation("register_repository"));
    // The value form leaves NULL columns out, which is why a bare row has only three keys.
    json value = torvi::json::to_value(**found);
    EXPECT_EQ(value, (json{{"operation_id", id},
                           {"request", torvi::json::to_value(mutation("register_repository"))},
                           {"state", "pending"}}));

    auto page = public_operations(store.database, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->size(), 1u);
    // A listing, by contrast, names every one of its seven keys and gives null for the empty
    // columns.
    EXPECT_EQ(page->front().second,
              (json{{"operation_id", id},
                    {"state", "pending"},
                    {"request", json::parse(mutation_text("register_repository"))},
                    {"receipt", nullptr},
                    {"error", nullptr},
                    {"error_code", nullptr},
                    {"task_id", nullptr}}));
}

TEST_F(ReviewStore, AFullRowKeepsEveryFieldThroughTheValueForm) {
    const std::string id = id_of(2);
    put_row(store.database, id, mutation_text("comment"), "failed", "a-task");
    // The receipt is stored with z before a, while the expected text has a first: it is read as
    // JSON and written again with sorted names, not copied. The task is not a UUID and still comes
    // back unchanged.
    execute(store.database,
            "UPDATE review_operations SET receipt='{\"z\":1,\"a\":[true]}', "
            "error='Refused.', error_code='review_stale' WHERE operation_id='" +
                id + "'");
    auto found = find_operation(store.database, id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(torvi::json::value_text(**found),
              torvi::json::dump(json{{"error", "Refused."},
                                     {"error_code", "review_stale"},
                                     {"operation_id", id},
                                     {"receipt", {{"a", {true}}, {"z", 1}}},
                                     {"request", torvi::json::to_value(mutation("comment"))},
                                     {"state", "failed"},
                                     {"task_id", "a-task"}}));
}

TEST_F(ReviewStore, UnreadableStoredRowsAreCacheFailures) {
    struct Case {
        const char* what;
        std::string request;
        std::string state;
    } cases[] = {
        {"an undeclared request member",
         R"({"kind":"register_repository","key":"k","name":"n","x":1})", "pending"},
        {"an unknown kind", R"({"kind":"rename"})", "pending"},
        {"a request that is not JSON", "{", "pending"},
    };
    for (const Case& c : cases) {
        // A separate cache for each case, so the same id can be used again and one bad row cannot
        // affect another case.
        CacheFile other;
        Store fresh = other.store();
        ASSERT_TRUE(initialize(fresh.database).has_value());
        put_row(fresh.database, id_of(1), c.request, c.state);
        auto found = find_operation(fresh.database, id_of(1));
        // An unreadable row must be an error; an empty result would make the operation look as if
        // it had never been stored.
        ASSERT_FALSE(found.has_value()) << c.what;
        EXPECT_EQ(found.error().sentence(), sentences::cache_failed) << c.what;
    }
}

TEST_F(ReviewStore, PublishListingsLeaveTheSnapshotInTheRow) {
    put_row(store.database, id_of(1), mutation_text("publish"), "pending");
    auto page = public_operations(store.database, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(page && page->size() == 1);
    json expected = json::parse(mutation_text("publish"));
    // The listing drops only the snapshot. The check on the stored request shows that the row
    // itself keeps the full text.
    expected.erase("snapshot");
    EXPECT_EQ(page->front().second["request"], expected);
    EXPECT_EQ(text_of(store.database, "SELECT request FROM review_operations"),
              mutation_text("publish"));
}

TEST_F(ReviewStore, PagesReadTwentyOneRowsNewestFirstBeforeTheCursor) {
    const std::string task = "11111111-2222-4333-8444-555555555555";
    const std::string other = "66666666-7777-4888-8999-aaaaaaaaaaaa";
    const std::string registration = mutation_text("register_repository");
    // Multiples of three carry the task, which gives it ten rows, 0 to 27; the other twenty belong
    // to the second task.
    for (int n = 0; n < 30; ++n)
        put_row(store.database, id_of(n), registration, "confirmed",
                n % 3 == 0 ? std::optional(task) : std::optional(other));
    put_row(store.database, id_of(30), registration, "pending");  // a workspace registration
    put_row(store.database, id_of(31), mutation_text("comment"), "pending");

    auto ids = [](const auto& rows) {
        std::vector<std::string> out;
        for (const auto& [row, listing] : rows) out.push_back(listing["operation_id"]);
        return out;
    };
    auto first = public_operations(store.database, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 21u);
    EXPECT_EQ(first->front().second["operation_id"], id_of(31));
    // The first part of each pair is the row's position, which doubles as the cursor and must fall
    // strictly.
    for (std::size_t i = 1; i < first->size(); ++i)
        EXPECT_LT((*first)[i].first, (*first)[i - 1].first);

    // The cursor is exclusive. The first page holds rows 31 to 11, so passing its last position
    // gives rows 10 to 0, which are the remaining 11 of 32.
    auto rest = public_operations(store.database, first->back().first, std::nullopt, false);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->size(), 11u);
    EXPECT_EQ(rest->back().second["operation_id"], id_of(0));

    auto of_task = public_operations(store.database, std::nullopt, std::string_view(task), false);
    ASSERT_TRUE(of_task.has_value());
    EXPECT_EQ(ids(*of_task),
              (std::vector<std::string>{id_of(27), id_of(24), id_of(21), id_of(18), id_of(15),
                                        id_of(12), id_of(9), id_of(6), id_of(3), id_of(0)}));

    // Registrations that carry a task are not workspace-level ones.
    auto registrations = public_operations(store.database, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(registrations.has_value());
    // Only row 30 passes both conditions: row 31 has no task either but is a comment, and rows 0
    // to 29 are registrations with a task.
    EXPECT_EQ(ids(*registrations), std::vector<std::string>{id_of(30)});
}

// Spells the texts out once more on purpose. The other tests compare with the constants and would
// pass whatever their wording.
TEST(ReviewSentences, AreTheShownTextsExactly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {sentences::access_revoked,
         "Workspace access was revoked or the device credential expired. Import a valid "
         "credential to reconnect."},
        {sentences::operation_identity_taken,
         "This operation identity already belongs to another review request."},
        {sentences::review_operations_pending,
         "Ten review operations await confirmation. Retry a saved operation before creating "
         "another."},
        {sentences::open_review_request,
         "Open this exact review request before saving a decision."},
        {sentences::open_feedback, "Open this exact feedback before saving its resolution."},
        {sentences::publication_sources_full,
         "This computer already has 32 code publication sources."},
        {sentences::publication_source_conflict,
         "This task already has that repository, or the worktree publishes commits for another "
         "task. Use its existing source or manual publication."},
    };
    for (const auto& [constant, text] : cases) EXPECT_EQ(constant, text);
}

// The forms are braced, with a urn prefix, bare digits and hyphenated, in either letter case. The
// check takes a JSON value, so numbers, null and an array holding a valid text are refused as
// well, with the same sentence as a malformed text.
TEST(ReviewUuid, AcceptsTheFourTextFormsAndNothingElse) {
    struct Case {
        json value;
        bool accepted;
    } cases[] = {
        {"{9E1D2C3B-4A59-4687-B6C5-D4E3F2A1B0C9}", true},
        {"urn:uuid:9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9", true},
        {"URN:UUID:9E1D2C3B-4A59-4687-B6C5-D4E3F2A1B0C9", true},
        {"9e1d2c3b4a594687b6c5d4e3f2a1b0c9", true},
        {"9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9", true},
        {42, false},
        {nullptr, false},
        {"9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c", false},
        {" 9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9", false},
        {json::array({"9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9"}), false},
    };
    for (const Case& c : cases) {
        auto checked = uuid(c.value);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.value.dump();
        if (!checked) {
            EXPECT_EQ(checked.error().sentence(), sentences::unsupported_data);
        }
    }
}

// A plain nlohmann parse accepts repeated members without an error, so the reader has to find them
// itself, inside arrays and nested objects too. It also refuses a second document after the first,
// bytes that are not UTF-8, and nesting beyond 128 levels: 128 brackets read, 129 do not.
TEST(ReviewJson, TheReaderRefusesRepeatedMembersAtAnyDepthAndOtherBrokenText) {
    struct Case {
        std::string text;
        bool read;
    } cases[] = {
        {R"({"a":1,"b":{"c":[{"d":2,"e":3}]}})", true},
        {R"({"a":1,"a":1})", false},
        {R"({"a":{"b":1,"b":2}})", false},
        {R"([{"x":[{"y":0,"y":0}]}])", false},
        {R"({"a":1} {"b":2})", false},
        {"\"\xff\"", false},
        {std::string(128, '[') + std::string(128, ']'), true},
        {std::string(129, '[') + std::string(129, ']'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.read) << c.text;
    EXPECT_EQ(parse_json(R"({"b":[1,{"c":null}],"a":"x"})"),
              (json{{"a", "x"}, {"b", {1, {{"c", nullptr}}}}}));
}

TEST(ReviewJson, EncodingIsTheTextFormAndStableForReceipts) {
    const ReviewMutation request = mutation("decide_review");
    // Reading a request and encoding it again must give the same bytes, because newest_identical
    // looks for a repeated request by its stored text.
    EXPECT_EQ(encode(request), mutation_text("decide_review"));
    // Plain JSON comes out with names sorted at every level, without spaces and with the control
    // character still escaped.
    EXPECT_EQ(encode(json::parse(R"({"z":[1,"\u0001"],"a":{"y":null,"b":true}})")),
              R"({"a":{"b":true,"y":null},"z":[1,"\u0001"]})");
}

class OperationTask : public ReviewStore {
  protected:
    // Stores a reply under the encoded query for that request, the key under which operation_task
    // has to find it.
    void cache_request_reply(const std::string& request_id, const std::string& data) {
        auto key = encode(torvi_tasks::reviews::ReviewQuery{
            torvi_tasks::reviews::ReviewQuery::Request{request_id}});
        ASSERT_TRUE(key.has_value());
        auto insert = store.database.prepare("INSERT INTO review_queries VALUES(?1,?2,1)");
        ASSERT_TRUE(insert && insert->bind(1, std::string_view(*key)) &&
                    insert->bind(2, std::string_view(data)) && insert->run());
    }
    // Replaces the whole view, so feedback from an earlier case does not remain.
    void set_feedback(std::vector<json> rows) {
        ClientView view;
        for (json& row : rows) view.feedback.push_back(std::move(row));
        store.view = std::make_shared<const ClientView>(std::move(view));
    }
    std::string task_or_sentence(const ReviewMutation& request) {
        auto task = operation_task(store, request);
        if (!task) return task.error().sentence();
        return task->value_or("<none>");
    }
};

TEST_F(OperationTask, CommandsOwnTasksAndTheWorkspaceLevelRegistration) {
    for (const char* kind : {"request_review", "publish", "comment"}) {
        json text = json::parse(mutation_text(kind));
        EXPECT_EQ(task_or_sentence(mutation(kind)), text["task_id"].get<std::string>()) << kind;
    }
    // Having no task is a valid answer for a registration, not an error.
    EXPECT_EQ(task_or_sentence(mutation("register_repository")), "<none>");
}

TEST_F(OperationTask, ADecisionTakesTheTaskOfItsCachedRequestInCanonicalForm) {
    ReviewMutation decision = mutation("decide_review");
    const std::string request_id = std::get<ReviewMutation::DecideReview>(decision.kind).request_id;
    EXPECT_EQ(task_or_sentence(decision), sentences::open_review_request);

    // A reply cached for a different request must not be used.
    cache_request_reply(id_of(99),
                        R"({"request":{"task_id":"11111111-2222-4333-8444-555555555555"}})");
    EXPECT_EQ(task_or_sentence(decision), sentences::open_review_request);

    // A cached reply whose task is null is treated as if the request had never been opened.
    cache_request_reply(request_id, R"({"request":{"task_id":null}})");
    EXPECT_EQ(task_or_sentence(decision), sentences::open_review_request);

    // Clears the reply with the null task, so that the next lookup can only find the new one.
    execute(store.database, "DELETE FROM review_queries");
    cache_request_reply(request_id,
                        R"({"request":{"task_id":"{9E1D2C3B-4A59-4687-B6C5-D4E3F2A1B0C9}"}})");
    EXPECT_EQ(task_or_sentence(decision), "9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9");

    execute(store.database, "DELETE FROM review_queries");
    // A task that is not a UUID is passed on as it stands instead of being refused, whereas the
    // braced one above came back in lower case with hyphens.
    cache_request_reply(request_id, R"({"request":{"task_id":"not-a-uuid"}})");
    EXPECT_EQ(task_or_sentence(decision), "not-a-uuid");
}

// The feedback id is compared as text, while the task found with it is brought to canonical form.
// The search stops at the first feedback with the id: if that one has no usable task, a later
// match that has one is not consulted.
TEST_F(OperationTask, AResolutionTakesTheTaskOfTheFirstFeedbackWithItsId) {
    ReviewMutation resolution = mutation("set_thread_resolution");
    const std::string feedback_id =
        std::get<ReviewMutation::SetThreadResolution>(resolution.kind).feedback_id;
    struct Case {
        const char* what;
        std::vector<json> feedback;
        std::string expected;
    } cases[] = {
        {"no feedback", {}, std::string(sentences::open_feedback)},
        {"another feedback",
         {{{"id", id_of(1)}, {"task_id", id_of(2)}}},
         std::string(sentences::open_feedback)},
        {"braced upper-case task",
         {{{"id", feedback_id}, {"task_id", "{9E1D2C3B-4A59-4687-B6C5-D4E3F2A1B0C9}"}}},
         "9e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9"},
        {"task not a string",
         {{{"id", feedback_id}, {"task_id", 7}}},
         std::string(sentences::open_feedback)},
        {"only the first match counts",
         {{{"id", feedback_id}}, {{"id", feedback_id}, {"task_id", id_of(3)}}},
         std::string(sentences::open_feedback)},
        {"id compared as text",
         {{{"id", "{" + feedback_id + "}"}, {"task_id", id_of(3)}}},
         std::string(sentences::open_feedback)},
    };
    for (const Case& c : cases) {
        set_feedback(c.feedback);
        EXPECT_EQ(task_or_sentence(resolution), c.expected) << c.what;
    }
}

TEST_F(ReviewStore, TheInsertAndItsTrimAreOneUnit) {
    const std::string request = mutation_text("register_repository");
    // put_row does not trim, so 51 confirmed rows remain and the trim after the insert has one to
    // delete.
    for (int n = 0; n < 51; ++n) put_row(store.database, id_of(n), request, "confirmed");
    execute(store.database,
            "CREATE TRIGGER refuse_trim BEFORE DELETE ON review_operations "
            "BEGIN SELECT RAISE(ABORT,'refused'); END");
    // The trigger makes that delete fail. The count stays at 51, so the new row was undone along
    // with the trim.
    auto inserted = insert_operation(store.database, id_of(100), request, std::nullopt);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().sentence(), sentences::cache_failed);
    EXPECT_EQ(text_of(store.database, "SELECT count(*) FROM review_operations"), "51");

    // Inside a caller's transaction the unit nests: its failure undoes only
    // itself, and a success commits with the caller.
    {
        auto outer = sqlite::Transaction::begin(store.database);
        ASSERT_TRUE(outer.has_value());
        // The caller's own write, made before the nested failure; it must survive to the commit.
        execute(store.database, "INSERT INTO review_sources VALUES('kept','{}')");
        ASSERT_FALSE(insert_operation(store.database, id_of(100), request, std::nullopt));
        // Dropped inside the open transaction, so the next insert can trim and succeed.
        execute(store.database, "DROP TRIGGER refuse_trim");
        ASSERT_TRUE(insert_operation(store.database, id_of(101), request, "a-task"));
        ASSERT_TRUE(outer->commit().has_value());
    }
    EXPECT_EQ(text_of(store.database, "SELECT count(*) FROM review_sources"), "1");
    // Rows 0 to 50 took rowids 1 to 51, so this selects the last seeded row and whatever came
    // after it. Operation 101 is there, and the failed 100 has left no trace.
    EXPECT_EQ(column(store.database,
                     "SELECT operation_id||' '||state||' '||ifnull(task_id,'-') "
                     "FROM review_operations WHERE rowid>50"),
              (std::vector<std::optional<std::string>>{id_of(50) + " confirmed -",
                                                       id_of(101) + " pending a-task"}));
    EXPECT_EQ(
        text_of(store.database,
                "SELECT count(*) FROM review_operations WHERE operation_id='" + id_of(0) + "'"),
        "0");
}

TEST_F(ReviewStore, UpdatesTouchOnlyPendingRowsButTheConfirmation) {
    const std::string request = mutation_text("register_repository");
    const char* states[] = {"pending", "confirmed", "failed"};
    for (int n = 0; n < 3; ++n) put_row(store.database, id_of(n), request, states[n]);
    // Shows a row as state|receipt|error|error_code, with "-" for NULL.
    auto row = [&](int n) {
        return text_of(store.database,
                       "SELECT state||'|'||ifnull(receipt,'-')||'|'||ifnull(error,'-')||'|'||"
                       "ifnull(error_code,'-') FROM review_operations WHERE operation_id='" +
                           id_of(n) + "'");
    };
    // The calls succeed on settled rows too but change nothing there. On the pending row the
    // second failure replaces the first, both sentence and code.
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(record_failure(store.database, id_of(n), "pending", "Offline.", std::nullopt));
        ASSERT_TRUE(record_failure(store.database, id_of(n), "pending", "Busy.", "busy"));
    }
    EXPECT_EQ(row(0), "pending|-|Busy.|busy");
    // Storing a receipt clears the earlier error and its code, yet the row stays pending until it
    // is confirmed.
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(store_receipt(store.database, id_of(n), R"({"ok":true})", std::nullopt));
    EXPECT_EQ(row(0), R"(pending|{"ok":true}|-|-)");
    EXPECT_EQ(row(1), "confirmed|-|-|-");
    EXPECT_EQ(row(2), "failed|-|-|-");
    // Settles the row as failed and keeps the receipt it already had.
    ASSERT_TRUE(record_failure(store.database, id_of(0), "failed", "Refused.", "review_stale"));
    EXPECT_EQ(row(0), R"(failed|{"ok":true}|Refused.|review_stale)");
    // Asks for pending again, but the row is no longer pending, so it cannot be reopened this way.
    ASSERT_TRUE(record_failure(store.database, id_of(0), "pending", "Again.", std::nullopt));
    EXPECT_EQ(row(0), R"(failed|{"ok":true}|Refused.|review_stale)");

    // Confirmation is the exception: it also takes a failed row, clears its error and code and
    // keeps the receipt.
    ASSERT_TRUE(confirm_operation(store.database, id_of(0)));
    EXPECT_EQ(row(0), R"(confirmed|{"ok":true}|-|-)");
}

TEST_F(ReviewStore, ConfirmingTrimsAndTheJournalLookupsFindWhatTheyName) {
    const std::string request = mutation_text("register_repository");
    // Exactly at the limit of 50, so the confirmation below brings the count to 51 and must trim.
    for (int n = 0; n < 50; ++n) put_row(store.database, id_of(n), request, "confirmed");
    put_row(store.database, id_of(50), request, "pending");
    put_row(store.database, id_of(51), mutation_text("comment"), "pending");
    EXPECT_EQ(pending_count(store.database), 2);
    // Rows 0 to 50 all hold this text, and the newest of them is returned.
    EXPECT_EQ(newest_identical(store.database, request).value(),
              std::optional<std::string>(id_of(50)));
    // One trailing space is enough to miss: the match is on exact text, and no match is an empty
    // value rather than an error.
    EXPECT_EQ(newest_identical(store.database, request + " ").value(), std::nullopt);

    // Row 50 becomes the 51st confirmed row, so the oldest, row 0, is deleted within the same
    // call. The comment in row 51 is then the one still pending.
    ASSERT_TRUE(confirm_operation(store.database, id_of(50)));
    EXPECT_EQ(pending_count(store.database), 1);
    EXPECT_EQ(text_of(store.database,
                      "SELECT count(*) FROM review_operations WHERE "
                      "state='confirmed'"),
              "50");
    EXPECT_EQ(
        text_of(store.database,
                "SELECT count(*) FROM review_operations WHERE operation_id='" + id_of(0) + "'"),
        "0");
}

}  // namespace
}  // namespace torvi_client::reviews::store_test
