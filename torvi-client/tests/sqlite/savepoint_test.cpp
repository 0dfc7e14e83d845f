/*
 * Runs Savepoint against a real SQLite file, first with no transaction open and then nested in a
 * Transaction. The tests hold each guard in an inner block, because a unit that was not released
 * is undone when it goes out of scope; the checks after the closing brace therefore see what the
 * destructor left behind. Rows are read back in insertion order to show which writes survived.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "torvi_client/sqlite/savepoint.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client::sqlite {
namespace {

class SavepointFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the string must be writable and
        // names the real directory only after the call.
        std::string pattern = ::testing::TempDir() + "torvi-savepoint-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        auto opened =
            Database::open(directory + "/cache.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened.has_value());
        database.emplace(std::move(*opened));
        ASSERT_TRUE(database->execute("CREATE TABLE t (v TEXT);").has_value());
    }
    void TearDown() override {
        // The connection closes first, so that SQLite no longer has the files open when the
        // directory is deleted.
        database.reset();
        std::filesystem::remove_all(directory);
    }
    // Puts a space after each value, so rows "before" and "kept" read as "before kept "; a NULL
    // would show as "?".
    std::string rows() {
        std::string all;
        auto select = database->prepare("SELECT v FROM t ORDER BY rowid");
        while (select && select->step().value_or(false)) all += select->text(0).value_or("?") + " ";
        return all;
    }
    // The value is pasted between single quotes, so it must not contain one itself.
    void insert(const char* value) {
        ASSERT_TRUE(database->execute(std::string("INSERT INTO t VALUES('") + value + "')"));
    }
    // SQLite turns autocommit off while a transaction is open, whether BEGIN or an outermost
    // SAVEPOINT started it, so 0 means open.
    bool in_transaction() { return sqlite3_get_autocommit(database->handle()) == 0; }

    std::string directory;
    std::optional<Database> database;
};

TEST_F(SavepointFile, OutermostItIsATransactionOfItsOwn) {
    {
        auto unit = Savepoint::begin(*database);
        ASSERT_TRUE(unit.has_value());
        EXPECT_TRUE(in_transaction());
        insert("dropped");
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(rows(), "");
    {
        auto unit = Savepoint::begin(*database);
        ASSERT_TRUE(unit.has_value());
        insert("kept");
        ASSERT_TRUE(unit->release().has_value());
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(rows(), "kept ");
}

TEST_F(SavepointFile, InsideATransactionItUndoesOnlyItselfAndCommitsWithTheCaller) {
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
            // Releasing the inner unit only merges its row into "dropped", which is never
            // released, so both rows vanish at the brace.
            ASSERT_TRUE(inner->release().has_value());
        }
        EXPECT_TRUE(in_transaction());
        {
            auto kept = Savepoint::begin(*database);
            ASSERT_TRUE(kept.has_value());
            insert("kept");
            ASSERT_TRUE(kept->release().has_value());
        }
        // Neither undoing nor releasing a nested unit may end the caller's transaction; the commit
        // below still needs it.
        EXPECT_TRUE(in_transaction());
        ASSERT_TRUE(outer->commit().has_value());
    }
    EXPECT_EQ(rows(), "before kept ");

    // A released unit is still undone by the caller's rollback.
    {
        auto outer = Transaction::begin(*database);
        ASSERT_TRUE(outer.has_value());
        auto unit = Savepoint::begin(*database);
        ASSERT_TRUE(unit.has_value());
        insert("rolled back");
        ASSERT_TRUE(unit->release().has_value());
    }
    EXPECT_EQ(rows(), "before kept ");
}

}  // namespace
}  // namespace torvi_client::sqlite
