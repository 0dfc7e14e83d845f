// The task edit journal on a real cache file: the stored text form and its reader, trimming
// of confirmed edits, the history pages and their limits.
#include <gtest/gtest.h>

#include <string>

#include "support/cache_file.h"
#include "support/numbered_uuid.h"
#include "torvi/json/record.h"
#include "torvi_client/lifecycle/operation.h"
#include "torvi_client/sentences.h"

namespace torvi_client::lifecycle::lifecycle_journal_test {
namespace {

using nlohmann::json;
using torvi_tasks::lifecycle::TaskEdit;

// Requests built here differ in their title alone, so edits whose titles have equal length also
// take equal space when stored; the byte limit test relies on that.
TaskEdit edit(std::string title) {
    TaskEdit request;
    request.expected_version = 1;
    request.title = std::move(title);
    request.assignee_user_id = testing::numbered_uuid(500);
    return request;
}

// The number sets both the identity and the title, so saving the same n again addresses the same
// row, for example first as pending and then as confirmed.
Operation saved(int n, std::string_view state_word, std::string error = {}) {
    Operation operation{testing::numbered_uuid(n), testing::numbered_uuid(900),
                        edit("Edit " + std::to_string(n)), std::string(state_word),
                        std::nullopt, std::nullopt, std::nullopt};
    // An empty error stays nullopt, which is stored as null and not as an empty string.
    if (!error.empty()) operation.error = std::move(error);
    return operation;
}

class Journal : public ::testing::Test {
  protected:
    // A fatal gtest assertion cannot be used in a constructor, so a cache that does not initialize
    // ends the whole run.
    Journal() : database(file.open()) {
        if (!initialize(database)) std::abort();
    }
    void save(const Operation& operation) {
        auto written = persist(database, operation);
        ASSERT_TRUE(written.has_value()) << written.error();
    }
    // The stored identities' numbers, oldest first, as "n state;".
    std::string ids() {
        // The number comes from the last twelve characters of the 36-character identity:
        // substr(24) leaves 000000000022 for edit 22, and stoi drops the zeros.
        auto select = database.prepare(
            "SELECT operation_id, json_extract(value,'$.state') FROM task_edit_operations "
            "ORDER BY rowid");
        std::string listed;
        while (select->step().value_or(false))
            listed += std::to_string(std::stoi(select->text(0)->substr(24))) + " " +
                      *select->text(1) + ";";
        return listed;
    }
    // Success and failure both come back as JSON, so one comparison covers either. The bound is
    // exclusive: page(2) lists rows whose rowid is below 2.
    json page(std::optional<std::int64_t> before = std::nullopt) {
        auto listed = operations_page(database, before);
        if (!listed) return {{"failure", listed.error().sentence()}};
        return *listed;
    }

    // Must stay above database: members are built in declared order, and the constructor opens the
    // database from this file.
    testing::CacheFile file;
    sqlite::Database database;
};

TEST_F(Journal, TheStoredTextIsInDeclaredOrderAndReadsBackLeniently) {
    Operation operation = saved(1, state::failed, "Gone");
    operation.error_code = "task_not_found";
    save(operation);
    // The request goes through the same writer as the stored text, so the literal below pins the
    // member order of the operation but not that of the request.
    const std::string request_text = torvi::json::to_text(operation.request);
    EXPECT_EQ(testing::text_of(database, "SELECT value FROM task_edit_operations"),
              R"({"operation_id":")" + testing::numbered_uuid(1) + R"(","task_id":")" +
                  testing::numbered_uuid(900) + R"(","request":)" + request_text +
                  R"(,"state":"failed","receipt":null,"error":"Gone","error_code":"task_not_found"})");
    auto read = lifecycle::operation(database, testing::numbered_uuid(1));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, operation);
    // An unknown identity is a successful read of nothing, not an error.
    EXPECT_EQ(*lifecycle::operation(database, testing::numbered_uuid(2)), std::nullopt);

    const std::string request = R"("request":)" + request_text;
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {"unknown members skipped, optionals missing",
         R"({"operation_id":"a","task_id":"b",)" + request + R"(,"state":"pending","later":1})",
         true},
        {"a member given twice",
         R"({"operation_id":"a","task_id":"b","task_id":"c",)" + request + R"(,"state":"pending"})",
         false},
        {"no state", R"({"operation_id":"a","task_id":"b",)" + request + "}", false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_operation(c.text).has_value(), c.reads);
    }
    // The row is still found by its operation_id column, but its value no longer reads as an
    // operation. That must surface as a failure, not as a missing edit.
    testing::execute(database, "UPDATE task_edit_operations SET value='{\"operation_id\":1}'");
    auto broken = lifecycle::operation(database, testing::numbered_uuid(1));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().sentence(), sentences::cache_failed);
}

TEST_F(Journal, AnUpdateKeepsItsPlaceAndOnlyOldConfirmedEditsAreTrimmed) {
    save(saved(1, state::pending));
    save(saved(2, state::failed));
    // Edits 3 to 22 are exactly 20 confirmed ones, as many as trimming keeps.
    for (int n = 3; n <= 22; ++n) save(saved(n, state::confirmed));
    // The oldest edit is confirmed late: kept, with 20 newer ones, until the next write.
    save(saved(1, state::confirmed));
    // The 21 are edits 3 to 22 and the late edit 1: a write does not trim the edit it has just
    // confirmed.
    EXPECT_EQ(std::stoi(*testing::text_of(
                  database, "SELECT count(*) FROM task_edit_operations WHERE "
                            "json_extract(value,'$.state')='confirmed'")),
              21);
    EXPECT_TRUE(ids().starts_with("1 confirmed;2 failed;3 confirmed;")) << ids();
    // This write finds 21 confirmed edits and drops the one with the lowest rowid, edit 1. The
    // failed edit 2 is older than the rest but is neither counted nor dropped.
    save(saved(23, state::pending));
    EXPECT_TRUE(ids().starts_with("2 failed;3 confirmed;")) << ids();
    EXPECT_TRUE(ids().ends_with("22 confirmed;23 pending;")) << ids();

    // Opening trims too.
    save(saved(24, state::confirmed));
    // With 23 turned into a confirmed edit behind the journal's back, 3 to 24 make 22 confirmed
    // ones, so opening drops 3 and 4.
    testing::execute(database, "UPDATE task_edit_operations SET value=replace(value,'\"pending\"',"
                               "'\"confirmed\"') WHERE operation_id='" +
                                   testing::numbered_uuid(23) + "'");
    ASSERT_TRUE(initialize(database).has_value());
    // "2 failed;" takes nine characters, so a search from index 10 finds the second semicolon and
    // the substring holds the first two entries.
    EXPECT_EQ(ids().substr(0, ids().find(';', 10) + 1), "2 failed;5 confirmed;");
    EXPECT_EQ(*pending_count(database), 0);
}

TEST_F(Journal, APersistThatFailsWritesNothing) {
    save(saved(1, state::pending));
    // The trigger fires on UPDATE, so saving a known identity must change its row in place. A
    // delete and a new insert would slip past it and also lose the edit's place.
    testing::execute(database,
                     "CREATE TRIGGER refuse BEFORE UPDATE ON task_edit_operations BEGIN SELECT "
                     "RAISE(ABORT,'no'); END");
    auto written = persist(database, saved(1, state::confirmed));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().sentence(), sentences::cache_failed);
    EXPECT_EQ(ids(), "1 pending;");
}

TEST_F(Journal, PagesStopAtTwentyOperationsOrTheByteLimit) {
    EXPECT_EQ(page(), (json{{"next_before", nullptr}, {"operations", json::array()}}));
    for (int n = 1; n <= 20; ++n) save(saved(n, state::pending));
    json first = page();
    EXPECT_EQ(first["next_before"], nullptr);
    ASSERT_EQ(first["operations"].size(), 20u);
    EXPECT_EQ(first["operations"][0]["operation_id"], testing::numbered_uuid(20));
    EXPECT_EQ(first["operations"][0], *value_of(saved(20, state::pending)));

    save(saved(21, state::pending));
    first = page();
    ASSERT_EQ(first["operations"].size(), 20u);
    EXPECT_EQ(first["operations"][19]["operation_id"], testing::numbered_uuid(2));
    // The cursor is the rowid of the last edit listed. Rowids equal the edit numbers here because
    // the edits were inserted in order into an empty table.
    EXPECT_EQ(first["next_before"], 2);
    const json rest = page(2);
    EXPECT_EQ(rest["next_before"], nullptr);
    ASSERT_EQ(rest["operations"].size(), 1u);
    EXPECT_EQ(rest["operations"][0]["operation_id"], testing::numbered_uuid(1));
}

TEST_F(Journal, TheByteLimitCountsTheStoredTextExactly) {
    // Two rows that fill the limit exactly, and one more byte.
    const std::size_t base = torvi::json::text_size(saved(1, state::pending, "x"));
    const std::size_t half = kPageBytes / 2;
    save(saved(1, state::pending, std::string(half - base + 1, 'x')));
    save(saved(2, state::pending, std::string(half - base + 1, 'x')));
    ASSERT_EQ(torvi::json::text_size(saved(2, state::pending, std::string(half - base + 1, 'x'))),
              half);
    EXPECT_EQ(page()["operations"].size(), 2u);
    EXPECT_EQ(page()["next_before"], nullptr);

    // Row 1 grows by one byte in place, so both rows together are one byte past the limit and the
    // older one moves to the next page.
    save(saved(1, state::pending, std::string(half - base + 2, 'x')));
    const json limited = page();
    EXPECT_EQ(limited["operations"].size(), 1u);
    EXPECT_EQ(limited["next_before"], 2);

    // A newest row that alone is past the limit cannot be listed at all.
    save(saved(3, state::pending, std::string(kPageBytes, 'x')));
    // An empty list would leave the reader no cursor to go on from, so the page fails instead.
    EXPECT_EQ(page(), (json{{"failure", sentences::unsupported_data}}));
    EXPECT_EQ(page(3)["operations"].size(), 1u);

    // The page below row 2 holds nothing but this row; text that does not parse fails the page and
    // is not skipped.
    testing::execute(database, "UPDATE task_edit_operations SET value='[' WHERE rowid=1");
    EXPECT_EQ(page(2), (json{{"failure", sentences::cache_failed}}));
}

}  // namespace
}  // namespace torvi_client::lifecycle::lifecycle_journal_test
