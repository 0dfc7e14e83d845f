// A save of "launches.json" killed by SIGKILL at any of its write system calls
// leaves the old text or the new one whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "torvi/agent_connections/launches.h"
#include "torvi/testing/system_call_kill.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::agent_connections::launches_crash_test {
namespace {

namespace fs = std::filesystem;

// For each call name, nth rises from 1, so the save is killed at its first such call, then at its
// second, until a run completes. Each killed run must leave a file that equals one of the two
// texts and still loads.
TEST(LaunchesCrash, ASaveKilledAtAnyWriteLeavesTheOldOrTheNewTextWhole) {
    torvi::testing::TempDirectory scratch;
    const fs::path directory = scratch.path() / "profile";
    fs::create_directory(directory);
    const std::vector<PreparedLaunch> old_list{{"old", "codex", {"n"}, false, std::nullopt}};
    const std::vector<PreparedLaunch> new_list{{"old", "codex", {"n"}, false, std::nullopt},
                                               {"new", "claude", {}, true, "text"}};
    const std::string old_text = json::to_text(old_list);
    const std::string new_text = json::to_text(new_list);
    const fs::path input = scratch.path() / "input.json";
    torvi::testing::write_file(input, new_text);

    std::map<std::string, int> kills;
    for (const std::string call : {"write", "fsync", "rename"}) {
        for (int nth = 1;; ++nth) {
            // Stops the otherwise endless inner loop if no run ever completes.
            ASSERT_LT(nth, 50) << call << " never let the save complete";
            // Puts the old list back before each run. A kill after the rename can leave the new
            // text in place, and the next round would then start from new and prove nothing about
            // old.
            ASSERT_TRUE(save_launches(directory, old_list));
            const auto run = torvi::testing::run_killed_at_call(
                {TORVI_AGENTS_PROBE, {"save-launches", directory.string()}, {}, {}}, call, nth,
                scratch.path(), input);
            ASSERT_TRUE(run.completed || run.killed) << run.description;
            const std::string text = torvi::testing::read_file(directory / "launches.json");
            EXPECT_TRUE(text == old_text || text == new_text) << run.description << text;
            auto loaded = load_launches(directory);
            ASSERT_TRUE(loaded) << run.description;
            if (run.completed) {
                EXPECT_EQ(*loaded, new_list);
                // A completed run ends the rounds for this call, so kills counts the runs before
                // it.
                break;
            }
            ++kills[call];
        }
    }
    // If the save made no fsync, the first round would complete and the loop would pass without a
    // kill. These floors rule that out for fsync and rename.
    EXPECT_GT(kills["fsync"], 0);
    EXPECT_GT(kills["rename"], 0);
}

}  // namespace
}  // namespace torvi::agent_connections::launches_crash_test
