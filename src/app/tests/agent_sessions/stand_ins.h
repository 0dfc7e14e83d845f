#pragma once
// Stand-in `claude` and `codex` programs for discovery tests: shell scripts written into a
// temporary home and search-path folder, driven by files the test writes into a control folder
// and recording what they were given there. The children get the temporary HOME and PATH,
// never the real home. One test thread.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "torvi/agent_sessions/discovery.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/agent_stand_ins.h"
#include "torvi/testing/children.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::agent_sessions::testing {

namespace fs = std::filesystem;
using torvi::testing::read_file;
using torvi::testing::claude_script;
using torvi::testing::codex_script;
using torvi::testing::write_file;
using torvi::testing::write_program;

// Reaps the stand-ins' own children that the group's kill ended (this process adopts them),
// waiting up to 2 seconds for them to end; then true when no child is left at all.
inline bool nothing_left_running() {
    for (int tries = 0; tries < 200; ++tries) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (torvi::testing::no_children_left()) return true;
        ::usleep(10'000);
    }
    return false;
}

class StandIns {
  public:
    StandIns()
        : home(scratch.path() / "home"),
          search(scratch.path() / "path"),
          control(scratch.path() / "control"),
          linuxbrew(scratch.path() / "linuxbrew" / "codex"),
          usr_local(scratch.path() / "usr-local" / "codex"),
          workspace(scratch.path() / "w") {
        fs::create_directories(home);
        fs::create_directories(search);
        fs::create_directories(control);
        fs::create_directories(workspace);
        torvi::testing::adopt_orphans();
    }

    Host host() const {
        return Host{
            .environment = {"HOME=" + home.string(), "PATH=" + search.string() + ":/usr/bin:/bin"},
            .codex_places = {linuxbrew.string(), usr_local.string()}};
    }

    fs::path home_claude() const { return home / ".local/bin/claude"; }
    fs::path home_codex() const { return home / ".local/bin/codex"; }
    void claude_at(const fs::path& path, const std::string& tag = "home") const {
        write_program(path, claude_script(control, tag));
    }
    void codex_at(const fs::path& path, const std::string& tag = "home") const {
        write_program(path, codex_script(control, tag));
    }
    std::string recorded(const std::string& name) const { return read_file(control / name); }

    // Runs one discovery to its end on a runtime of its own.
    Discovery run(const torvi_bridge::agent::Sessions& request) const {
        platform::Runtime runtime;
        return runtime.block_on(discover(request, host()));
    }

    torvi::testing::TempDirectory scratch;
    fs::path home;
    fs::path search;
    fs::path control;
    fs::path linuxbrew;  // stands for the package manager's bin
    fs::path usr_local;
    fs::path workspace;
};

// A test over the stand-ins: after it, every child is gone and reaped and no descriptor is
// left open.
class StandInTest : public ::testing::Test, public StandIns {
  protected:
    void SetUp() override { descriptors_ = torvi::testing::open_descriptor_count(); }
    void TearDown() override {
        EXPECT_TRUE(nothing_left_running());
        EXPECT_EQ(torvi::testing::open_descriptor_count(), descriptors_);
    }

  private:
    int descriptors_ = 0;
};

}  // namespace torvi::agent_sessions::testing
