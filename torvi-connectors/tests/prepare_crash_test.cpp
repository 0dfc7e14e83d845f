// A preparation or a disconnection killed by SIGKILL at any of its write
// system calls leaves the old list or the new one whole: the store opens
// again, every stored record gets its credential file back, and a credential
// file left without its record holds no stored capability.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "torvi/platform/child_process.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/system_call_kill.h"
#include "torvi_client/client_view.h"
#include "torvi_connectors/credential.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/text.h"

namespace torvi_connectors::testing::prepare_crash_test {
namespace {

namespace rows = torvi::testing::rows;

// Seeds a store with one live and one revoked record, keeps a copy of it, and starts the probe on
// a fresh copy of that store for each N. run() resets the store directory and starts the probe,
// expect_whole() reopens the store in the test process and returns its records, and the test
// compares them with how the run ended. The sweep over one system call stops at the first N the
// probe survives. The store directory is the state these steps share, so expect_whole() must
// follow run() before the next run() erases the result. A further test without kills checks the
// probe's normal output.
constexpr const char* kTask = "7d2c9f10-4b3a-4e5f-8a6b-1c2d3e4f5a01";
constexpr const char* kLive = "00000000-0000-4000-8000-000000000001";
constexpr const char* kEnded = "00000000-0000-4000-8000-000000000002";

class PrepareCrashTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        repository_ = git_.repository("main");
        client_->set_view(torvi::testing::ViewBuilder().task(rows::task(kTask, torvi::testing::kUserId)).build());

        // The probe runs by the real clock; the reopening here by the fixture's.
        const std::uint64_t real_now = torvi_connectors::now();
        Record live = torvi::testing::task_record(kLive, kTask, real_now - 10, repository_.string());
        Record ended = torvi::testing::task_record(kEnded, "other", real_now - 10,
                                                   repository_.string());
        // A revoked record stays in the list and keeps a credential file, so the sweeps also cover
        // a record that is no longer live.
        ended.view.state = "revoked";
        seed({live, ended});
        ASSERT_TRUE(open()) << "the seeded store opens";
        pristine_ = root_ / "pristine";
        // Copied only after open() has succeeded, so each run starts from a store known to open,
        // including whatever that opening wrote.
        fs::copy(directory_, pristine_, fs::copy_options::recursive);
        view_file_ = root_ / "view.json";
        // The probe is another process and can't see the fixture's client, so it gets the same
        // view as a file. The temporary stream closes at the end of the statement, which flushes
        // the text before any probe reads it.
        std::ofstream(view_file_) << torvi_client::view_text(*client_->view());
        input_file_ = root_ / "input.json";
        // The JSON is joined by hand with no escaping, so the repository path must not contain
        // quotes or backslashes.
        std::ofstream(input_file_)
            << R"({"task_id":")" << kTask << R"(","group_id":null,"provider":"codex","worktrees":[{"worktree_id":")"
            << torvi::testing::kWorktreeId << R"(","path":")" << repository_.string()
            << R"("}],"session_folder":null,"resume_id":null,"replace_connection_id":null})";
    }

    // Runs the probe over a fresh copy of the pristine store, killed at the
    // nth call; removes the socket directory a killed probe left.
    torvi::testing::KilledRun run(const std::vector<std::string>& arguments, bool with_input,
                                  const std::string& call, int nth) {
        std::error_code ignored;
        // Errors are ignored here, but a file left behind would still surface: the copy below has
        // no overwrite option and throws when a target file exists.
        fs::remove_all(directory_, ignored);
        fs::copy(pristine_, directory_, fs::copy_options::recursive);
        auto result = torvi::testing::run_killed_at_call(
            {TORVI_CONNECTORS_PROBE, arguments, {}, {}}, call, nth, root_,
            with_input ? input_file_ : fs::path());
        torvi::testing::remove_temporary_directories(result, "torvi-");
        return result;
    }

    // The store opens with the pristine ids, perhaps followed by one new one;
    // every record has its own credential file; any other credential file
    // holds a capability of no record. Returns the stored records.
    std::vector<Record> expect_whole(const std::string& label) {
        SCOPED_TRACE(label);
        auto engine = open();
        EXPECT_TRUE(engine) << engine.error();
        // Without an engine there is no socket path to compare with. The empty list makes the
        // callers' checks on the record count fail too.
        if (!engine) return {};
        auto records = StoreFile(store_path()).records();
        EXPECT_TRUE(records.size() == 2 || records.size() == 3) << records.size();
        if (records.size() >= 2) {
            EXPECT_EQ(records[0].view.id, kLive);
            EXPECT_EQ(records[1].view.id, kEnded);
        }
        std::set<std::string> capabilities;
        for (const auto& record : records) {
            capabilities.insert(record.capability);
            // The expected text holds the socket path of the engine opened above, so a credential
            // file that still names another engine's socket fails. The engine must stay alive up
            // to here.
            EXPECT_EQ(read_file(Engine::credential_path(directory_, record.view.id)),
                      torvi::json::to_text(
                          BridgeCredential{record.capability, engine->socket_path().string()}));
        }
        for (const auto& entry : fs::directory_iterator(directory_)) {
            const std::string name = entry.path().filename().string();
            if (!name.ends_with(".json")) continue;
            // Drops the five characters of ".json", so a 41-character name gives a 36-character
            // id. The ends_with check above keeps the subtraction from wrapping below zero.
            const std::string id = name.substr(0, name.size() - 5);
            bool stored = false;
            for (const auto& record : records) stored = stored || record.view.id == id;
            if (stored) continue;
            // A file with no record is allowed, since a kill can fall between writing the
            // credential and storing the row, but it must parse: half-written text fails.
            auto credential = torvi::json::read_text<BridgeCredential>(read_file(entry.path()));
            EXPECT_TRUE(credential) << name << " is whole";
            if (credential) {
                EXPECT_FALSE(capabilities.contains(credential->capability)) << name;
            }
        }
        return records;
    }

    torvi::testing::GitFixture git_;
    fs::path repository_;
    fs::path pristine_;
    fs::path view_file_;
    fs::path input_file_;
};

TEST_F(PrepareCrashTest, TheProbePreparesAndDisconnects) {
    const auto probe = [&](const std::string& words) {
        torvi::platform::ChildLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The shell is needed for the "<" redirection in some of the commands. The words are not
        // quoted, so the paths must hold no spaces or shell characters.
        auto output = torvi::platform::run_child(
            {"/bin/sh", {"-c", std::string(TORVI_CONNECTORS_PROBE) + " " + words},
             torvi::platform::inherited_environment(), {}},
            limits);
        EXPECT_TRUE(output);
        return output ? output->standard_output : std::string();
    };
    const std::string dir_and_view = directory_.string() + " " + view_file_.string();
    const std::string prepared = probe("prepare " + dir_and_view + " < " + input_file_.string());
    const auto records = StoreFile(store_path()).records();
    ASSERT_EQ(records.size(), 3u) << prepared;
    // A new record goes after the two seeded ones, so the last is the one just prepared. The size
    // assertion above guards back().
    const ConnectionView& view = records.back().view;
    EXPECT_EQ(prepared, R"({"ok":true,"connection":)" + torvi::json::to_text(view) +
                            R"(,"credential":")" +
                            Engine::credential_path(directory_, view.id).string() + "\"}\n");
    EXPECT_EQ(probe("disconnect " + dir_and_view + " " + view.id), "{\"ok\":true}\n");
    // The suffix makes an id that no record has, so the probe must answer with the refusal instead
    // of a second success.
    EXPECT_EQ(probe("disconnect " + dir_and_view + " " + view.id + "-gone"),
              R"({"ok":false,"error":"This connection or delivery is no longer authorized."})"
              "\n");
    // Reopening the file truncates it, leaving a request that lacks the other fields. Only the
    // start of the answer is compared, so the error's wording may change.
    std::ofstream(input_file_) << R"({"task_id":"t"})";
    EXPECT_TRUE(probe("prepare " + dir_and_view + " < " + input_file_.string())
                    .starts_with(R"({"ok":false,"error":)"));
}

// Each name gets its own sweep with its own count. If a run makes three fsync calls, N = 1, 2 and
// 3 are killed and N = 4 completes, giving three kills.
const char* const kCalls[] = {"pwrite64", "fsync", "fdatasync", "rename", "unlink"};

TEST_F(PrepareCrashTest, APreparationKilledAtAnyWriteLeavesTheOldListOrTheNewOneWhole) {
    std::map<std::string, int> kills;
    for (const std::string call : kCalls) {
        for (int nth = 1;; ++nth) {
            ASSERT_LT(nth, 200) << call << " never let the preparation complete";
            const auto result =
                run({"prepare", directory_.string(), view_file_.string()}, true, call, nth);
            // A probe that failed by itself was neither completed nor killed, and its store would
            // say nothing about a crash.
            ASSERT_TRUE(result.completed || result.killed) << result.description;
            const auto records = expect_whole(result.description);
            if (result.completed) {
                // A killed run may leave two records or three, depending on whether the new row
                // was stored before the kill. A completed one must leave three.
                EXPECT_EQ(records.size(), 3u) << result.description;
                break;
            }
            ++kills[call];
        }
    }
    // The credential file and the new row are written in every preparation.
    EXPECT_GT(kills["pwrite64"], 0);
    // A call that was never hit reads as zero from the map and fails here. Otherwise a sweep that
    // killed nothing would complete at N = 1 and pass.
    EXPECT_GT(kills["fsync"], 0);
    EXPECT_GT(kills["rename"], 0);
}

TEST_F(PrepareCrashTest, ADisconnectionKilledAtAnyWriteLeavesTheConnectionAsItWasOrRevoked) {
    std::map<std::string, int> kills;
    for (const std::string call : kCalls) {
        for (int nth = 1;; ++nth) {
            ASSERT_LT(nth, 200) << call << " never let the disconnection complete";
            const auto result = run({"disconnect", directory_.string(), view_file_.string(), kLive},
                                    false, call, nth);
            ASSERT_TRUE(result.completed || result.killed) << result.description;
            const auto records = expect_whole(result.description);
            // Disconnecting changes a record's state and never the list's length. Stopping here
            // also protects records[0] when expect_whole() returned an empty list.
            ASSERT_EQ(records.size(), 2u) << result.description;
            const ConnectionView& view = records[0].view;
            // Accepted for killed runs too, since the kill may come after the new state was
            // stored. The state and its error must appear together, so one without the other
            // fails.
            if (view.state == "revoked") {
                EXPECT_EQ(view.error, sentences::disconnected) << result.description;
            } else {
                EXPECT_EQ(view.state, "awaiting_session") << result.description;
                // The old state is right only if the probe was cut short. A completed
                // disconnection must have revoked the record.
                EXPECT_FALSE(result.completed) << result.description;
            }
            if (result.completed) break;
            ++kills[call];
        }
    }
    EXPECT_GT(kills["pwrite64"], 0);
}

}  // namespace
}  // namespace torvi_connectors::testing::prepare_crash_test
