// The desktop test application as a process of its own, under the virtual display: single
// instance and links handed over, links wiped from the command line, exit requests held and
// released, a run without a session bus, and the window's size on screens smaller than it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "torvi/testing/temp_directory.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto deadline = 60s;

class TestApp {
public:
    TestApp(const std::string& id, const std::filesystem::path& data, std::vector<std::string> extra,
            std::map<std::string, std::string> environment = {}) {
        std::vector<std::string> words{TORVI_DESKTOP_TEST_APP, "--id=" + id, "--data=" + data.string()};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            if (!environment.contains(text.substr(0, text.find('=')))) variables.push_back(text);
        }
        // An empty value removes the variable.
        for (const auto& [name, value] : environment) {
            if (!value.empty()) variables.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = out[0];
    }

    ~TestApp() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) close(output_);
    }

    pid_t pid() const { return pid_; }

    // The next line of standard output, or none when the deadline passed or the output ended.
    std::optional<std::string> next_line() {
        const auto end = Clock::now() + deadline;
        for (;;) {
            if (const auto at = buffer_.find('\n'); at != std::string::npos) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{output_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(output_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits (within the deadline) for the process to end; its exit status, or none.
    std::optional<int> wait_exit() {
        const auto end = Clock::now() + deadline;
        while (!status_ && Clock::now() < end) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // The output closes when the process ends; wait on that rather than spin.
            pollfd entry{output_, POLLIN, 0};
            poll(&entry, 1, 100);
            char chunk[4096];
            if (entry.revents & POLLIN) {
                const ssize_t n = read(output_, chunk, sizeof chunk);
                if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return status_;
    }

    bool running() {
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

// A virtual display of its own, of one screen of the given size, for as long as it lives.
class OwnDisplay {
public:
    explicit OwnDisplay(const std::string& size) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        // The server writes its display number to fd 3 once it accepts clients.
        std::vector<std::string> words{"Xvfb", "-displayfd", "3", "-screen", "0", size + "x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        std::string number;
        const auto end = Clock::now() + deadline;
        while (pid_ > 0 && number.find('\n') == std::string::npos && Clock::now() < end) {
            pollfd entry{ready[0], POLLIN, 0};
            if (poll(&entry, 1, 1000) <= 0) continue;
            char chunk[32];
            const ssize_t n = read(ready[0], chunk, sizeof chunk);
            if (n <= 0) break;
            number.append(chunk, static_cast<std::size_t>(n));
        }
        close(ready[0]);
        if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~OwnDisplay() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // ":N", or empty when the server did not start.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

struct Rectangle {
    int x = 0, y = 0, width = 0, height = 0;
};

class DesktopInstance : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "torvi-instance-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        data_ = pattern;
        id_ = "dev.torvi.test.instance" + std::to_string(getpid());
    }
    void TearDown() override { torvi::testing::remove_tree(data_); }

    std::filesystem::path data_;
    std::string id_;
};

std::string command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(DesktopInstance, ASecondLaunchHandsItsLinksToTheFirstAndEnds) {
    const std::string first_link = "torvi://join?server=https%3A%2F%2Fexample.test#invite=FIRST-code";
    TestApp first(id_, data_ / "first", {first_link});
    ASSERT_GT(first.pid(), 0);
    EXPECT_EQ(first.next_line(), "link " + first_link);
    EXPECT_EQ(first.next_line(), "ready");

    // The secret code is gone from what other users can read.
    const std::string shown = command_line_of(first.pid());
    EXPECT_NE(shown.find("--id="), std::string::npos);
    EXPECT_EQ(shown.find("FIRST-code"), std::string::npos);
    EXPECT_EQ(shown.find("torvi://"), std::string::npos);

    // Byte for byte, in order: percent escapes, non-ASCII, a byte that is not UTF-8.
    const std::vector<std::string> links{
        "torvi://join?server=https%3A%2F%2Fexample.test&x=%E2%80%A8#invite=Ab9_-\xc3\xa9",
        "torvi://join?server=http%3A%2F%2F127.0.0.1%3A8080#invite=second\xff",
    };
    TestApp second(id_, data_ / "second", links);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.next_line(), std::nullopt) << "the second launch must not start";
    for (const auto& link : links) EXPECT_EQ(first.next_line(), "link " + link);

    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.next_line(), "exit-requested 1 held");
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.next_line(), "exit-requested 2 proceed");
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(DesktopInstance, SigtermIsAnExitRequestThatCanBeHeldAndReleased) {
    TestApp app(id_, data_, {"--hold-first-exit=7"});
    ASSERT_EQ(app.next_line(), "ready");
    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.next_line(), "exit-requested 1 held");
    // The release (the caller's own exit) comes as the second request and goes through.
    EXPECT_EQ(app.next_line(), "exit-requested 2 proceed");
    EXPECT_EQ(app.wait_exit(), 7);
}

TEST_F(DesktopInstance, SigintAndSighupAreExitRequestsToo) {
    TestApp app(id_, data_, {});
    ASSERT_EQ(app.next_line(), "ready");
    ASSERT_EQ(kill(app.pid(), SIGHUP), 0);
    EXPECT_EQ(app.next_line(), "exit-requested 1 held");
    EXPECT_TRUE(app.running());
    ASSERT_EQ(kill(app.pid(), SIGINT), 0);
    EXPECT_EQ(app.next_line(), "exit-requested 2 proceed");
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(DesktopInstance, WithoutASessionBusTheApplicationRunsOnItsOwn) {
    const std::string link = "torvi://join?server=https%3A%2F%2Fexample.test#invite=alone";
    // No bus address and no X11 display to start a bus for: GLib finds no session bus.
    TestApp app(id_, data_, {link},
                {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"GDK_BACKEND", "x11"}, {"DBUS_STARTER_ADDRESS", ""}});
    EXPECT_EQ(app.next_line(), "link " + link);
    EXPECT_EQ(app.next_line(), "ready");
    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.next_line(), "exit-requested 1 held");
    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.next_line(), "exit-requested 2 proceed");
    EXPECT_EQ(app.wait_exit(), 0);
}

// A window larger than its screen has its edges cut off: it opens within the work area, filling
// it when the area is smaller than its default size, and never below its minimum size unless the
// area is smaller than that too: a small screen, or a screen scaled by 2, where GTK counts half
// its pixels.
TEST_F(DesktopInstance, TheWindowOpensWithinTheWorkAreaOfASmallerScreen) {
    struct Case {
        const char* screen;
        const char* scale;
    };
    const Case cases[] = {
        {"1440x900", "1"}, {"1280x800", "1"}, {"800x600", "1"}, {"1600x1000", "2"}};
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(std::string(c.screen) + " at scale " + c.scale);
        OwnDisplay display(c.screen);
        ASSERT_FALSE(display.name().empty()) << "no virtual display";
        TestApp app(id_ + ".screen" + std::to_string(index),
                    data_ / (std::string(c.screen) + "-" + c.scale), {"--report-geometry"},
                    {{"DISPLAY", display.name()},
                     {"WAYLAND_DISPLAY", ""},
                     {"GDK_BACKEND", "x11"},
                     {"GDK_SCALE", c.scale}});
        ASSERT_EQ(app.next_line(), "ready");
        const std::optional<std::string> line = app.next_line();
        ASSERT_TRUE(line && line->starts_with("geometry ")) << line.value_or("no geometry");
        std::istringstream words(line->substr(9));
        Rectangle frame, area;
        std::string in;
        words >> frame.x >> frame.y >> frame.width >> frame.height >> in >> area.x >> area.y >> area.width >>
            area.height;
        ASSERT_EQ(in, "in") << *line;
        EXPECT_GE(frame.x, area.x) << *line;
        EXPECT_GE(frame.y, area.y) << *line;
        EXPECT_LE(frame.x + frame.width, area.x + area.width) << *line;
        EXPECT_LE(frame.y + frame.height, area.y + area.height) << *line;
        // Not smaller than it need be: with no window manager to place it, it fills the area.
        EXPECT_EQ(frame.width, area.width) << *line;
        EXPECT_EQ(frame.height, area.height) << *line;
        EXPECT_GE(frame.width, std::min(960, area.width)) << *line;
        EXPECT_GE(frame.height, std::min(700, area.height)) << *line;
        ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
        EXPECT_EQ(app.next_line(), "exit-requested 1 held");
        ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
        EXPECT_EQ(app.next_line(), "exit-requested 2 proceed");
        EXPECT_EQ(app.wait_exit(), 0);
    }
}

TEST_F(DesktopInstance, WithoutADisplayTheStartFailsWith101) {
    TestApp app(id_, data_, {}, {{"DISPLAY", ":999"}, {"WAYLAND_DISPLAY", "none"}});
    EXPECT_EQ(app.next_line(), std::nullopt);
    EXPECT_EQ(app.wait_exit(), 101);
}

}  // namespace
