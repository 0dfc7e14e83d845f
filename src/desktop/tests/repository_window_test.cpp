// The repository folder commands through the real window: the folder picker answered by the
// picker script, real `git` repositories in a temporary folder, and the events the page
// receives. Runs inside the test session's virtual display and D-Bus session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/git_fixture.h"
#include "torvi/testing/shell_session.h"
#include "torvi/testing/temp_directory.h"

namespace repository_window_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::ShellSession;

const json kEmptyView = {{"discovery", nullptr}, {"last_scanned_at", nullptr}, {"error", nullptr}};

class RepositoryWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
        std::ofstream{picker};
        torvi::testing::ShellSessionOptions options;
        options.picker_script = picker;
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        session = std::move(*opened);
    }

    // Appends the answer of the next picker call to the script.
    void answer_picker(const json& answer) const {
        std::ofstream(picker, std::ios::app) << answer.dump() << "\n";
    }

    std::filesystem::path saved_file() const {
        return session->home() / ".local/share/dev.torvi.desktop/repositories.json";
    }

    // Starts the command in the page without waiting; `result` polls for its answer.
    void start(const std::string& key, const std::string& name) {
        auto started = session->driver().execute(
            "window.__results = window.__results || {};"
            "window.__TORVI__.invoke(" + json(name).dump() + ", {}).then("
            "(v) => { window.__results[" + json(key).dump() + "] = { value: v }; },"
            "(e) => { window.__results[" + json(key).dump() + "] = { error: String(e) }; });"
            "return true;");
        ASSERT_TRUE(started) << started.error();
    }
    json result(const std::string& key) {
        auto outcome = session->driver().execute(
            "return (window.__results || {})[" + json(key).dump() + "] || null;");
        return outcome ? *outcome : json();
    }
    json wait_result(const std::string& key) {
        for (int i = 0; i < 1200; ++i) {
            json answer = result(key);
            if (!answer.is_null()) return answer;
            std::this_thread::sleep_for(50ms);
        }
        return json();
    }
    // Waits until the window has opened `count` pickers.
    bool picker_asked(std::size_t count) const {
        for (int look = 0; look < 400; ++look) {
            std::ifstream in(picker.string() + ".asked");
            std::size_t lines = 0;
            for (std::string line; std::getline(in, line);) ++lines;
            if (lines >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Waits until the shell has received `count` calls of the command.
    bool received(const std::string& name, std::size_t count) {
        for (int i = 0; i < 1200; ++i) {
            std::size_t seen = 0;
            for (const auto& command : session->commands()) seen += command == name;
            if (seen >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    torvi::testing::TempDirectory scratch;
    std::filesystem::path picker = scratch.path() / "picker";
    std::unique_ptr<ShellSession> session;
};

TEST_F(RepositoryWindow, NothingSavedCancelRefreshAndForgetAnswerWithoutAFolder) {
    EXPECT_EQ(session->invoke("get_repositories", json::object()), json({{"value", kEmptyView}}));

    answer_picker({{"cancelled", true}});
    EXPECT_EQ(session->invoke("choose_repository_folder", json::object()),
              json({{"value", kEmptyView}}));
    EXPECT_EQ(session->wait_for("torvi://repositories", 1), json::array({kEmptyView}));

    EXPECT_EQ(session->invoke("refresh_repositories", json::object()),
              json({{"error", "Choose a project folder first."}}));
    EXPECT_EQ(session->invoke("forget_repository_folder", json::object()),
              json({{"value", kEmptyView}}));
    EXPECT_EQ(session->wait_for("torvi://repositories", 2),
              json::array({kEmptyView, kEmptyView}));

    answer_picker({{"none", true}});
    EXPECT_EQ(session->invoke("choose_repository_folder", json::object()),
              json({{"error", "The folder picker could not be opened."}}));
    answer_picker({{"not_local", true}});
    EXPECT_EQ(session->invoke("choose_repository_folder", json::object()),
              json({{"error", "Choose a local project folder."}}));
    // Neither the failures nor the reads emitted anything.
    EXPECT_EQ(session->invoke("get_repositories", json::object()), json({{"value", kEmptyView}}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(session->events("torvi://repositories").size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(saved_file()));
}

TEST_F(RepositoryWindow, AChosenFolderIsScannedSavedAndEmittedAndCancellingShowsItAgain) {
    torvi::testing::GitFixture git;
    const auto first = git.repository("project/first");
    git.repository("project/second");
    const auto linked = git.worktree(first, "project/first-feature", "feature");

    answer_picker({{"paths", {(git.root() / "project").string()}}});
    const json chosen = session->invoke("choose_repository_folder", json::object());
    ASSERT_TRUE(chosen.contains("value")) << chosen.dump();
    const json& view = chosen["value"];
    EXPECT_TRUE(view["error"].is_null());
    EXPECT_TRUE(view["last_scanned_at"].is_string());
    std::multiset<std::string> kinds;
    std::set<std::string> paths;
    for (const auto& repository : view["discovery"]["repositories"]) {
        kinds.insert(repository["kind"].get<std::string>());
        paths.insert(repository["path"].get<std::string>());
    }
    EXPECT_EQ(kinds, (std::multiset<std::string>{"repository", "repository", "worktree"}));
    EXPECT_TRUE(paths.count(linked.string())) << view.dump();

    struct stat info {};
    ASSERT_EQ(::stat(saved_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(session->wait_for("torvi://repositories", 1), json::array({view}));
    EXPECT_EQ(session->invoke("get_repositories", json::object()), json({{"value", view}}));

    // A cancelled choice keeps the saved folder and shows it again.
    answer_picker({{"cancelled", true}});
    EXPECT_EQ(session->invoke("choose_repository_folder", json::object()),
              json({{"value", view}}));
    EXPECT_EQ(session->wait_for("torvi://repositories", 2), json::array({view, view}));

    // Forgetting removes the file and emits the empty view.
    EXPECT_EQ(session->invoke("forget_repository_folder", json::object()),
              json({{"value", kEmptyView}}));
    EXPECT_FALSE(std::filesystem::exists(saved_file()));
    EXPECT_EQ(session->wait_for("torvi://repositories", 3).back(), kEmptyView);
}

TEST_F(RepositoryWindow, RefreshesWaitForEachOtherAndForAnOpenPicker) {
    torvi::testing::GitFixture git;
    git.repository("project/only");

    // The picker stays open until its answer is appended, after the refresh has arrived.
    start("choose", "choose_repository_folder");
    // Received is not enough: the refresh must come once the choice holds the folder lock.
    ASSERT_TRUE(picker_asked(1));
    start("refresh", "refresh_repositories");
    ASSERT_TRUE(received("refresh_repositories", 1));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(result("refresh").is_null());
    answer_picker({{"paths", {(git.root() / "project").string()}}});
    const json chosen = wait_result("choose");
    ASSERT_TRUE(chosen.contains("value")) << chosen.dump();
    // The refresh ran after the choice: it found the folder the choice saved.
    const json refreshed = wait_result("refresh");
    ASSERT_TRUE(refreshed.contains("value")) << refreshed.dump();
    EXPECT_EQ(refreshed["value"]["discovery"], chosen["value"]["discovery"]);
    EXPECT_EQ(session->wait_for("torvi://repositories", 2),
              json::array({chosen["value"], refreshed["value"]}));

    // Two refreshes at once: each answers and emits its own result.
    start("a", "refresh_repositories");
    start("b", "refresh_repositories");
    const json a = wait_result("a");
    const json b = wait_result("b");
    ASSERT_TRUE(a.contains("value")) << a.dump();
    ASSERT_TRUE(b.contains("value")) << b.dump();
    const json events = session->wait_for("torvi://repositories", 4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ((std::multiset<std::string>{events[2].dump(), events[3].dump()}),
              (std::multiset<std::string>{a["value"].dump(), b["value"].dump()}));
}

}  // namespace
}  // namespace repository_window_test
