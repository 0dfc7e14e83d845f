// The journeys' harness when a process under a journey ends: a driver killed mid-journey is
// reported as the driver's end, with the end of its log, and the journey runs once more with a
// fresh driver and window, which then passes; a driver killed on that run too fails the
// journey; a window killed mid-journey fails it at once. Each case runs the journey below in a
// process of its own, as CTest runs a journey.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interface_fixture.h"
#include "torvi/platform/socket_directory.h"
#include "torvi/testing/children.h"
#include "torvi/testing/journey_rerun.h"
#include "torvi/testing/temp_directory.h"

namespace journey_rerun_test {
namespace {

using interface_fixture::InterfaceFixture;

// What the journey kills ("driver" or "window"), whether on its second run too, and the file
// that counts its runs.
constexpr const char* kKill = "TORVI_TEST_JOURNEY_KILL";
constexpr const char* kEveryRun = "TORVI_TEST_JOURNEY_KILL_EVERY_RUN";
constexpr const char* kRuns = "TORVI_TEST_JOURNEY_RUNS";

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class JourneyRerun : public InterfaceFixture {
  protected:
    // The journey of each case: the window opens, the process named is killed, and the page is
    // asked for again.
    void journey_under_test() {
        ASSERT_NO_FATAL_FAILURE(open_window());
        std::ofstream(std::getenv(kRuns), std::ios::app) << "run\n";
        const std::string kill = std::getenv(kKill);
        if (!torvi::testing::in_journey_rerun() || *std::getenv(kEveryRun) != '\0') {
            const pid_t pid =
                kill == "driver" ? journey->driver().driver_pid() : journey->session().window_pid();
            ASSERT_GT(pid, 0);
            ::kill(pid, SIGKILL);
        }
        expect_page("document.querySelector('#root .app-frame') !== null");
    }
};

TEST_F(JourneyRerun, ADriverThatEndsRunsTheJourneyOnceMoreAndAWindowThatEndsFailsIt) {
    if (torvi::testing::in_rerun_test()) return journey_under_test();
    struct Case {
        const char* name;
        const char* kill;
        bool every_run;
        bool passes;
        std::size_t runs;
        std::vector<std::string> said;
        std::vector<std::string> not_said;
    };
    const std::vector<Case> cases = {
        {"the driver killed once", "driver", false, true, 2,
         {"the driver ended under the journey while its window ran: WebKitWebDriver was killed by "
          "signal 9",
          "the driver's log ends:", "the journey runs once more with a fresh driver and window"},
         {"had already run again"}},
        {"the driver killed on both runs", "driver", true, false, 2,
         {"the journey runs once more with a fresh driver and window",
          "the journey had already run again after a driver's end: it fails"},
         {}},
        {"the window killed", "window", false, false, 1,
         {"the last commands to the driver:"},
         {"the driver ended under the journey", "runs once more"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        torvi::testing::TempDirectory scratch;
        const auto runs = scratch.path() / "runs";
        const auto output = scratch.path() / "output";
        const int status = torvi::testing::rerun_test(
            {{kKill, c.kill}, {kEveryRun, c.every_run ? "1" : ""}, {kRuns, runs.string()}}, output);
        const std::string said = file_text(output);
        EXPECT_EQ(status == 0, c.passes) << "status " << status << "\n" << said;
        const std::string counted = file_text(runs);
        EXPECT_EQ(static_cast<std::size_t>(std::count(counted.begin(), counted.end(), '\n')), c.runs)
            << said;
        for (const auto& phrase : c.said) EXPECT_NE(said.find(phrase), std::string::npos) << phrase << "\n" << said;
        for (const auto& phrase : c.not_said) EXPECT_EQ(said.find(phrase), std::string::npos) << phrase << "\n" << said;
    }
    // The killed window's control socket folder, which a later window would have reclaimed.
    (void)torvi::platform::reclaim_socket_directories("/tmp", "torvi-control-");
}

}  // namespace
}  // namespace journey_rerun_test
