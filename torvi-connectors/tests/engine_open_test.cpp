// Opening an engine over its connector directory and store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "torvi_connectors/credential.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"
#include "torvi_connectors/store.h"
#include "torvi_connectors/text.h"

namespace torvi_connectors::testing::engine_open_test {
namespace {

using torvi::testing::kDeviceId;
using torvi::testing::kServerUrl;
using torvi::testing::kUserId;
using torvi::testing::kWorkspaceId;
using torvi::testing::ViewBuilder;

// The identity is compared as raw text, so this spells the exact compact JSON array: server URL,
// workspace, user and device in that order, with no spaces. A reordered member or a space would
// fail every comparison below.
const std::string kIdentity = std::string("[\"") + kServerUrl + "\",\"" + kWorkspaceId + "\",\"" +
                              kUserId + "\",\"" + kDeviceId + "\"]";

// Pads n to twelve digits, so record_id(7) ends in 000000000007. The fixed prefix is 24
// characters, which gives a 36-character UUID shape that fits the buffer with its terminator.
// Equal widths make text order match numeric order for n from zero up, so tests can find rows by
// index.
std::string record_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

// The first half checks what an opening leaves on disk and publishes, the second how long the
// socket directory lives. The optional declared outside the inner block carries one handle past
// the end of the original.
TEST_F(EngineTest, AFirstOpeningMakesThePrivateStoreAndPublishesAnEmptyList) {
    std::optional<Engine> copy;
    fs::path socket_directory;
    {
        // With the mask at zero nothing is filtered out of a requested mode, so the 0700 and 0600
        // below must come from the opening itself. The mask belongs to the whole process, so it is
        // put back before the first assertion that can leave the test.
        const mode_t saved = ::umask(0);
        auto engine = open();
        ::umask(saved);
        ASSERT_TRUE(engine) << engine.error();

        EXPECT_EQ(mode_of(directory_), 0700);
        EXPECT_EQ(mode_of(store_path()), 0600);
        StoreFile file(store_path());
        EXPECT_EQ(file.column("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name"),
                  (std::vector<std::string>{"connections", "identity"}));
        EXPECT_EQ(file.column("SELECT value FROM identity"), std::vector<std::string>{kIdentity});
        // SQLite keeps WAL mode in the database file, so this separate connection can read back
        // what the engine's connection set.
        EXPECT_EQ(file.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        EXPECT_TRUE(engine->subscribe().value().empty());
        EXPECT_TRUE(engine->view().empty());

        socket_directory = engine->socket_path().parent_path();
        EXPECT_EQ(engine->socket_path().filename(), "bridge.sock");
        EXPECT_EQ(socket_directory.parent_path(), "/tmp");
        EXPECT_TRUE(socket_directory.filename().string().starts_with("torvi-"));
        // Six characters of "torvi-" leave six that vary. The full socket path is then 5 + 12 + 1
        // + 11 = 29 bytes, well within the roughly hundred that a Unix socket address can hold.
        EXPECT_EQ(socket_directory.filename().string().size(), 12u);
        EXPECT_EQ(mode_of(socket_directory), 0700);
        // A plain rmdir fails on a directory that holds a file, so this leftover makes the last
        // check prove that the contents are removed too.
        std::ofstream(socket_directory / "leftover") << "x";
        // The original handle ends with this block. Only the copy then stands between the socket
        // directory and its removal.
        copy = *engine;
    }
    EXPECT_TRUE(fs::exists(socket_directory)) << "a copy still holds the engine";
    copy.reset();
    EXPECT_FALSE(fs::exists(socket_directory)) << "the last handle took it away";
}

// A killed engine cannot remove its socket directory; the next engine to open does, and leaves
// a live engine's alone.
TEST_F(EngineTest, TheSocketDirectoryOfAKilledEngineGoesAtTheNextOpening) {
    // Opened before the fork and kept to the end, so the next opening finds one directory whose
    // owner lives and one whose owner is dead.
    auto live = open();
    ASSERT_TRUE(live) << live.error();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // Allocated and not freed, so no destructor can remove the directory in the child. It has
        // to end the way a killed process leaves it.
        auto* engine = new auto(open());
        // A failed opening sends an empty path, which the parent reads as "not made" instead of
        // waiting for a report that will not come.
        const std::string path = *engine ? (*engine)->socket_path().parent_path().string() : "";
        (void)!::write(pipe_ends[1], path.data(), path.size());
        ::close(pipe_ends[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string killed;
    char buffer[256];
    // The read returns zero once every write end is closed. That is why the parent closes its own
    // copy first; with it open, this loop would block for good after the child's message. The loop
    // also joins a path that arrives in pieces.
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        killed.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    // Looked at while its owner lives: once it is killed, an engine that another test opens
    // at the same moment may be the one to take the directory away.
    const bool made = !killed.empty() && fs::is_directory(killed);
    ::kill(child, SIGKILL);
    // Reaping the child makes sure it has ended, with its descriptors closed by the kernel, before
    // the next engine opens and judges its directory.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked after the kill and the wait, so a failure here does not leave a paused child behind.
    ASSERT_TRUE(made) << killed;

    auto next = open();
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::is_directory(live->socket_path().parent_path()));
    EXPECT_TRUE(fs::is_directory(next->socket_path().parent_path()));
}

// Seeding opens once under the default identity, which fixes the store's owner. Each case then
// opens with a view that differs in one member and must change neither table.
TEST_F(EngineTest, AnotherIdentityIsRefusedAndLeavesTheStoreAsItWas) {
    seed({torvi::testing::task_record(record_id(1), "task", kNow)});
    // Kept as raw row text rather than parsed records, so even a rewrite that means the same but
    // is spelled differently would be noticed.
    const auto before = StoreFile(store_path()).column("SELECT value FROM connections");
    using Change = std::function<void(ViewBuilder&)>;
    // One case for each of the four identity members, and one where the device is missing. A
    // missing device has to count as a difference, not as a match for whatever device is stored.
    const std::vector<std::pair<const char*, Change>> cases = {
        {"another server", [](ViewBuilder& v) { v.server_url("https://other.test"); }},
        {"another workspace", [](ViewBuilder& v) { v.workspace_id("another-workspace"); }},
        {"another user", [](ViewBuilder& v) { v.user_id("another-user"); }},
        {"another device", [](ViewBuilder& v) { v.device_id("another-device"); }},
        {"no device yet", [](ViewBuilder& v) { v.device_id(std::nullopt); }},
    };
    for (const auto& [name, change] : cases) {
        // A new builder for each case keeps the changes from piling up, so a refusal can be traced
        // to the one member named.
        ViewBuilder view;
        change(view);
        client_->set_view(view.build());
        auto engine = open();
        ASSERT_FALSE(engine) << name;
        EXPECT_EQ(engine.error().sentence(), sentences::other_profile) << name;
        StoreFile file(store_path());
        EXPECT_EQ(file.column("SELECT value FROM identity"), std::vector<std::string>{kIdentity});
        EXPECT_EQ(file.column("SELECT value FROM connections"), before) << name;
    }
}

// A view may come without a device. The opening has to accept that, store it, and recognise the
// same identity on the second opening.
TEST_F(EngineTest, AViewWithoutADeviceIdStoresNull) {
    client_->set_view(ViewBuilder().device_id(std::nullopt).build());
    ASSERT_TRUE(open());
    ASSERT_TRUE(open()) << "the same identity opens again";
    // The device is written as an unquoted null, so the array still has four members and differs
    // from a device whose id is the text "null".
    EXPECT_EQ(StoreFile(store_path()).column("SELECT value FROM identity"),
              std::vector<std::string>{std::string("[\"") + kServerUrl + "\",\"" + kWorkspaceId +
                                       "\",\"" + kUserId + "\",null]"});
}

// Each setup builds storage that is in order except for one property, so the refusal can be put
// down to that property. They cover links, owners, modes and the wrong kind of file, for the
// directory and for the store.
TEST_F(EngineTest, StorageThatIsNotPrivateIsRefused) {
    using Setup = std::function<void(const fs::path& root, const fs::path& directory)>;
    // Modes are set with chmod because the process mask would filter a creation mode. The empty
    // file is no obstacle in itself, since SQLite reads a zero-length file as an empty database;
    // that leaves the mode given here, or a later change of owner, as the cause.
    const auto make_store = [](const fs::path& directory, mode_t mode) {
        fs::create_directories(directory);
        ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
        std::ofstream(directory / "connections.sqlite").close();
        ASSERT_EQ(::chmod((directory / "connections.sqlite").c_str(), mode), 0);
    };
    struct Case {
        const char* name;
        Setup setup;
    };
    const std::vector<Case> cases = {
        {"a linked directory",
         [](const fs::path& root, const fs::path& directory) {
             // The link's target is a real directory with mode 0700, so checking the target alone
             // would find nothing to refuse.
             fs::create_directories(root / "elsewhere");
             ::chmod((root / "elsewhere").c_str(), 0700);
             fs::create_directories(directory.parent_path());
             fs::create_directory_symlink(root / "elsewhere", directory);
         }},
        {"a linked ancestor",
         [](const fs::path& root, const fs::path& directory) {
             // Here "connectors" is the link and "profile" below it is a real private directory.
             // Looking at the last path component alone would miss it.
             fs::create_directories(root / "real" / directory.filename());
             ::chmod((root / "real" / directory.filename()).c_str(), 0700);
             fs::create_directory_symlink(root / "real", directory.parent_path());
         }},
        {"a directory of another owner",
         [](const fs::path&, const fs::path& directory) {
             fs::create_directories(directory);
             ::chmod(directory.c_str(), 0700);
             // Giving a file to another user takes root's privilege on Linux, so the ownership
             // cases need the tests to run with it. An assertion inside a lambda leaves just the
             // lambda, but the test is still marked as failed.
             ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
         }},
        {"a directory with mode 0750",
         [](const fs::path&, const fs::path& directory) {
             fs::create_directories(directory);
             // Differs from the required 0700 by the group's read and enter bits alone.
             ASSERT_EQ(::chmod(directory.c_str(), 0750), 0);
         }},
        {"a linked store",
         [&](const fs::path& root, const fs::path& directory) {
             // The target is a private store in a private directory, so the link standing in the
             // store's place is the one thing out of order.
             make_store(root / "other", 0600);
             fs::create_directories(directory);
             ::chmod(directory.c_str(), 0700);
             fs::create_symlink(root / "other" / "connections.sqlite",
                                directory / "connections.sqlite");
         }},
        {"a store with mode 0644",
         [&](const fs::path&, const fs::path& directory) { make_store(directory, 0644); }},
        {"a store of another owner",
         [&](const fs::path&, const fs::path& directory) {
             make_store(directory, 0600);
             ASSERT_EQ(::chown((directory / "connections.sqlite").c_str(), 65534, 65534), 0);
         }},
        {"a store that is a directory",
         [](const fs::path&, const fs::path& directory) {
             // Creates both levels at once: the connector directory, and a directory where the
             // store file belongs.
             fs::create_directories(directory / "connections.sqlite");
             ::chmod(directory.c_str(), 0700);
         }},
    };
    for (const auto& c : cases) {
        // The distance from the first element is the case's index, so the cases use root_/0,
        // root_/1 and so on. Links and foreign owners left by one case cannot affect the next.
        const fs::path case_root = root_ / std::to_string(&c - cases.data());
        const fs::path directory = case_root / "connectors" / "profile";
        fs::create_directories(case_root);
        c.setup(case_root, directory);
        auto engine = Engine::open(directory, client_, {clock_});
        ASSERT_FALSE(engine) << c.name;
        EXPECT_EQ(engine.error().sentence(), sentences::storage) << c.name;
    }
}

// Separates what a stored row may lack from what it may have in excess: a missing member, broken
// JSON or a repeated key stops the opening, while a key this code does not know is tolerated.
TEST_F(EngineTest, RowsThatDoNotReadFailTheOpeningAndUnknownKeysDoNot) {
    const Record good = torvi::testing::task_record(record_id(1), "task", kNow);
    nlohmann::json without_expires = nlohmann::json::parse(torvi::json::to_text(good));
    without_expires.erase("expires");
    nlohmann::json with_extra = nlohmann::json::parse(torvi::json::to_text(good));
    with_extra["added_later"] = {{"any", 1}};
    struct Case {
        const char* name;
        std::string text;
        bool opens;
    };
    // The repeated key is inserted at position 1, right after the opening brace, so the text
    // starts {"capability":"x", and the real capability follows later. A reader that let the last
    // key win would accept this row, so its refusal shows that duplicates are looked for.
    const std::vector<Case> cases = {
        {"a row without expires", without_expires.dump(), false},
        {"a row that is not JSON", "{not json", false},
        {"a row with a repeated key", torvi::json::to_text(good).insert(1, "\"capability\":\"x\","),
         false},
        {"a row with an unknown key", with_extra.dump(), true},
    };
    // Seeding no rows still opens once, which creates the tables that the raw inserts below need.
    seed({});
    for (const auto& c : cases) {
        StoreFile file(store_path());
        // Without this the unreadable row of one case would still be there to fail the next.
        file.execute("DELETE FROM connections");
        file.insert_text(good.view.id, c.text);
        auto engine = open();
        EXPECT_EQ(engine.has_value(), c.opens) << c.name;
        if (!engine) {
            EXPECT_EQ(engine.error().sentence(), sentences::storage) << c.name;
        }
    }
}

TEST_F(EngineTest, CapacityLimitsHoldAtOpening) {
    // Builds `count` records with `attempts` attempts each. The flag decides whether those
    // attempts count as pending receipts, so the limit on attempts can be tested apart from the
    // limit on receipts.
    const auto records = [](int count, int attempts, bool provided) {
        std::vector<Record> list;
        for (int i = 0; i < count; ++i) {
            Record record = torvi::testing::task_record(record_id(i), "task", kNow);
            for (int a = 0; a < attempts; ++a) {
                // Attempt ids start again at 1000 for every record, so they are unique within a
                // record but not across the list.
                Attempt attempt = torvi::testing::provided_attempt(record_id(1000 + a), "d");
                attempt.provided = provided;
                record.attempts.push_back(attempt);
            }
            list.push_back(record);
        }
        return list;
    };
    struct Case {
        const char* name;
        std::vector<Record> records;
        bool opens;
    };
    // The cases sit on both sides of each limit: 64 records, 128 attempts in one record, and 512
    // pending receipts over all records. Four records of 128 provided attempts make 4 × 128 = 512,
    // which is still allowed.
    std::vector<Case> cases = {
        {"64 records", records(64, 0, false), true},
        {"65 records", records(65, 0, false), false},
        {"128 attempts", records(1, 128, false), true},
        {"129 attempts", records(1, 129, false), false},
        {"512 pending receipts", records(4, 128, true), true},
    };
    // The same four records get a fifth with one provided attempt, so the total is 512 + 1 = 513.
    // The helper numbers records from 0, so the fifth is given id 99 to keep it from clashing with
    // the first.
    cases.push_back({"513 pending receipts", records(4, 128, true), false});
    cases.back().records.push_back(records(1, 1, true)[0]);
    cases.back().records.back().view.id = record_id(99);
    // Final records owe nothing, so their receipts do not count.
    cases.push_back({"final records beyond 512 receipts", cases.back().records, true});
    // Revoking the fifth record takes its one receipt out of the sum: 513 - 1 = 512, back at the
    // limit, so the opening succeeds.
    cases.back().records.back().view.state = "revoked";

    seed({});
    for (const auto& c : cases) {
        {
            StoreFile file(store_path());
            file.execute("DELETE FROM connections");
            for (const auto& record : c.records) file.insert(record);
        }
        auto engine = open();
        EXPECT_EQ(engine.has_value(), c.opens) << c.name;
        if (!engine) {
            // A full store has its own sentence, distinct from the storage failure that unreadable
            // rows give.
            EXPECT_EQ(engine.error().sentence(), sentences::capacity) << c.name;
        }
    }
}

// Three records take three paths through an opening: one still waiting, one past its time, one
// already revoked. All three get a credential file for the new socket, and only the overdue one
// gets a new state.
TEST_F(EngineTest, ReopeningRewritesEveryCredentialAndStoresRecomputedStates) {
    Record fresh = torvi::testing::task_record(record_id(1), "task", kNow - 10);
    // A connection lasts 600 seconds here, so this one is a single second overdue, while the
    // record above still has 590 seconds left.
    Record old = torvi::testing::task_record(record_id(2), "task", kNow - 601);
    Record revoked = torvi::testing::task_record(record_id(3), "task", kNow);
    revoked.view.state = "revoked";
    revoked.view.error = "Disconnected on this device.";
    // A capability of its own shows that each credential file carries its record's value and not a
    // shared one.
    revoked.capability = std::string(64, 'f');
    seed({fresh, old, revoked});

    fs::path first_socket;
    {
        auto first = open();
        ASSERT_TRUE(first) << first.error();
        first_socket = first->socket_path();
    }
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    // Each opening makes a new socket directory, so credential files left by the first opening
    // point at a socket that is gone. This is why an opening has to rewrite them.
    EXPECT_NE(engine->socket_path(), first_socket);

    for (const auto& record : {fresh, old, revoked}) {
        const fs::path path = Engine::credential_path(directory_, record.view.id);
        EXPECT_EQ(path, directory_ / (record.view.id + ".json"));
        EXPECT_EQ(mode_of(path), 0600);
        // Comparing the whole text checks both members at once: the record's unchanged capability
        // and the socket of the engine that is open now.
        EXPECT_EQ(read_file(path), torvi::json::to_text(BridgeCredential{
                                       record.capability, engine->socket_path().string()}));
    }
    const auto stored = StoreFile(store_path()).records();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].view.state, "awaiting_session");
    EXPECT_EQ(stored[1].view.state, "expired");
    EXPECT_EQ(stored[1].view.error, std::string(sentences::expired));
    EXPECT_EQ(stored[2].view.error, std::string("Disconnected on this device."));
    // Only the recomputed members changed.
    Record expected_old = old;
    expected_old.view.state = "expired";
    expected_old.view.error = std::string(sentences::expired);
    expected_old.image_drafts_discarded = true;
    // The drafts flag changes as well because an expired connection has ended, and with no binding
    // there is nothing to ask the client to delete. Comparing whole records catches a change to
    // any other member.
    EXPECT_EQ(stored[1], expected_old);

    std::vector<std::string> states;
    for (const auto& view : engine->subscribe().value()) states.push_back(view.state);
    EXPECT_EQ(states, (std::vector<std::string>{"awaiting_session", "expired", "revoked"}));
}

// The second opening has to rewrite an existing credential file and meets one with too wide a
// mode. It must fail rather than replace the file or tighten its mode.
TEST_F(EngineTest, ACredentialTargetThatIsNotPrivateFailsTheOpening) {
    const Record record = torvi::testing::task_record(record_id(1), "task", kNow);
    seed({record});
    ASSERT_TRUE(open()) << "this opening writes the credential file";
    const fs::path target = Engine::credential_path(directory_, record.view.id);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    auto engine = open();
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().sentence(), sentences::storage);
    EXPECT_EQ(mode_of(target), 0644) << "the target was left alone";
}

TEST_F(EngineTest, AFailedSaveLeavesTheTableAsItWas) {
    // One second overdue, so the opening has a new state to save and reaches the write that the
    // trigger refuses.
    Record old = torvi::testing::task_record(record_id(1), "task", kNow - 601);
    seed({old});
    // The trigger lets deletions through and aborts insertions. If the save cleared the table
    // outside the transaction that refills it, the row would be gone afterwards.
    StoreFile(store_path())
        .execute(
            "CREATE TRIGGER refuse BEFORE INSERT ON connections BEGIN SELECT "
            "RAISE(ABORT,'refused'); END");
    auto engine = open();
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().sentence(), sentences::storage);
    const auto stored = StoreFile(store_path()).records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], old);
}

// update_record has to check capacity and write the row before the list in memory changes. The
// test makes it fail at the capacity limit, on an unknown id and in the database, and looks at
// memory after the first and last of these.
TEST_F(EngineTest, TheSingleRecordWriterChangesMemoryOnlyAfterTheRow) {
    // 256 + 254 + 1 receipts: one short of the limit.
    std::vector<Record> records;
    for (int i = 0; i < 3; ++i)
        records.push_back(torvi::testing::task_record(record_id(i), "t", kNow));
    // An attempt that is both provided and acknowledged counts as two pending receipts. Record 0
    // has 128 of them, making 256, and record 1 has 127, making 254.
    for (int r = 0; r < 2; ++r) {
        for (int a = 0; a < 128 - r; ++a) {
            records[r].attempts.push_back(
                torvi::testing::provided_attempt(record_id(100 + a), "d"));
            records[r].attempts.back().acknowledged = true;
        }
    }
    // Provided but not acknowledged, so it counts once and brings the total to 511.
    records[2].attempts.push_back(torvi::testing::provided_attempt(record_id(300), "d"));
    seed(records);
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    auto& inner = engine->inner();
    const auto add_provided = [](Record& record) {
        record.attempts.push_back(torvi::testing::provided_attempt("new", "d"));
        return ConnectorResult<void>{};
    };
    {
        auto store = inner.store.lock();
        ASSERT_EQ(pending_total(store->records), 511u);
        // Takes the total from 511 to 512, which is the limit itself and still allowed.
        auto changed = update_record(*store, record_id(2), add_provided);
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(store->records[2].attempts.size(), 2u);
        // The same change would now make 513. The attempt count below stays at 2, so the refused
        // change did not reach the list.
        auto refused = update_record(*store, record_id(2), add_provided);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().sentence(), sentences::capacity);
        EXPECT_EQ(store->records[2].attempts.size(), 2u);
        auto missing = update_record(*store, "no-such-id", add_provided);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().sentence(), sentences::not_authorized);
    }
    // This writer updates an existing row, so the trigger stands on UPDATE, unlike the INSERT
    // trigger used for the save at opening.
    StoreFile(store_path())
        .execute(
            "CREATE TRIGGER refuse BEFORE UPDATE ON connections BEGIN SELECT "
            "RAISE(ABORT,'refused'); END");
    {
        auto store = inner.store.lock();
        // The callback succeeds and adds no receipt, so with the total already at 512 the row
        // write is the only step left to fail.
        auto failed = update_record(*store, record_id(0), [](Record& record) {
            record.replaces = "someone";
            return ConnectorResult<void>{};
        });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().sentence(), sentences::storage);
        EXPECT_FALSE(store->records[0].replaces);
    }
    const auto stored = StoreFile(store_path()).records();
    EXPECT_EQ(stored[2].attempts.size(), 2u);
    EXPECT_FALSE(stored[0].replaces);
}

// Reading the view computes states on copies from the current time and the client's view.
// Publishing sends those computed states to subscribers.
TEST_F(EngineTest, TheViewRecomputesCopiesAtTheEnginesClock) {
    seed({torvi::testing::task_record(record_id(1), "task", kNow)});
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(engine->view().at(0).state, "awaiting_session");

    // Exactly 600 seconds after the record was made, the boundary itself counts as expired.
    clock_->set(at(kNow + 600));
    EXPECT_EQ(engine->view().at(0).state, "expired");
    client_->set_view(ViewBuilder().connection("unauthorized").build());
    // The clock goes back inside the 600 seconds, so expiry no longer applies and "revoked" can
    // come only from the unauthorized connection.
    clock_->set(at(kNow + 10));
    EXPECT_EQ(engine->view().at(0).state, "revoked");
    // Neither the list in memory nor the row took the computed state.
    EXPECT_EQ(engine->inner().store.lock()->records.at(0).view.state, "awaiting_session");
    EXPECT_EQ(StoreFile(store_path()).records().at(0).view.state, "awaiting_session");
    EXPECT_TRUE(engine->publish());
    EXPECT_EQ(engine->subscribe().value().at(0).state, "revoked");
}

// Two receivers follow one list. Each keeps its own mark of what it has seen, and a publish that
// finds the list unchanged must disturb neither.
TEST_F(EngineTest, PublishWakesReceiversOnlyForAChangedList) {
    Record record = torvi::testing::task_record(record_id(1), "task", kNow);
    seed({record});
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    auto first = engine->subscribe();
    auto second = engine->subscribe();
    EXPECT_FALSE(engine->publish());
    EXPECT_FALSE(first.has_changed());

    using Change = std::function<void(Record&)>;
    // The changes build on each other in the same record. Neither touches the state, so the
    // comparison has to cover the receipt count and the error as well.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"a pending receipt",
         [](Record& r) { r.attempts.push_back(torvi::testing::provided_attempt("a", "d")); }},
        {"an error", [](Record& r) { r.view.error = "Local connector capacity reached."; }},
    };
    for (const auto& [name, change] : changes) {
        {
            // Updating the record changes memory and row without waking anyone. The block gives up
            // the store lock before publish() runs.
            auto store = engine->inner().store.lock();
            ASSERT_TRUE(update_record(*store, record_id(1), [&](Record& r) {
                change(r);
                return ConnectorResult<void>{};
            }));
        }
        EXPECT_TRUE(engine->publish()) << name;
        for (auto* receiver : {&first, &second}) {
            EXPECT_TRUE(receiver->has_changed()) << name;
            // Taking the value marks it as seen. Without this, has_changed() would stay true and
            // the quiet second publish could not be told from a loud one.
            receiver->take();
        }
        EXPECT_FALSE(engine->publish()) << name;
        EXPECT_FALSE(first.has_changed() || second.has_changed()) << name;
    }
    EXPECT_EQ(first.value().at(0).pending_receipts, 1u);
}

// Four records cover the outcomes: an ended task with a binding needs a client call, an ended
// group and an ended task without a binding are just marked, and a live connection is left alone.
TEST_F(EngineTest, EndedConnectionsLoseTheirStagedImagesOnce) {
    Record bound = torvi::testing::task_record(record_id(1), "task-1", kNow);
    bound.binding_id = "binding-1";
    bound.view.binding_generation = 4;
    bound.view.state = "revoked";
    Record group = torvi::testing::group_record(record_id(2), "group-1", kNow);
    group.binding_id = "binding-2";
    group.view.binding_generation = 2;
    group.view.state = "stale";
    Record unbound = torvi::testing::task_record(record_id(3), "task-3", kNow);
    unbound.view.state = "error";
    Record live = torvi::testing::task_record(record_id(4), "task-4", kNow);
    seed({bound, group, unbound, live});

    using Call = torvi::testing::FakeWorkspaceClient::Call;
    // A failed deletion fails the opening and leaves the record to try again.
    client_->script(
        "discard_agent_image_drafts",
        std::unexpected(torvi_client::ClientError("Local cache could not be read or saved.")));
    // The scripted failure is used up by this opening, so the next one gets a working client.
    auto failed = open();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sentence(), sentences::storage);
    EXPECT_FALSE(StoreFile(store_path()).records()[0].image_drafts_discarded);

    auto engine = open();
    ASSERT_TRUE(engine) << engine.error();
    const std::vector<Call> deletion = {
        {"discard_agent_image_drafts", {"task-1", "binding-1", "4"}}};
    std::vector<Call> expected = deletion;
    // Two identical calls are expected: the one that failed and the one that succeeded on the
    // second opening.
    expected.insert(expected.end(), deletion.begin(), deletion.end());
    EXPECT_EQ(client_->calls(), expected);
    const auto stored = StoreFile(store_path()).records();
    std::vector<bool> marked;
    for (const auto& record : stored) marked.push_back(record.image_drafts_discarded);
    EXPECT_EQ(marked, (std::vector<bool>{true, true, true, false}));

    // Both a direct cleanup and a further opening find the mark in place, so neither adds a call.
    ASSERT_TRUE(engine->cleanup_terminal_image_drafts());
    ASSERT_TRUE(open());
    EXPECT_EQ(client_->calls(), expected) << "each connection's drafts go once";
}

// Opening has made the socket directory and written the credentials by the time it cleans up
// drafts. When that later step fails, no engine is returned to own the directory, so the opening
// itself must take it away.
TEST_F(EngineTest, TheSocketDirectoryGoesWhenALaterStepFails) {
    Record bound = torvi::testing::task_record(record_id(1), "task-1", kNow);
    bound.binding_id = "binding-1";
    bound.view.binding_generation = 1;
    bound.view.state = "revoked";
    seed({bound});
    const fs::path credential = Engine::credential_path(directory_, bound.view.id);

    // Holding the call stops the opening halfway, which gives the test time to look at the
    // directory before the failure is delivered.
    client_->hold("discard_agent_image_drafts");
    client_->script(
        "discard_agent_image_drafts",
        std::unexpected(torvi_client::ClientError("Local cache could not be read or saved.")));
    std::optional<ConnectorResult<Engine>> outcome;
    std::thread opening([&] { outcome = open(); });
    EXPECT_TRUE(client_->wait_until_held("discard_agent_image_drafts"));
    // The caller gets no engine from a failed opening, so the credential file is the one place to
    // learn the socket's path.
    auto written = torvi::json::read_text<BridgeCredential>(read_file(credential));
    const fs::path socket_directory =
        written ? fs::path(written->socket_path).parent_path() : fs::path();
    const bool existed_while_opening = fs::is_directory(socket_directory);
    client_->release("discard_agent_image_drafts");
    // The thread is joined before any ASSERT can leave the test, because destroying a joinable
    // thread ends the process. The join also makes it valid to read `outcome`.
    opening.join();
    ASSERT_TRUE(written);
    EXPECT_EQ(socket_directory.parent_path(), "/tmp");
    EXPECT_TRUE(existed_while_opening);
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_FALSE(fs::exists(socket_directory));
}

TEST(ConnectorText, TruncateCutsOnACharacterBoundary) {
    const std::string four_byte = "\xF0\x9F\x98\x80";
    struct Case {
        std::string text;
        std::string expected;
    };
    // The limit is 2800 bytes of text, and the 12-byte marker comes on top. With 2799 letters and
    // a four-byte character the cut would fall inside the character, so it is dropped whole and
    // 2799 remain. With 2796 letters the character ends exactly at 2800 and stays.
    const std::vector<Case> cases = {
        {std::string(2800, 'a'), std::string(2800, 'a')},
        {std::string(2801, 'a'), std::string(2800, 'a') + " [truncated]"},
        {std::string(2799, 'a') + four_byte, std::string(2799, 'a') + " [truncated]"},
        {std::string(2796, 'a') + four_byte + "b",
         std::string(2796, 'a') + four_byte + " [truncated]"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_utf8(c.text), c.expected) << c.text.size();
}

TEST(ConnectorText, NowReadsWholeSecondsAndZeroBeforeTheEpoch) {
    torvi::time::ManualClock clock;
    // The result is unsigned, so -5 cast directly would become a huge time far in the future; it
    // is held at zero instead.
    clock.set({std::chrono::sys_seconds(std::chrono::seconds(-5)), 0});
    EXPECT_EQ(now(clock), 0u);
    // The fraction is just under a full second and is dropped, not rounded up to 43.
    clock.set({std::chrono::sys_seconds(std::chrono::seconds(42)), 999'999'999});
    EXPECT_EQ(now(clock), 42u);
}

// Users and agents see these sentences as they stand, and tests elsewhere compare against the
// constants. Spelling them out here is what makes a changed wording fail.
TEST(ConnectorSentences, AreTheFixedTexts) {
    EXPECT_EQ(sentences::storage, "Private connector storage could not be read or saved.");
    EXPECT_EQ(sentences::other_profile, "This connector cache belongs to a different profile.");
    EXPECT_EQ(sentences::capacity,
              "Local connector capacity reached. Resolve pending receipts or disconnect unused "
              "connections.");
    EXPECT_EQ(sentences::not_authorized, "This connection or delivery is no longer authorized.");
    EXPECT_EQ(sentences::access_revoked, "Workspace access is no longer authorized.");
    EXPECT_EQ(sentences::expired, "Connection expired. Prepare a new connection.");
    EXPECT_EQ(sentences::stale,
              "The assignment or feedback version is stale. Prepare a new connection.");
    // A streamed error prints its bare sentence with nothing around it.
    std::ostringstream shown;
    shown << ConnectorError(sentences::storage);
    EXPECT_EQ(shown.str(), sentences::storage);
}

}  // namespace
}  // namespace torvi_connectors::testing::engine_open_test
