// The shell through the real window: commands from the test page, the event it receives,
// further launches against the running window, and the ends of the process on signals. Runs
// inside the test session's virtual display and D-Bus session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "torvi/platform/web_commands.h"
#include "torvi/testing/shell_session.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/testing/torvi_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::ShellSession;
using torvi::testing::TorviProcess;

const std::string kRunningOwner = "Torvi local control already has a running owner.";

class ShellWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
        auto opened = ShellSession::open(TORVI_EXECUTABLE);
        ASSERT_TRUE(opened) << opened.error();
        session = std::move(*opened);
    }

    std::unique_ptr<ShellSession> session;
};

json value(const json& v) {
    return json{{"value", v}};
}
json error(const std::string& sentence) {
    return json{{"error", sentence}};
}

TEST_F(ShellWindow, StateCommandsAnswerTheDefaultViewAndPublishIt) {
    const json state = session->invoke("get_state", {{"ignored", true}, {"profile", 7}});
    ASSERT_TRUE(state.contains("value")) << state.dump();
    const json& view = state["value"];
    EXPECT_EQ(view.size(), 27u);
    EXPECT_EQ(view["connection"], "disconnected");
    EXPECT_TRUE(view["error"].is_null());

    EXPECT_EQ(session->invoke("frontend_ready", json::object()), value(nullptr));
    const json published = session->wait_for("torvi://state", 1);
    ASSERT_EQ(published.size(), 1u) << published.dump();
    EXPECT_EQ(published[0], view);

    EXPECT_EQ(session->invoke("get_State", json::object()), error("Command get_State not found"));
    EXPECT_EQ(session->invoke("", json::object()), error("Command  not found"));
}

TEST_F(ShellWindow, ArgumentsAtTheLayersBoundsReachTheShellAndBeyondThemDoNot) {
    // {"p":"…"} spends 8 bytes around the text.
    const std::size_t bound = torvi::platform::max_command_arguments_bytes;
    const auto sized = [](std::size_t total) {
        return "{ p: 'x'.repeat(" + std::to_string(total - 8) + ") }";
    };
    EXPECT_TRUE(session->invoke_js("get_state", sized(bound)).contains("value"));
    EXPECT_EQ(session->invoke_js("get_state", sized(bound + 1)),
              error("The command's arguments are too large."));

    // The arguments object counts as the first level.
    const auto nested = [](std::size_t depth) {
        return "(() => { let v = 0; for (let i = 1; i < " + std::to_string(depth) +
               "; i++) v = [v]; return { p: v }; })()";
    };
    const std::size_t deepest = torvi::platform::max_command_arguments_depth;
    EXPECT_TRUE(session->invoke_js("get_state", nested(deepest)).contains("value"));
    EXPECT_EQ(session->invoke_js("get_state", nested(deepest + 1)),
              error("The command's arguments are nested too deeply."));
}

TEST_F(ShellWindow, ASecondLaunchHandsOverAndAnotherApplicationMeetsTheBoundEndpoint) {
    const auto plain = session->launch({});
    EXPECT_EQ(plain.status, 0) << plain.standard_error;
    EXPECT_TRUE(session->invoke("get_state", json::object()).contains("value"));

    const auto other = session->launch({}, session->application_id() + "x");
    EXPECT_EQ(other.status, 101);
    EXPECT_NE(other.standard_error.find(kRunningOwner), std::string::npos) << other.standard_error;
    EXPECT_TRUE(session->invoke("get_state", json::object()).contains("value"));
    EXPECT_TRUE(std::filesystem::exists(session->endpoint()));
}

// A `torvi` of its own (not driven), to see how it ends.
class ShellProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "test application ids exist only in test builds";
    }

    std::optional<TorviProcess> start(const std::filesystem::path& home_path, const char* id) {
        return TorviProcess::start(
            TORVI_EXECUTABLE, {},
            {{"HOME", home_path.string()},
             {"TORVI_TEST_APPLICATION_ID",
              std::string("dev.torvi.test.") + id + std::to_string(getpid())}},
            home.path() / "stderr");
    }

    static std::filesystem::path endpoint(const std::filesystem::path& home_path) {
        return home_path / ".local/share/dev.torvi.desktop/control/endpoint.json";
    }

    // Waits (at most 60 seconds) for the endpoint file, written once the setup step bound it.
    static bool started(const std::filesystem::path& home_path, TorviProcess& process) {
        for (int i = 0; i < 3000; ++i) {
            if (std::filesystem::exists(endpoint(home_path))) return true;
            if (process.wait(0ms)) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    torvi::testing::TempDirectory home;
};

TEST_F(ShellProcess, TerminationShutsDownInOrderAndEndsWithZero) {
    struct Case {
        const char* name;
        int signals;
        bool linked_home;
    };
    const Case cases[] = {
        {"one signal", 1, false},
        {"two signals at once", 2, false},
        {"a home reached through a symbolic link", 1, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto real = home.path() / ("home" + std::to_string(++round));
        std::filesystem::create_directories(real);
        std::filesystem::path home_path = real;
        if (c.linked_home) {
            home_path = home.path() / ("link" + std::to_string(round));
            std::filesystem::create_directory_symlink(real, home_path);
        }
        auto process = start(home_path, ("term" + std::to_string(round) + "p").c_str());
        ASSERT_TRUE(process);
        ASSERT_TRUE(started(home_path, *process)) << process->standard_error();
        for (int i = 0; i < c.signals; ++i) process->signal(SIGTERM);
        EXPECT_EQ(process->wait(20s), 0) << process->standard_error();
        EXPECT_FALSE(std::filesystem::exists(endpoint(real)));
    }
}

}  // namespace
