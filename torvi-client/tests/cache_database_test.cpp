/*
 * Saves views into a cache file opened anew for each case, then compares what the tables hold with
 * the master view that the save leaves in store.view. A save is more than writing the view: it
 * also turns confirmed comments into receipts, drops finished ones, trims old rows, records events
 * and refresh marks, and reloads the journals from their own tables. The tests prepare those
 * tables with plain SQL, call save and read both sides back. One of them breaks a single step at a
 * time to show that the whole is one transaction. The last covers the reading of an unfinished
 * task creation.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/cache_file.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/sentences.h"

namespace torvi_client::cache_database_test {
namespace {

using nlohmann::json;
using testing::CacheFile;
using testing::dump_tables;

const std::string kWorkspace = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";

// A failed ASSERT_ ends this helper but not the calling test, which goes on with the failure
// recorded. The SQL is printed to show which statement it was.
void execute(Store& store, const std::string& sql) {
    ASSERT_TRUE(store.database.execute(sql).has_value()) << sql;
}

// Answers -1 when the statement cannot be prepared or yields no row, a value no count can have, so
// a mistyped query cannot pass for an empty table.
std::int64_t count(Store& store, const std::string& sql) {
    auto statement = store.database.prepare(sql);
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->integer(0);
}

// The two placeholders keep a missing row and a NULL value apart from each other and from saved
// JSON.
std::string canonical_text(Store& store) {
    auto select = store.database.prepare("SELECT value FROM canonical WHERE id=1");
    if (!select || !select->step().value_or(false)) return "<none>";
    return select->text(0).value_or("<null>");
}

// Fills in parts that a save must not store as they are: an online status, an error, and a pending
// comment with no row in the outbox, which the reload has to replace with what the table holds.
ClientView online_view(std::int64_t cursor) {
    ClientView view;
    view.connection = "online";
    view.workspace_id = kWorkspace;
    view.error = "An error shown beside the status.";
    view.cursor = cursor;
    view.tasks = {json{{"id", "00000000-0000-4000-8000-000000000001"}, {"workspace_id", kWorkspace}}};
    view.pending = {PendingComment{"stale", "t", "dropped by the reload", "pending", std::nullopt}};
    return view;
}

TEST(Save, StoresTheStrippedCopyAndMakesTheReloadedViewTheMaster) {
    CacheFile file;
    Store store = file.store();
    execute(store, "INSERT INTO outbox VALUES('op1','t1','hello',3,'pending',NULL,NULL)");
    execute(store,
            R"(INSERT INTO task_creation(id,request_id,title,request) VALUES(1,'r','New',)"
            R"('{"assignee_user_id":"u","title":"New"}'))");
    execute(store,
            R"(INSERT INTO local_task_repositories VALUES('t9','ns','key',)"
            R"('[{"repository_key":"repo","worktree_id":"w"}]'))");
    ClientView view = online_view(10);
    // Given in the wrong order on purpose: b has sequence 2 and a has 1, so the master must come
    // back with a first.
    view.feedback = {json{{"id", "b"}, {"created_sequence", 2}}, json{{"id", "a"}, {"created_sequence", 1}}};

    ASSERT_TRUE(save(store, view).has_value());
    const ClientView& master = *store.view;
    EXPECT_EQ(master.connection, "online");
    EXPECT_EQ(master.error, view.error);
    ASSERT_EQ(master.pending.size(), 1u);
    // The comment from the outbox has taken the place of the "stale" one in the view, so pending
    // comments come from the table and not from the caller.
    EXPECT_EQ(master.pending[0], (PendingComment{"op1", "t1", "hello", "pending", std::nullopt}));
    // The journal row has no description, which loads as an empty string, and no group, which
    // loads as nullopt.
    EXPECT_EQ(master.pending_task_creation, (PendingTaskCreation{"New", "", "u", std::nullopt}));
    EXPECT_EQ(master.local_task_worktrees.at("t9").at(0).worktree_id, "w");
    EXPECT_EQ(master.feedback[0]["id"], "a");

    auto stored = read_view(canonical_text(store));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    // The master still has its status, error and journals, so saved_text has to strip them itself
    // for the two texts to be equal.
    EXPECT_EQ(canonical_text(store), saved_text(master));
    // A stored view starts out offline and without the error, since neither would be true of a
    // later run. The journals are absent because their own tables hold them.
    EXPECT_EQ(stored->connection, "offline");
    EXPECT_EQ(stored->error, std::nullopt);
    EXPECT_TRUE(stored->pending.empty());
    EXPECT_EQ(stored->pending_task_creation, std::nullopt);
    EXPECT_TRUE(stored->local_task_worktrees.empty());
    EXPECT_EQ(stored->tasks, view.tasks);
}

TEST(Save, TrimsTheSeenWindowBelowTheCursor) {
    struct Case {
        std::int64_t cursor;
        bool with_event;
        std::int64_t lowest_kept;
    };
    // The window reaches 1024 below the cursor: 5000 - 1024 = 3976 is the lowest cursor kept. For
    // 100 the bound is negative, so row 1 stays. The trimming must not depend on an event coming
    // with the save, hence the case without one.
    const Case cases[] = {{5000, true, 3976}, {5000, false, 3976}, {100, true, 1}};
    for (const auto& c : cases) {
        CacheFile file;
        Store store = file.store();
        std::string rows = "BEGIN;";
        // Writes a thin spread of old rows and a dense run near the cursor. For 5000 the run is
        // 3971 to 4999, so there are rows just below the bound to delete and one exactly on it to
        // keep. One transaction avoids a commit per row.
        for (std::int64_t cursor = 1; cursor < c.cursor; cursor += 1)
            if (cursor % 25 == 0 || cursor > c.cursor - 1030 || cursor == 1)
                rows += "INSERT INTO seen VALUES(" + std::to_string(cursor) + ",'e" +
                        std::to_string(cursor) + "');";
        execute(store, rows + "COMMIT;");
        std::vector<AppliedEvent> events;
        if (c.with_event) events.push_back({c.cursor, "event-" + std::to_string(c.cursor)});
        ASSERT_TRUE(save(store, online_view(c.cursor), events).has_value());
        EXPECT_EQ(count(store, "SELECT min(cursor) FROM seen"), c.lowest_kept) << c.cursor;
        EXPECT_EQ(count(store, "SELECT count(*) FROM seen WHERE cursor=3976"),
                  c.cursor == 5000 ? 1 : 0);
        EXPECT_EQ(count(store, "SELECT count(*) FROM seen WHERE event_id='event-" +
                                   std::to_string(c.cursor) + "'"),
                  c.with_event ? 1 : 0);
    }
}

TEST(Save, ConfirmedCommentGetsAReceiptAndLeavesWithItsFeedbackRow) {
    CacheFile file;
    Store store = file.store();
    // The last column names the feedback row that the server's confirmation gave this comment,
    // here f1. The view saved first does not contain that row yet.
    execute(store, "INSERT INTO outbox VALUES('op1','t1','hello',3,'pending',NULL,'f1')");

    ASSERT_TRUE(save(store, online_view(1)).has_value());
    // The receipt is written while the comment stays queued. Removing it now would leave a gap in
    // which neither the pending comment nor its feedback row could be shown.
    EXPECT_EQ(count(store, "SELECT count(*) FROM feedback_receipts WHERE operation_id='op1'"), 1);
    EXPECT_EQ(count(store, "SELECT count(*) FROM outbox"), 1);
    EXPECT_EQ(store.view->feedback_receipts, (std::vector<FeedbackReceipt>{{"op1", "t1", "f1"}}));
    EXPECT_EQ(store.view->pending.size(), 1u);

    ClientView arrived = online_view(2);
    // The feedback row f1 arrives, so the queued comment has done its work and goes. Its receipt
    // outlives it.
    arrived.feedback = {json{{"id", "f1"}, {"workspace_id", kWorkspace}}};
    ASSERT_TRUE(save(store, arrived).has_value());
    EXPECT_EQ(count(store, "SELECT count(*) FROM outbox"), 0);
    EXPECT_TRUE(store.view->pending.empty());
    EXPECT_EQ(store.view->feedback_receipts.size(), 1u);
    // The saved copy keeps the receipts.
    EXPECT_EQ(read_view(canonical_text(store))->feedback_receipts.size(), 1u);
}

TEST(Save, KeepsTheNewestReceiptsAndThoseWhoseCommentsAreQueued) {
    CacheFile file;
    Store store = file.store();
    // Inserted first, this receipt is the oldest of the 151 and would be the first to go by age.
    // Its comment is still in the outbox, and a failed one counts as queued too.
    execute(store, "INSERT INTO feedback_receipts VALUES('queued','t','b',1,'f-queued')");
    execute(store, "INSERT INTO outbox VALUES('queued','t','b',1,'failed','Refused.',NULL)");
    std::string rows = "BEGIN;";
    for (int i = 0; i < 150; ++i)
        rows += "INSERT INTO feedback_receipts VALUES('op" + std::to_string(i) + "','t','b',1,'f" +
                std::to_string(i) + "');";
    execute(store, rows + "COMMIT;");
    ASSERT_TRUE(save(store, online_view(1)).has_value());
    // The newest 100 are op50 to op149, and the queued one comes on top, which makes 101. The
    // checks on op49 and op50 fix the border.
    EXPECT_EQ(count(store, "SELECT count(*) FROM feedback_receipts"), 101);
    EXPECT_EQ(count(store, "SELECT count(*) FROM feedback_receipts WHERE operation_id='queued'"), 1);
    EXPECT_EQ(count(store, "SELECT count(*) FROM feedback_receipts WHERE operation_id='op49'"), 0);
    EXPECT_EQ(count(store, "SELECT count(*) FROM feedback_receipts WHERE operation_id='op50'"), 1);
    EXPECT_EQ(store.view->feedback_receipts.size(), 101u);
}

// A trigger makes one chosen statement of the save fail; whatever it is,
// nothing of the save persists and the master view stays the one it was.
TEST(Save, FailureAtAnyStepChangesNothing) {
    const char* triggers[] = {
        "CREATE TRIGGER fail BEFORE INSERT ON feedback_receipts BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER fail BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER fail BEFORE DELETE ON feedback_receipts BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER fail BEFORE UPDATE ON canonical BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER fail BEFORE INSERT ON seen BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER fail BEFORE DELETE ON seen BEGIN SELECT RAISE(ABORT,'x'); END",
        // The refresh marks are part of the same save: the first one, or a
        // later one after the others were written.
        "CREATE TRIGGER fail BEFORE UPDATE ON cache_refresh BEGIN SELECT RAISE(ABORT,'x'); END",
        ("CREATE TRIGGER fail BEFORE INSERT ON cache_refresh WHEN NEW.name='review_decisions' "
         "BEGIN SELECT RAISE(ABORT,'x'); END"),
        // A journal that does not load fails the save as well.
        "UPDATE task_creation SET request='not json'",
    };
    // All three marks are asked for, so the triggers on the refresh table are reached whichever
    // mark they wait for.
    const RefreshMarks all_marks{.feedback_chronology = true, .task_lifecycle = true,
                                 .review_decisions = true};
    for (const char* trigger : triggers) {
        CacheFile file;
        Store store = file.store();
        execute(store, "INSERT INTO outbox VALUES('op1','t1','hello',3,'pending',NULL,'f1')");
        execute(store, "INSERT INTO outbox VALUES('op2','t1','again',3,'pending',NULL,NULL)");
        // A row trigger fires only when a row is touched, so each step needs work to do. These 120
        // receipts bring the table to its limit of 100 in the first save, and op3's new receipt
        // then forces a deletion in the second.
        std::string rows = "BEGIN;";
        for (int i = 0; i < 120; ++i)
            rows += "INSERT INTO feedback_receipts VALUES('r" + std::to_string(i) + "','t','b',1,'f');";
        execute(store, rows + "COMMIT;");
        execute(store, "INSERT INTO seen VALUES(1,'old')");
        execute(store, R"(INSERT INTO task_creation(id,request_id,title,request) VALUES(1,'r','T',)"
                       R"('{"assignee_user_id":"u","title":"T"}'))");
        const AppliedEvent event[] = {{1999, "e1999"}};
        // This first save must succeed, so the trigger is not there yet. It also writes the
        // feedback_chronology mark, which gives the UPDATE trigger an existing row to fire on.
        ASSERT_TRUE(save(store, online_view(2000), event, RefreshMarks{.feedback_chronology = true})
                        .has_value());
        execute(store, "INSERT INTO outbox VALUES('op3','t1','third',3,'pending',NULL,'f3')");
        // The next save has cursor 2001, whose window starts at 977, so row 5 is sure to be
        // deleted and the trigger on that deletion to fire.
        execute(store, "INSERT INTO seen VALUES(5,'below the next window')");
        execute(store, trigger);

        // Taken after the trigger or the broken request is in place, so the comparison covers the
        // failed save alone.
        const std::string before = dump_tables(store.database);
        const SharedView master = store.view;
        ClientView next = online_view(2001);
        // f1 and f3 have arrived in this view, so op1 and op3 are due to leave the outbox. That
        // gives the trigger on its deletion something to stop.
        next.feedback = {json{{"id", "f1"}}, json{{"id", "f3"}}};
        const AppliedEvent next_event[] = {{2001, "e2001"}};
        auto saved = save(store, next, next_event, all_marks);
        ASSERT_FALSE(saved.has_value()) << trigger;
        EXPECT_EQ(saved.error().sentence(), sentences::cache_failed);
        EXPECT_EQ(dump_tables(store.database), before) << trigger;
        EXPECT_EQ(store.view, master) << trigger;
    }
}

TEST(Save, WritesTheRequestedRefreshMarksOnly) {
    struct Case {
        RefreshMarks marks;
        const char* rows;
    };
    const Case cases[] = {
        {{}, ""},
        {{.task_lifecycle = true}, "task_lifecycle=1;"},
        {{.feedback_chronology = true, .review_decisions = true},
         "feedback_chronology=1;review_decisions=1;"},
        {{true, true, true}, "feedback_chronology=1;review_decisions=1;task_lifecycle=1;"},
    };
    for (const auto& c : cases) {
        CacheFile file;
        Store store = file.store();
        // A mark that was written as 0 by an older build is set again.
        execute(store, "INSERT INTO cache_refresh VALUES('feedback_chronology',0)");
        ASSERT_TRUE(save(store, online_view(1), {}, c.marks).has_value());
        std::string rows;
        // Leaves out marks still at 0, so the row put in beforehand shows up only in the cases
        // that ask for it. Sorting by name makes the text independent of the order of writing.
        auto select = store.database.prepare(
            "SELECT name||'='||version||';' FROM cache_refresh WHERE version>0 ORDER BY name");
        ASSERT_TRUE(select.has_value());
        while (select->step().value_or(false)) rows += select->text(0).value_or("");
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(LoadTaskCreation, NeedsAReadableRequest) {
    CacheFile file;
    Store store = file.store();
    // No journal row is a normal state and loads as success with nullopt. The errors below are for
    // a row that exists and cannot be read.
    EXPECT_EQ(load_task_creation(store.database).value(), std::nullopt);
    execute(store, "INSERT INTO task_creation(id,request_id,title) VALUES(1,'r','T')");
    EXPECT_FALSE(load_task_creation(store.database).has_value());
    // The title alone is not enough: without an assignee the request is refused rather than loaded
    // with an empty one.
    execute(store, R"(UPDATE task_creation SET request='{"title":"T"}')");
    EXPECT_FALSE(load_task_creation(store.database).has_value());
    execute(store, R"(UPDATE task_creation SET request='{"title":"T","assignee_user_id":"u",)"
                   R"("description":"d","group":{"release_id":"r1","expected_version":4}}')");
    EXPECT_EQ(load_task_creation(store.database).value(),
              (PendingTaskCreation{"T", "d", "u", torvi_tasks::lifecycle::TaskCreateGroup{"r1", 4}}));
}

}  // namespace
}  // namespace torvi_client::cache_database_test
