/*
 * Checks what opening a cache file and saving a view leave on disk, in memory and with
 * subscribers. The opening tests often go in three steps: a coordinator opens the file and saves a
 * view, a raw SQLite connection reads or edits the tables, and another opening shows what is
 * restored, filled in or refused. Inner scopes close the coordinator or the raw connection between
 * these steps, except where the sharing of a file is the point. The later tests keep one
 * coordinator open and look at publications, operation locks and URLs.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/cache_file.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/path_segment.h"
#include "torvi_client/sentences.h"

namespace torvi_client::coordinator_test {
namespace {

using nlohmann::json;
using testing::CacheFile;
using testing::dump_tables;
using testing::execute;
using testing::text_of;

// The identity compares this id as text: the same id in capitals counts as a different workspace
// and its file is refused.
const std::string kWorkspace = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
const std::string kUser = "6a1f0c9e-2b47-4d8a-b3e5-7f9c0d1e2a3b";
const std::string kDevice = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";

// The host has a capital and the URL ends in a slash, while the stored form has neither, so each
// opening with this profile also exercises that normalization. The token is 40 characters long;
// one of five is refused.
Profile profile() {
    return Profile{"https://Example.com/", kWorkspace, kUser, kDevice, std::string(40, 't')};
}

// A success turns into a text of its own, so an opening that should have failed shows up as a
// plain mismatch with the expected sentence.
std::string sentence(const std::expected<Coordinator, ClientError>& opened) {
    return opened ? "opened" : opened.error().sentence();
}

// A second connection to the file, as another process would hold it.
sqlite::Database raw(const CacheFile& file) {
    // Without SQLITE_OPEN_CREATE a missing file is an error rather than a new empty database.
    // SQLITE_OPEN_NOMUTEX means that one connection must not be used by two threads at once.
    auto database =
        sqlite::Database::open(file.path().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    // Waits up to two seconds for a lock that a coordinator holds on the same file, instead of
    // failing at once as busy.
    if (!database || !database->busy_timeout(2000)) std::abort();
    return std::move(*database);
}

// The file's bytes; "<absent>" when there is no such file.
std::string bytes_of(const std::filesystem::path& path) {
    // An absent file and an empty one give different texts, which matters for the log beside the
    // database: it may exist with no bytes in it.
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<absent>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The guard that lock_cache() returns lives until the end of the statement, so the flag is read
// under the lock.
bool refreshed(const Coordinator& coordinator) {
    return coordinator.lock_cache()->refreshed;
}

// save() works on a cache that is already locked, and the guard is held until it has returned.
// With the default marks, no refresh mark is recorded.
std::expected<void, ClientError> save_view(const Coordinator& coordinator, ClientView view,
                                           const RefreshMarks& marks = {}) {
    auto cache = coordinator.lock_cache();
    return coordinator.save(cache, std::move(view), {}, marks);
}

ClientView online_view(std::int64_t cursor) {
    ClientView view;
    // The connection, role and error set here are what a reopening must not bring back: it shows
    // offline with neither role nor error. The name, cursor and review revision have to survive.
    view.connection = "online";
    view.role = "owner";
    view.error = "Shown beside the status.";
    view.workspace_name = "Design team";
    view.cursor = cursor;
    view.review_revision = 9;
    view.tasks = {
        json{{"id", "00000000-0000-4000-8000-000000000001"}, {"workspace_id", kWorkspace}}};
    return view;
}

TEST(CoordinatorOpen, FirstOpenStartsFromTheDefaultViewOffline) {
    CacheFile file;
    auto coordinator = Coordinator::open(file.path(), profile());
    ASSERT_TRUE(coordinator.has_value()) << coordinator.error();

    // The whole view is compared, so any member not set here must still have its default value.
    ClientView expected;
    expected.connection = "offline";
    expected.server_url = "https://example.com";
    expected.workspace_id = kWorkspace;
    expected.user_id = kUser;
    expected.device_id = kDevice;
    EXPECT_EQ(*coordinator->view(), expected);
    // Nothing was saved and no mark exists, so the cache cannot count as refreshed.
    EXPECT_FALSE(refreshed(*coordinator));
    EXPECT_EQ(coordinator->inner().profile.server_url, "https://example.com");

    auto database = raw(file);
    // The identity is one row holding a JSON array in a fixed order: normalized server URL,
    // workspace, user, device. The token is not part of it.
    EXPECT_EQ(text_of(database, "SELECT value FROM identity WHERE id=1"),
              R"(["https://example.com",")" + kWorkspace + R"(",")" + kUser + R"(",")" + kDevice +
                  R"("])");
    EXPECT_EQ(text_of(database, "PRAGMA journal_mode"), "wal");
    // Opening by itself stores no view; the canonical row appears with the first save.
    EXPECT_EQ(text_of(database, "SELECT value FROM canonical"), std::nullopt);
    for (const char* table :
         {"identity", "canonical", "seen", "outbox", "task_creation", "feedback_receipts",
          "cache_refresh", "task_imports", "local_task_repositories"})
        EXPECT_EQ(text_of(database,
                          std::string("SELECT name FROM sqlite_schema WHERE name='") + table + "'"),
                  table);
}

TEST(CoordinatorOpen, ReopenRestoresTheSavedViewWithOverridesAndReloadsTheJournals) {
    CacheFile file;
    {
        // The save is needed for the UPDATE further down, which would change nothing in an empty
        // canonical table.
        auto first = Coordinator::open(file.path(), profile());
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(save_view(*first, online_view(7)).has_value());
    }
    {
        auto database = raw(file);
        // A saved view from before the lifecycle members and with its
        // feedback out of order: the opening fills in and sorts.
        ClientView cached = online_view(7);
        // Stored as b with sequence 2, then a with sequence 1; after the reopening a comes first.
        cached.feedback = {json{{"id", "b"}, {"created_sequence", 2}},
                           json{{"id", "a"}, {"created_sequence", 1}}};
        // The binding has no active member, and the reopened view must show it as true.
        cached.bindings = {json{{"id", "bind"}}};
        auto write = database.prepare("UPDATE canonical SET value=?1");
        ASSERT_TRUE(write && write->bind(1, std::string_view(view_text(cached))) && write->run());
        // The pending comment in the view takes the ids, text, state and error of this row; the 3
        // does not appear there. The receipt below likewise drops its text and its number.
        execute(database,
                "INSERT INTO outbox VALUES('op1','t1','hello',3,'failed','Refused.',NULL)");
        execute(database, "INSERT INTO feedback_receipts VALUES('op0','t1','earlier',2,'f0')");
        execute(
            database,
            R"(INSERT INTO task_creation VALUES(1,'r','New',NULL,'{"title":"New","assignee_user_id":"u"}'))");
        execute(database, R"(INSERT INTO local_task_repositories VALUES('t9','ns','key',)"
                          R"('[{"repository_key":"repo","worktree_id":"w"}]'))");
    }

    auto reopened = Coordinator::open(file.path(), profile());
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    const ClientView& view = *reopened->view();
    // The saved view said "online" and "owner", but the reopened coordinator has not heard from
    // the service yet, so it claims neither.
    EXPECT_EQ(view.connection, "offline");
    EXPECT_EQ(view.role, std::nullopt);
    EXPECT_EQ(view.error, std::nullopt);
    EXPECT_EQ(view.server_url, "https://example.com");
    EXPECT_EQ(view.workspace_name, "Design team");
    EXPECT_EQ(view.cursor, 7);
    EXPECT_EQ(view.review_revision, 9);
    EXPECT_EQ(view.tasks.at(0)["status"], "todo");
    EXPECT_EQ(view.bindings.at(0)["active"], true);
    EXPECT_EQ(view.feedback.at(0)["id"], "a");
    EXPECT_EQ(view.pending,
              (std::vector<PendingComment>{{"op1", "t1", "hello", "failed", "Refused."}}));
    EXPECT_EQ(view.feedback_receipts, (std::vector<FeedbackReceipt>{{"op0", "t1", "f0"}}));
    // The assignee comes from the stored request, not from the profile. The request names only a
    // title and an assignee, so the second member comes out empty.
    EXPECT_EQ(view.pending_task_creation, (PendingTaskCreation{"New", "", "u", std::nullopt}));
    EXPECT_EQ(view.local_task_worktrees.at("t9").at(0).repository_key, "repo");
}

// A file bound to one identity is refused to any other, whether or not its
// own coordinator still has it open, and not one byte of it changes.
TEST(CoordinatorOpen, RefusesACacheOfAnotherIdentityAndLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        // The changes are lambdas without captures, which is why they fit in a plain function
        // pointer.
        void (*change)(Profile&);
    };
    const Case cases[] = {
        {"origin", [](Profile& p) { p.server_url = "https://other.example"; }},
        {"port", [](Profile& p) { p.server_url = "https://example.com:8443"; }},
        {"workspace", [](Profile& p) { p.workspace_id = "11111111-2222-4333-8444-555555555555"; }},
        {"workspace in capitals",
         [](Profile& p) { p.workspace_id = "0B7C3E2A-8D51-4F36-9A0E-5C1D2B3A4F60"; }},
        {"user", [](Profile& p) { p.user_id = "11111111-2222-4333-8444-555555555555"; }},
        {"device", [](Profile& p) { p.device_id = "{c4d5e6f7-0819-4a2b-8c3d-4e5f60718293}"; }},
    };
    // Held leaves the owner's connection open, with its save still in the write-ahead log. Closed
    // lets it go first, and SQLite then normally moves the log into the main file and deletes it.
    for (bool held : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", held" : ", closed"));
            CacheFile file;
            std::optional<Coordinator> owner = Coordinator::open(file.path(), profile()).value();
            ASSERT_TRUE(save_view(*owner, online_view(3)).has_value());
            {
                auto database = raw(file);
                execute(database,
                        "INSERT INTO outbox VALUES('op1','t1','hi',3,'pending',NULL,NULL)");
                // An old journal row that a foreign opening must not fill in.
                execute(database,
                        "INSERT INTO task_creation(id,request_id,title) VALUES(1,'r','T')");
            }
            // The raw connection of the block above is already gone, so the owner's is the last
            // one and its closing can fold the log in.
            if (!held) owner.reset();
            const std::filesystem::path wal = file.path().string() + "-wal";
            // The bytes are read before the dump opens another connection, and the assertions
            // below make sure that the dump did not disturb this baseline.
            const std::string main_before = bytes_of(file.path());
            const std::string wal_before = bytes_of(wal);
            std::string dump_before;
            {
                auto database = raw(file);
                dump_before = dump_tables(database);
            }
            if (held) {
                ASSERT_NE(wal_before, "<absent>");  // the owner's save is still in the log
            } else {
                ASSERT_EQ(bytes_of(wal), wal_before);  // the dump left no log behind
            }

            Profile other = profile();
            c.change(other);
            // The capitals and braces cases name the same ids in another spelling and are refused
            // all the same, because ids are compared as written. Only the server URL is normalized
            // first.
            EXPECT_EQ(sentence(Coordinator::open(file.path(), other)), sentences::foreign_cache);

            // Both files are compared before another connection is opened, since opening a
            // database in WAL mode can itself create or change the log.
            EXPECT_EQ(bytes_of(file.path()), main_before);
            EXPECT_EQ(bytes_of(wal), wal_before);
            auto database = raw(file);
            // The dump reads through the log as well, so it also covers rows that the main file
            // does not hold yet, among them the task creation that must still lack its request.
            EXPECT_EQ(dump_tables(database), dump_before);
        }
    }
}

TEST(CoordinatorOpen, FillsInTheRequestOfATaskCreationThatPredatesItOnce) {
    CacheFile file;
    {
        // Builds the file by hand with a task_creation table that has no request column, so the
        // opening has to add the column before it can fill it.
        auto database = sqlite::Database::open(file.path().string(),
                                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(database.has_value());
        execute(*database,
                "CREATE TABLE task_creation (id INTEGER PRIMARY KEY CHECK(id=1), request_id TEXT "
                "NOT NULL, title TEXT NOT NULL, task_id TEXT);"
                "INSERT INTO task_creation VALUES(1,'r1','Old title',NULL);");
    }
    // The rebuilt request takes its title from the old row and its assignee from the profile's
    // user.
    const std::string request = R"({"title":"Old title","assignee_user_id":")" + kUser + R"("})";
    {
        auto coordinator = Coordinator::open(file.path(), profile());
        ASSERT_TRUE(coordinator.has_value()) << coordinator.error();
        EXPECT_EQ(coordinator->view()->pending_task_creation,
                  (PendingTaskCreation{"Old title", "", kUser, std::nullopt}));
    }
    {
        auto database = raw(file);
        EXPECT_EQ(text_of(database, "SELECT request FROM task_creation"), request);
        // Changes the title so that a second fill would be visible: a request built again would
        // say Renamed, while the one already stored still says Old title.
        execute(database, "UPDATE task_creation SET title='Renamed'");
    }
    ASSERT_TRUE(Coordinator::open(file.path(), profile()).has_value());
    auto database = raw(file);
    EXPECT_EQ(text_of(database, "SELECT request FROM task_creation"), request);
}

TEST(CoordinatorOpen, RefreshedNeedsTheSavedViewAndAllThreeMarks) {
    // Each mark: absent (-1), or the version its row holds.
    struct Case {
        // The saved view and the marks are separate conditions: all three marks without a view are
        // not enough, and neither is a view with one mark absent.
        bool saved_view;
        // A mark counts from version 1 upwards: the row with 2, 5 and 1 is refreshed, while a
        // single 0 among ones is not.
        int feedback_chronology, task_lifecycle, review_decisions;
        bool refreshed;
    };
    const Case cases[] = {
        {true, 1, 1, 1, true},      {false, 1, 1, 1, false}, {true, -1, 1, 1, false},
        {true, 1, -1, 1, false},    {true, 1, 1, -1, false}, {true, 0, 1, 1, false},
        {true, 1, 0, 1, false},     {true, 1, 1, 0, false},  {true, 2, 5, 1, true},
        {false, -1, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.saved_view << " " << c.feedback_chronology << " "
                                          << c.task_lifecycle << " " << c.review_decisions);
        CacheFile file;
        {
            auto coordinator = Coordinator::open(file.path(), profile());
            ASSERT_TRUE(coordinator.has_value());
            if (c.saved_view) {
                // Saved without marks, so cache_refresh is still empty and the rows inserted below
                // cannot collide with earlier ones.
                ASSERT_TRUE(save_view(*coordinator, online_view(1)).has_value());
            }
        }
        {
            auto database = raw(file);
            const std::pair<const char*, int> marks[] = {
                {"feedback_chronology", c.feedback_chronology},
                {"task_lifecycle", c.task_lifecycle},
                {"review_decisions", c.review_decisions}};
            // A version of -1 inserts nothing, which makes an absent row a case distinct from a
            // row that holds 0.
            for (const auto& [name, version] : marks)
                if (version >= 0)
                    execute(database, std::string("INSERT INTO cache_refresh VALUES('") + name +
                                          "'," + std::to_string(version) + ")");
        }
        auto reopened = Coordinator::open(file.path(), profile());
        ASSERT_TRUE(reopened.has_value());
        EXPECT_EQ(refreshed(*reopened), c.refreshed);
    }
}

TEST(CoordinatorOpen, FailsWithTheCacheSentenceOnAnUnreadableViewOrJournal) {
    // The damage is in the contents while the file stays a valid database. Such a file is refused,
    // unlike one that SQLite cannot read as a database, which is set aside and replaced.
    const char* damage[] = {
        "UPDATE canonical SET value='not json'",
        // A required key is missing.
        R"(UPDATE canonical SET value='{"connection":"online"}')",
        R"(UPDATE canonical SET value='{"connection":"online","cursor":"seven","tasks":[],"sessions":[],"bindings":[],"feedback":[],"deliveries":[],"pending":[]}')",
        "INSERT INTO task_creation VALUES(1,'r','T',NULL,'not json')",
        "INSERT INTO local_task_repositories VALUES('t','ns','k','[{}]')",
    };
    for (const char* sql : damage) {
        // A new file for each statement, so that one kind of damage cannot hide behind another.
        CacheFile file;
        {
            auto coordinator = Coordinator::open(file.path(), profile());
            ASSERT_TRUE(coordinator.has_value());
            // The UPDATE statements need a saved row to damage; without it they would match
            // nothing and the opening would succeed.
            ASSERT_TRUE(save_view(*coordinator, online_view(1)).has_value());
        }
        {
            auto database = raw(file);
            execute(database, sql);
        }
        EXPECT_EQ(sentence(Coordinator::open(file.path(), profile())), sentences::cache_failed)
            << sql;
    }
}

TEST(CoordinatorOpen, FailsBeforeTouchingTheDiskOnABadProfileAndWithoutADirectory) {
    CacheFile file;
    Profile bad = profile();
    // The profile is checked before the file is created, so a refused token leaves no empty cache
    // behind.
    bad.token = "short";
    EXPECT_EQ(sentence(Coordinator::open(file.path(), bad)), sentences::credential_invalid);
    EXPECT_FALSE(std::filesystem::exists(file.path()));

    // SQLite creates a missing file but not a missing directory, and the opening does not create
    // one either.
    EXPECT_EQ(sentence(Coordinator::open(file.path().parent_path() / "missing" / "cache.sqlite",
                                         profile())),
              sentences::cache_failed);
}

// SQLite calls it no database: it is kept aside, and a fresh cache takes its place.
TEST(CoordinatorOpen, AFileOfAnotherKindIsKeptAsideForAFreshCache) {
    CacheFile file;
    const std::string text = "this is not a database, just some text of a different file";
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the opening looks at it.
    std::ofstream(file.path()) << text;
    auto opened = Coordinator::open(file.path(), profile());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const auto kept = testing::kept_damaged_caches(file.path().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(torvi::testing::read_file(kept[0]), text);
    // The coordinator reports the replacement in a sentence with the path of the kept file, so the
    // caller can tell where the old contents went.
    EXPECT_EQ(opened->replaced_cache(), sentences::cache_replaced_sentence(kept[0].string(), 0, 0));
}

TEST(CoordinatorOpen, AnHttpClientThatCannotBeBuiltFailsWithTheUnreachableSentence) {
    CacheFile file;
    OpenOptions options;
    // A text without a certificate in it makes the HTTP client's setup fail. The opening reports
    // this itself instead of leaving it to the first request.
    options.http.tls.extra_roots_pem = {"no certificate in here"};
    EXPECT_EQ(sentence(Coordinator::open(file.path(), profile(), options)),
              sentences::service_unreachable);
}

// A profile that is reconnected opens its file while the running
// coordinator still has it; both must keep working.
TEST(CoordinatorOpen, TwoCoordinatorsWorkOnOneFile) {
    CacheFile file;
    // Held in an optional so that each coordinator can be closed at a chosen point while the other
    // goes on.
    std::optional<Coordinator> first = Coordinator::open(file.path(), profile()).value();
    ASSERT_TRUE(save_view(*first, online_view(1)).has_value());
    auto opened = Coordinator::open(file.path(), profile());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::optional<Coordinator> second = std::move(*opened);
    EXPECT_EQ(second->view()->cursor, 1);

    // The last save wins: the second coordinator opened at cursor 1 and has not taken over the 2
    // saved here, yet its own save of 3 goes through.
    ASSERT_TRUE(save_view(*first, online_view(2)).has_value());
    ASSERT_TRUE(save_view(*second, online_view(3)).has_value());
    // Closing one coordinator must not take the file or its log away from the other, which the
    // next save checks.
    first.reset();
    ASSERT_TRUE(save_view(*second, online_view(4)).has_value());
    second.reset();

    // Cursor 4 was saved after the first coordinator had gone, and a new opening must find it once
    // the second is closed too.
    auto third = Coordinator::open(file.path(), profile());
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->view()->cursor, 4);
}

// The identity binding waits for another connection's write to finish, and
// still binds once that write has committed in between.
TEST(CoordinatorOpen, WaitsForAWriteOfAnotherConnection) {
    CacheFile file;
    // This first opening creates the tables and binds the identity, then closes at the end of the
    // statement. Without it the insert below would have no outbox to write to.
    ASSERT_TRUE(Coordinator::open(file.path(), profile()).has_value());
    auto other = raw(file);
    // BEGIN IMMEDIATE takes the write lock at once, before the insert, so the opener cannot write
    // until the commit.
    execute(other, "BEGIN IMMEDIATE");
    execute(other, "INSERT INTO outbox VALUES('op1','t1','hi',3,'pending',NULL,NULL)");

    std::optional<std::expected<Coordinator, ClientError>> opened;
    // The thread writes to opened and the test reads it only after join(), so the two never touch
    // it at the same time.
    std::thread opener([&] { opened = Coordinator::open(file.path(), profile()); });
    // Gives the opener time to run into the lock before the commit. The pause has to stay shorter
    // than the time an opening is willing to wait, or the opening would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    execute(other, "COMMIT");
    opener.join();
    ASSERT_TRUE(opened->has_value()) << opened->error();
    // The row was committed while the opener waited and is in its view, so the journals were read
    // after the wait.
    EXPECT_EQ((*opened)->view()->pending.size(), 1u);
}

TEST(Coordinator, SubscribersSeeOnlyCommittedSaves) {
    CacheFile file;
    auto coordinator = Coordinator::open(file.path(), profile()).value();
    // A new receiver counts the current view as already seen, so has_changed() reports only what
    // is published from here on.
    auto receiver = coordinator.subscribe();
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(receiver.value(), coordinator.view());

    ASSERT_TRUE(save_view(coordinator, online_view(5)).has_value());
    ASSERT_TRUE(receiver.has_changed());
    // take() also marks the view as seen, which lets the failures below show that nothing new was
    // published.
    const SharedView published = receiver.take();
    // These are shared pointers, so equality means that subscribers and the coordinator hold the
    // very same view object.
    EXPECT_EQ(published, coordinator.view());
    EXPECT_EQ(published->cursor, 5);

    struct Failure {
        const char* trigger;
        RefreshMarks marks;
    };
    // The first trigger stops the write of the view, the second the write of the marks. The view
    // and its marks are saved together or not at all, so both must leave cursor 5 in the file.
    const Failure failures[] = {
        {"CREATE TRIGGER fail BEFORE UPDATE ON canonical BEGIN SELECT RAISE(ABORT,'x'); END", {}},
        {"CREATE TRIGGER fail BEFORE INSERT ON cache_refresh BEGIN SELECT RAISE(ABORT,'x'); END",
         {.feedback_chronology = true, .task_lifecycle = true, .review_decisions = true}},
    };
    for (const auto& failure : failures) {
        {
            auto database = raw(file);
            execute(database, failure.trigger);
        }
        auto saved = save_view(coordinator, online_view(6), failure.marks);
        ASSERT_FALSE(saved.has_value()) << failure.trigger;
        EXPECT_EQ(saved.error().sentence(), sentences::cache_failed);
        EXPECT_FALSE(receiver.has_changed()) << failure.trigger;
        // The view in memory is replaced only after the commit: a failed save of cursor 6 leaves
        // the same object in place.
        EXPECT_EQ(coordinator.view(), published) << failure.trigger;
        auto database = raw(file);
        EXPECT_EQ(read_view(text_of(database, "SELECT value FROM canonical").value())->cursor, 5);
        // The trigger has to go before the next round, which creates one of the same name, and
        // before the save that must succeed afterwards.
        execute(database, "DROP TRIGGER fail");
    }

    // A failed save leaves nothing behind that would block the next: this one commits, with a
    // mark, and is published.
    ASSERT_TRUE(save_view(coordinator, online_view(7), {.task_lifecycle = true}).has_value());
    EXPECT_EQ(receiver.take()->cursor, 7);
    // A change without a save reaches subscribers when it is published.
    {
        auto cache = coordinator.lock_cache();
        // Works on a copy and swaps the pointer, because subscribers may still hold the current
        // view and must not see it change under them.
        auto changed = std::make_shared<ClientView>(*cache->view);
        changed->connection = "online";
        cache->view = std::move(changed);
        coordinator.publish(cache);
    }
    EXPECT_EQ(receiver.take()->connection, "online");
}

TEST(Coordinator, TriedLocksRefuseASecondTakerWithTheirSentence) {
    CacheFile file;
    auto coordinator = Coordinator::open(file.path(), profile()).value();
    const std::pair<OperationLock, std::string_view> locks[] = {
        {OperationLock::task_creation,
         "A task creation is already in progress. Wait for its confirmation."},
        {OperationLock::import, "A task import is already in progress. Wait for its confirmation."},
        {OperationLock::task_edit, "A task edit is in progress."},
        {OperationLock::release, "A release change is in progress. Wait for its confirmation."},
        {OperationLock::review, "A review change is in progress. Wait for its confirmation."},
        {OperationLock::image_publication,
         "An image publication is in progress. Wait for its confirmation."},
    };
    // A lock kind added to kOperationLocks without a row in this table fails here, so its sentence
    // cannot go untested.
    ASSERT_EQ(std::size(locks), kOperationLocks.size());
    for (const auto& [lock, held] : locks) {
        {
            auto first = coordinator.try_lock(lock);
            ASSERT_TRUE(first.has_value()) << held;
            // A copy of the handle shares the lock.
            const Coordinator copy = coordinator;
            // try_lock does not wait: while the first guard lives, the second attempt returns at
            // once with the sentence of that kind.
            auto second = copy.try_lock(lock);
            ASSERT_FALSE(second.has_value()) << held;
            EXPECT_EQ(second.error().sentence(), held);
            EXPECT_EQ(held_sentence(lock), held);
            // The other kinds stay free.
            for (OperationLock other : kOperationLocks)
                if (other != lock) {
                    // The guard is a temporary and gives its lock back at the end of the
                    // statement, so each kind is free again for the next round of the outer loop.
                    EXPECT_TRUE(coordinator.try_lock(other).has_value()) << held;
                }
        }
        // Given back when its guard goes.
        EXPECT_TRUE(coordinator.try_lock(lock).has_value()) << held;
    }
}

TEST(Coordinator, UrlPutsTheWorkspaceIdIntoOneEncodedSegment) {
    struct Case {
        std::string workspace_id;
        std::string url;
    };
    // Ids in capitals or without hyphens go into the path unchanged, since they hold only
    // unreserved characters. Braces become %7B and %7D, and each colon of the urn form becomes
    // %3A.
    const Case cases[] = {
        {kWorkspace, "https://example.com/v1/workspaces/" + kWorkspace + "/snapshot"},
        {"0B7C3E2A-8D51-4F36-9A0E-5C1D2B3A4F60",
         "https://example.com/v1/workspaces/0B7C3E2A-8D51-4F36-9A0E-5C1D2B3A4F60/snapshot"},
        {"0b7c3e2a8d514f369a0e5c1d2b3a4f60",
         "https://example.com/v1/workspaces/0b7c3e2a8d514f369a0e5c1d2b3a4f60/snapshot"},
        {"{" + kWorkspace + "}",
         "https://example.com/v1/workspaces/%7B" + kWorkspace + "%7D/snapshot"},
        {"urn:uuid:" + kWorkspace,
         "https://example.com/v1/workspaces/urn%3Auuid%3A" + kWorkspace + "/snapshot"},
    };
    for (const auto& c : cases) {
        // Each spelling is a different identity, so it needs a file of its own; a shared one would
        // be refused from the second case on.
        CacheFile file;
        Profile p = profile();
        p.workspace_id = c.workspace_id;
        auto coordinator = Coordinator::open(file.path(), p);
        ASSERT_TRUE(coordinator.has_value()) << c.workspace_id;
        EXPECT_EQ(coordinator->url("snapshot"), c.url);
        // The view and the identity keep the id as written.
        EXPECT_EQ(coordinator->view()->workspace_id, c.workspace_id);
    }
}

TEST(PathSegment, EncodesEverythingButUnreservedCharacters) {
    // Encoding works byte by byte: the two UTF-8 bytes of one accented letter give %C3%A9. A
    // percent sign becomes %25, so text that already looks encoded is encoded again rather than
    // passed through, and a slash becomes %2F, so it cannot start a new segment.
    const std::pair<std::string, std::string> cases[] = {
        {"Az09-._~", "Az09-._~"},         {"{id}", "%7Bid%7D"},
        {"urn:uuid:x", "urn%3Auuid%3Ax"}, {"a/b?c#d e%", "a%2Fb%3Fc%23d%20e%25"},
        {"\xc3\xa9", "%C3%A9"},           {"", ""},
    };
    for (const auto& [text, segment] : cases) EXPECT_EQ(path_segment(text), segment) << text;
}

}  // namespace
}  // namespace torvi_client::coordinator_test
