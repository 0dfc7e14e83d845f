/*
 * Exercises the SQLite wrapper on a real database file: transactions that commit or roll back by
 * scope, text values bound and read back, error codes from failed statements, and savepoints alone
 * or nested. Each test starts from an empty one-column table made by the fixture. Guards live in
 * inner blocks so that their destructors have run before the surviving rows are counted or listed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "torvi_client/sqlite/savepoint.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client::sqlite::transaction_test {
namespace {

// A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference the
// optional database without checking it. TearDown still runs then, and resetting an empty optional
// does nothing.
class SqliteFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "torvi-sqlite-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        auto opened =
            Database::open(directory + "/cache.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened.has_value());
        database.emplace(std::move(*opened));
        ASSERT_TRUE(database->execute("CREATE TABLE t (v TEXT);").has_value());
    }
    void TearDown() override {
        // The connection has to go before its directory does, since it keeps the database file
        // open.
        database.reset();
        std::filesystem::remove_all(directory);
    }
    // An aggregate without GROUP BY returns one row even for an empty table, so the step must
    // yield a row and the count may be 0.
    int rows() {
        auto count = database->prepare("SELECT count(*) FROM t");
        EXPECT_TRUE(count.has_value());
        EXPECT_TRUE(count->step().value_or(false));
        return static_cast<int>(count->integer(0));
    }

    // Lists the column in rowid order with a space after every value, so the result shows which
    // rows survived as well as how many.
    std::string values() {
        std::string all;
        auto select = database->prepare("SELECT v FROM t ORDER BY rowid");
        while (select && select->step().value_or(false)) all += select->text(0).value_or("?") + " ";
        return all;
    }
    void insert(const char* value) {
        ASSERT_TRUE(database->execute(std::string("INSERT INTO t VALUES('") + value + "')"));
    }
    // Asks SQLite itself through the raw handle instead of relying on the guards' own state;
    // autocommit reads 0 while a transaction is open.
    bool in_transaction() { return sqlite3_get_autocommit(database->handle()) == 0; }

    std::string directory;
    std::optional<Database> database;
};

TEST_F(SqliteFile, TransactionRollsBackUnlessCommitted) {
    {
        auto transaction = Transaction::begin(*database);
        ASSERT_TRUE(transaction.has_value());
        // No commit follows, so leaving the block rolls this row back and the count returns to 0.
        ASSERT_TRUE(database->execute("INSERT INTO t VALUES('dropped')").has_value());
    }
    EXPECT_EQ(rows(), 0);
    {
        auto transaction = Transaction::begin(*database);
        ASSERT_TRUE(transaction.has_value());
        ASSERT_TRUE(database->execute("INSERT INTO t VALUES('kept')").has_value());
        ASSERT_TRUE(transaction->commit().has_value());
    }
    EXPECT_EQ(rows(), 1);
}

TEST_F(SqliteFile, TextKeepsNullEmptyAndEmbeddedBytesApart) {
    // This local statement hides the fixture's insert() helper for the rest of the test. It is
    // prepared once and run three times: for NULL, for the empty string and for three bytes with a
    // zero in the middle.
    auto insert = database->prepare("INSERT INTO t VALUES(?1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_null(1).has_value());
    ASSERT_TRUE(insert->run().has_value());
    // The length 3 is given explicitly because a view built from the bare literal would stop at
    // the zero byte and hold only "a".
    for (std::string_view value : {std::string_view(""), std::string_view("a\0b", 3)}) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the bind.
        ASSERT_TRUE(insert->reset().has_value());
        ASSERT_TRUE(insert->bind(1, value).has_value());
        ASSERT_TRUE(insert->run().has_value());
    }
    auto select = database->prepare("SELECT v FROM t ORDER BY rowid");
    ASSERT_TRUE(select.has_value());
    ASSERT_TRUE(select->step().value_or(false));
    // NULL reads as no value, while the empty string in the next row reads as a present but empty
    // one.
    EXPECT_EQ(select->text(0), std::nullopt);
    ASSERT_TRUE(select->step().value_or(false));
    EXPECT_EQ(select->text(0), std::optional<std::string>(""));
    ASSERT_TRUE(select->step().value_or(false));
    EXPECT_EQ(select->text(0), std::optional<std::string>(std::string("a\0b", 3)));
    // The fallback is true here so that a failed step also fails the check; only a clean end of
    // the rows gives false.
    EXPECT_FALSE(select->step().value_or(true));
}

TEST_F(SqliteFile, FailedStatementReportsItsCode) {
    // The trigger aborts every insert into the table, which gives a failure at run time from a
    // statement that is valid SQL.
    ASSERT_TRUE(database
                    ->execute("CREATE TRIGGER refuse BEFORE INSERT ON t BEGIN "
                              "SELECT RAISE(ABORT, 'refused'); END;")
                    .has_value());
    auto failed = database->execute("INSERT INTO t VALUES('x')");
    ASSERT_FALSE(failed.has_value());
    // The low byte of an extended SQLite code is its primary code: a trigger's abort is 1811, and
    // 1811 & 0xff is 19, SQLITE_CONSTRAINT. The mask lets the check hold for either form.
    EXPECT_EQ(failed.error().code & 0xff, SQLITE_CONSTRAINT);
    // Bad syntax is reported when the statement is compiled, before any step.
    EXPECT_FALSE(database->prepare("SELECT nonsense FROM").has_value());
}

TEST_F(SqliteFile, OutermostItIsATransactionOfItsOwn) {
    {
        auto unit = Savepoint::begin(*database);
        ASSERT_TRUE(unit.has_value());
        EXPECT_TRUE(in_transaction());
        insert("dropped");
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(values(), "");
    {
        auto unit = Savepoint::begin(*database);
        ASSERT_TRUE(unit.has_value());
        insert("kept");
        ASSERT_TRUE(unit->release().has_value());
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(values(), "kept ");
}

TEST_F(SqliteFile, InsideATransactionItUndoesOnlyItselfAndCommitsWithTheCaller) {
    {
        auto outer = Transaction::begin(*database);
        ASSERT_TRUE(outer.has_value());
        insert("before");
        {
            auto dropped = Savepoint::begin(*database);
            ASSERT_TRUE(dropped.has_value());
            insert("dropped");
            auto inner = Savepoint::begin(*database);
            ASSERT_TRUE(inner.has_value());
            insert("inner");
            // The release hands the inner row to the enclosing unit, and that unit is undone at
            // the brace, so "inner" is lost along with "dropped".
            ASSERT_TRUE(inner->release().has_value());
        }
        EXPECT_TRUE(in_transaction());
        {
            auto kept = Savepoint::begin(*database);
            ASSERT_TRUE(kept.has_value());
            insert("kept");
            ASSERT_TRUE(kept->release().has_value());
        }
        // The caller's transaction must outlive both nested units, or the commit would have
        // nothing to end.
        EXPECT_TRUE(in_transaction());
        ASSERT_TRUE(outer->commit().has_value());
    }
    EXPECT_EQ(values(), "before kept ");

    // A released unit is still undone by the caller's rollback.
    {
        auto outer = Transaction::begin(*database);
        ASSERT_TRUE(outer.has_value());
        auto unit = Savepoint::begin(*database);
        ASSERT_TRUE(unit.has_value());
        insert("rolled back");
        // Guards are destroyed in reverse order: the released unit goes first, then the
        // uncommitted outer transaction, which takes the row with it.
        ASSERT_TRUE(unit->release().has_value());
    }
    EXPECT_EQ(values(), "before kept ");
}

}  // namespace
}  // namespace torvi_client::sqlite::transaction_test
