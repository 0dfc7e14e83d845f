// An opening killed by SIGKILL at any of its write system calls leaves a
// store that opens again with the same identity and records. Each run starts
// from the same populated store; strace kills the probe at the Nth call of
// one kind, for N = 1, 2, ... until the opening completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine_fixture.h"
#include "killed_probe.h"
#include "torvi_client/client_view.h"
#include "torvi_connectors/state_rules.h"
#include "torvi_connectors/text.h"

namespace torvi_connectors::testing::crash_test {
namespace {

class CrashTest : public EngineTest {
  protected:
    // Kills the probe at the `nth` call of `call` over a copy of the pristine
    // store, and removes the socket directory a killed probe left behind.
    torvi::testing::KilledRun open_killed_at(const std::string& call, int nth) {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        fs::copy(pristine_, directory_, fs::copy_options::recursive);
        return probe_killed_at(call, nth, {"open", directory_.string(), view_file_.string()}, root_,
                               R"({"ok":true,)");
    }

    void expect_store_whole(const std::string& call, int nth) {
        auto engine = open();
        ASSERT_TRUE(engine) << call << " " << nth << ": " << engine.error();
        StoreFile file(store_path());
        EXPECT_EQ(file.column("SELECT value FROM identity"), identity_) << call << " " << nth;
        std::vector<std::string> ids;
        for (const auto& view : engine->view()) ids.push_back(view.id);
        EXPECT_EQ(ids, ids_) << call << " " << nth;
    }

    fs::path pristine_;
    fs::path view_file_;
    std::vector<std::string> identity_;
    std::vector<std::string> ids_;
};

TEST_F(CrashTest, AnOpeningKilledAtAnyWriteLeavesTheStoreWhole) {
    const std::uint64_t real_now = torvi_connectors::now();
    std::vector<Record> records;
    for (int i = 0; i < 3; ++i) {
        // The oldest one expires at the opening, so the opening rewrites rows.
        auto record =
            torvi::testing::task_record("00000000-0000-4000-8000-00000000000" + std::to_string(i),
                                        "task", real_now - (i == 0 ? 601 : 10));
        record.attempts.push_back(torvi::testing::provided_attempt("attempt", "delivery"));
        records.push_back(record);
        ids_.push_back(record.view.id);
    }
    seed(records);
    identity_ = StoreFile(store_path()).column("SELECT value FROM identity");
    pristine_ = root_ / "pristine";
    fs::copy(directory_, pristine_, fs::copy_options::recursive);
    view_file_ = root_ / "view.json";
    std::ofstream(view_file_) << torvi_client::view_text(
        client_->view() ? *client_->view() : torvi_client::ClientView{});

    std::map<std::string, int> kills;
    for (const std::string call : {"pwrite64", "fsync", "fdatasync", "rename"}) {
        for (int nth = 1;; ++nth) {
            ASSERT_LT(nth, 200) << call << " never let the opening complete";
            const auto run = open_killed_at(call, nth);
            if (!run.completed && !run.killed) return;
            expect_store_whole(call, nth);
            if (run.completed) break;
            ++kills[call];
        }
    }
    // Saving the rows and replacing the credential files write in every
    // opening of a populated store, so these runs did kill it.
    EXPECT_GT(kills["pwrite64"], 0);
    EXPECT_GT(kills["fsync"], 0);
    EXPECT_GT(kills["rename"], 0);
}

}  // namespace
}  // namespace torvi_connectors::testing::crash_test
