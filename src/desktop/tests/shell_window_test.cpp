// The shell through the real window: commands from the test page, the event it receives,
// further launches against the running window, and the ends of the process on signals.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_test {
namespace {

using namespace shell_window_fixture;

TEST_F(ShellWindow, StateCommandsAnswerTheDefaultViewAndPublishIt) {
    const json state = session->invoke("get_state", {{"ignored", true}, {"profile", 7}});
    ASSERT_TRUE(state.contains("value")) << state.dump();
    const json& view = state["value"];
    // Disconnected, the view is the default one: every member of its field table.
    EXPECT_EQ(view, json::parse(torvi::json::to_text(torvi_client::ClientView{})));
    EXPECT_EQ(view["connection"], "disconnected");
    EXPECT_TRUE(view["error"].is_null());

    EXPECT_EQ(session->invoke("frontend_ready", json::object()), value(nullptr));
    const json published = session->wait_for("torvi://state", 1);
    ASSERT_EQ(published.size(), 1u) << published.dump();
    EXPECT_EQ(published[0], view);

    EXPECT_EQ(session->invoke("get_State", json::object()), error("Command get_State not found"));
    EXPECT_EQ(session->invoke("", json::object()), error("Command  not found"));
}

// Every command of the table has its body: invoked from the page, none is unknown to the shell
// or answers that it is missing from this build. Empty arguments stop most at their reading; the
// folder picker is cancelled.
TEST(ShellWindowCommands, EveryCommandOfTheTableIsAnsweredByItsBody) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::TempDirectory scratch;
    const auto picker = scratch.path() / "picker";
    {
        std::ofstream script(picker);
        for (int i = 0; i < 4; ++i) script << "{\"cancelled\":true}\n";
    }
    torvi::testing::ShellSessionOptions options;
    options.picker_script = picker;
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const auto table = torvi::shell::command_table();
    for (const auto& row : table) {
        const std::string name(row.name);
        SCOPED_TRACE(name);
        const json reply = session.invoke(name, json::object());
        ASSERT_TRUE(reply.contains("value") || reply.contains("error")) << reply.dump();
        if (!reply.contains("error")) continue;
        const std::string failure = reply["error"].get<std::string>();
        EXPECT_NE(failure, "Command " + name + " not found");
        EXPECT_EQ(failure.find("not available in this build"), std::string::npos) << failure;
    }
}

// A failure's screenshot of a page that no longer changes: the driver takes it after a paint,
// which such a page had never made, so the request waited out its exchange and left none.
TEST_F(ShellWindow, AScreenshotOfTheStillPageIsTakenAndLeavesThePageAsItWas) {
    auto& driver = session->driver();
    const auto page = [&driver] {
        return driver.execute("return [document.documentElement.outerHTML, innerWidth, innerHeight];");
    };
    const auto before = page();
    ASSERT_TRUE(before) << before.error();
    torvi::testing::TempDirectory scratch;
    const auto file = scratch.path() / "still.png";
    ASSERT_TRUE(driver.save_screenshot(file));
    // The PNG signature, then the header's width and height.
    const std::string png = torvi::testing::read_file(file);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto number = [&png](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = at; i < at + 4; ++i)
            value = value << 8 | static_cast<unsigned char>(png[i]);
        return value;
    };
    EXPECT_EQ(number(16), (*before)[1].get<std::uint32_t>());
    EXPECT_EQ(number(20), (*before)[2].get<std::uint32_t>());
    const auto after = page();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *before);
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
    // Also where a user who started it from the application menu sees it.
    const json shown = json::parse(other.dialog, nullptr, false);
    ASSERT_TRUE(shown.contains("texts")) << other.dialog;
    EXPECT_EQ(shown["texts"][1], kRunningOwner);
    EXPECT_TRUE(session->invoke("get_state", json::object()).contains("value"));
    EXPECT_TRUE(std::filesystem::exists(session->endpoint()));
}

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
}  // namespace shell_window_test
