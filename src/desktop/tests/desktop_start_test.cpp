// The real `torvi` as a user starts it from the application menu: a start that fails before
// its window shows the failure's sentence in a dialog, a loose folder of the data directory is
// tightened where it may be and refused where it must be, and what a run creates there
// (the cache, the connector store, the web view's data and caches) is owner-only whatever the
// umask it was started with; a full disk or a read-only data directory at start is named in the
// dialog with the way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/app/sentences.h"
#include "torvi/control/sentences.h"
#include "torvi/testing/children.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/shell_session.h"
#include "torvi/testing/small_disk.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/testing/torvi_process.h"

namespace desktop_start_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path data_of(const fs::path& home) { return home / ".local/share/dev.torvi.desktop"; }

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// One `torvi` started on `home`, as far as its start goes: the dialog it showed (parsed), its
// standard error, and how it ended (0 after a start that succeeded and a termination).
struct Start {
    std::optional<int> status;
    std::string standard_error;
    json dialog;
};

Start start_on(const fs::path& home, const std::string& id) {
    const fs::path dialog = home.parent_path() / (home.filename().string() + "-dialog.json");
    auto process = torvi::testing::TorviProcess::start(
        TORVI_EXECUTABLE, {},
        {{"HOME", home.string()},
         {"TORVI_TEST_APPLICATION_ID", "dev.torvi.test.start" + id + std::to_string(getpid())},
         {"TORVI_TEST_START_FAILURE_DIALOG", dialog.string()}},
        home.parent_path() / (home.filename().string() + ".stderr"));
    Start start;
    if (!process) return start;
    const fs::path endpoint = data_of(home) / "control/endpoint.json";
    for (int i = 0; i < 3000 && !start.status; ++i) {
        if (fs::exists(endpoint)) {
            process->signal(SIGTERM);
            start.status = process->wait(20s);
            break;
        }
        start.status = process->wait(20ms);
    }
    start.standard_error = process->standard_error();
    const std::string shown = torvi::testing::read_file(dialog);
    if (!shown.empty()) start.dialog = json::parse(shown, nullptr, false);
    return start;
}

// The data directory of `home`, made with mode 0700 as a run leaves it.
void make_private_data(const fs::path& home) {
    fs::create_directories(data_of(home));
    ASSERT_EQ(::chmod(data_of(home).c_str(), 0700), 0);
}

json dialog_showing(std::string_view sentence, const fs::path& home) {
    return {{"title", "Torvi"},
            {"texts",
             {"Torvi could not start", std::string(sentence),
              "Torvi keeps its data in " + data_of(home).string() + ".", "Close"}}};
}

TEST(DesktopStart, AStartThatFailsShowsItsSentenceInADialogAndALooseFolderOfOursIsTightened) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "the dialog records itself only in test builds";
    const std::string control_privacy(torvi_control::sentences::privacy);
    const std::string not_protected(torvi::sentences::directory_not_protected);
    const std::string not_created(torvi::sentences::directory_not_created);
    const auto foreign = [](const fs::path& path) {
        return ::lchown(path.c_str(), torvi::testing::other_user, torvi::testing::other_user) == 0;
    };
    struct Case {
        const char* name;
        // Prepares the data directory (made 0700 beforehand); false when it could not.
        std::function<bool(const fs::path& data)> prepare;
        std::string sentence;  // empty: the desktop starts
    };
    const std::vector<Case> cases = {
        {"control/ open to everyone",
         [](const fs::path& data) {
             fs::create_directory(data / "control");
             return ::chmod((data / "control").c_str(), 0777) == 0;
         },
         control_privacy},
        {"control/ open to the group only",
         [](const fs::path& data) {
             fs::create_directory(data / "control");
             return ::chmod((data / "control").c_str(), 0750) == 0;
         },
         control_privacy},
        {"control/ of another user",
         [&](const fs::path& data) {
             fs::create_directory(data / "control");
             return ::chmod((data / "control").c_str(), 0700) == 0 && foreign(data / "control");
         },
         control_privacy},
        {"control/ a link to a private folder",
         [](const fs::path& data) {
             fs::create_directory(data / "elsewhere");
             fs::create_directory_symlink(data / "elsewhere", data / "control");
             return ::chmod((data / "elsewhere").c_str(), 0700) == 0;
         },
         control_privacy},
        {"the data directory of another user", [&](const fs::path& data) { return foreign(data); },
         not_protected},
        {"the data directory a link",
         [](const fs::path& data) {
             fs::rename(data, data.parent_path() / "real");
             fs::create_directory_symlink(data.parent_path() / "real", data);
             return true;
         },
         not_protected},
        {"a file in place of the data directory",
         [](const fs::path& data) {
             fs::remove(data);
             std::ofstream(data) << "x";
             return true;
         },
         not_created},
        {"webview/ of another user",
         [&](const fs::path& data) {
             fs::create_directory(data / "webview");
             return foreign(data / "webview");
         },
         not_protected},
        {"the web view's cache a link",
         [](const fs::path& data) {
             fs::create_directories(data / "webview");
             fs::create_directory(data / "elsewhere");
             fs::create_directory_symlink(data / "elsewhere", data / "webview/cache");
             return true;
         },
         not_protected},
        {"every folder of ours open to everyone",
         [](const fs::path& data) {
             fs::create_directories(data / "webview/data");
             fs::create_directories(data / "webview/cache");
             fs::create_directories(data / "connectors");
             for (const auto& folder : {data, data / "webview", data / "webview/data",
                                        data / "webview/cache"}) {
                 if (::chmod(folder.c_str(), 0777) != 0) return false;
             }
             return true;
         },
         ""},
    };
    torvi::testing::TempDirectory scratch;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = scratch.path() / ("home" + std::to_string(++round));
        ASSERT_NO_FATAL_FAILURE(make_private_data(home));
        ASSERT_TRUE(c.prepare(data_of(home)));

        const Start start = start_on(home, std::to_string(round) + "r");
        if (c.sentence.empty()) {
            EXPECT_EQ(start.status, 0) << start.standard_error;
            EXPECT_TRUE(start.dialog.is_null()) << start.dialog.dump();
            for (const auto& folder : {data_of(home), data_of(home) / "webview",
                                       data_of(home) / "webview/data",
                                       data_of(home) / "webview/cache", data_of(home) / "control"}) {
                EXPECT_EQ(mode_of(folder), 0700u) << folder;
            }
            continue;
        }
        EXPECT_EQ(start.status, 101) << start.standard_error;
        // A line of its own; GTK may warn around it (an accessibility bus that does not answer).
        EXPECT_NE(("\n" + start.standard_error).find("\n" + c.sentence + "\n"), std::string::npos)
            << start.standard_error;
        EXPECT_EQ(start.dialog, dialog_showing(c.sentence, home)) << start.dialog.dump();
    }
}

// A data directory that takes no new bytes at start, on a full small disk or read-only: the
// start ends with the control server's sentence, and the dialog's detail says why and what to
// do. Runs again in a process of its own, whose mounts only it and its children see (root).
TEST(DesktopStart, AFullDiskOrAReadOnlyDataDirectoryAtStartIsNamedBelowTheSentence) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "the dialog records itself only in test builds";
    if (!torvi::testing::in_rerun_test()) {
        EXPECT_EQ(torvi::testing::rerun_test(), 0);
        return;
    }
    ASSERT_EQ(torvi::testing::own_mount_namespace(), "");
    const std::string unavailable(torvi_control::sentences::unavailable);
    torvi::testing::TempDirectory scratch;
    struct Case {
        const char* name;
        // Prepares the data directory (made 0700 beforehand) and mounts what it needs there.
        std::function<void(const fs::path& data)> prepare;
        std::function<std::string(const fs::path& data)> detail;
    };
    std::vector<std::unique_ptr<torvi::testing::DiskFiller>> fillers;
    const std::vector<Case> cases = {
        {"a full disk",
         [&](const fs::path& data) {
             ASSERT_EQ(torvi::testing::small_disk_at(data, 1, "0700"), "");
             fillers.push_back(std::make_unique<torvi::testing::DiskFiller>(data / "filler"));
             ASSERT_TRUE(fillers.back()->fill());
         },
         [](const fs::path& data) {
             return "The disk that holds " + data.string() +
                    " is full. Free some space on it, then start Torvi again.";
         }},
        {"a read-only data directory, as a joined device left it",
         [&](const fs::path& data) {
             for (const char* folder : {"control", "webview", "webview/data", "webview/cache"}) {
                 fs::create_directories(data / folder);
                 ASSERT_EQ(::chmod((data / folder).c_str(), 0700), 0);
             }
             ASSERT_EQ(::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0);
             ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                               nullptr),
                       0);
         },
         [](const fs::path& data) {
             return "The folder " + data.string() +
                    " is read-only (EROFS), so Torvi cannot write its files there. Make it "
                    "writable, then start Torvi again.";
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = scratch.path() / ("home" + std::to_string(++round));
        ASSERT_NO_FATAL_FAILURE(make_private_data(home));
        ASSERT_NO_FATAL_FAILURE(c.prepare(data_of(home)));

        const Start start = start_on(home, std::to_string(round) + "m");
        EXPECT_EQ(start.status, 101) << start.standard_error;
        EXPECT_NE(("\n" + start.standard_error).find("\n" + unavailable + "\n"), std::string::npos)
            << start.standard_error;
        EXPECT_EQ(start.dialog,
                  json({{"title", "Torvi"},
                        {"texts", {"Torvi could not start", unavailable, c.detail(data_of(home)), "Close"}}}))
            << start.dialog.dump();
        fillers.clear();
        ::umount2(data_of(home).c_str(), MNT_DETACH);
    }
}

// Every folder and file below the data directory: none may grant anything to group or others.
std::vector<std::string> open_to_others(const fs::path& data) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(data, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        const unsigned mode = info.st_mode & 07777;
        const unsigned wanted = S_ISDIR(info.st_mode) ? 0700u : 0600u;
        if (mode != wanted || S_ISLNK(info.st_mode)) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", mode);
            found.push_back(fs::relative(path, data).string() + " " + octal);
        }
    }
    return found;
}

TEST(DesktopStart, UnderTheUmask000EverythingARunCreatesInTheDataDirectoryIsOwnerOnly) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service);
    workspace.add_task({{"title", "Kept privately"}});
    torvi::testing::TempDirectory scratch;
    const fs::path credential = scratch.path() / "credential.json";
    std::ofstream(credential) << workspace.device_credential().dump();
    const fs::path picker = scratch.path() / "picker";
    std::ofstream(picker) << json{{"paths", {credential.string()}}}.dump() << "\n";
    const fs::path home = scratch.path() / "home";
    {
        torvi::testing::ShellSessionOptions options;
        options.home = home;
        options.picker_script = picker;
        // The window and its web processes are started under the mask 000.
        const mode_t previous = ::umask(0);
        auto opened = torvi::testing::ShellSession::open(TORVI_EXECUTABLE, options);
        ::umask(previous);
        ASSERT_TRUE(opened) << opened.error();
        auto& session = **opened;
        const json connected =
            session.invoke("connect_workspace", {{"serverUrl", service.origin() + "/"}});
        ASSERT_TRUE(connected.contains("value")) << connected.dump();
        json states;
        for (int i = 0; i < 400; ++i) {
            states = session.events("torvi://state");
            if (!states.empty() && states.back()["connection"] == "online" &&
                !states.back()["tasks"].empty())
                break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back()["connection"], "online");
        // The page's own storage, kept by the web processes.
        const auto stored = session.driver().execute_async(R"(
            const done = arguments[arguments.length - 1];
            localStorage.setItem("kept", "privately");
            const opening = indexedDB.open("kept", 1);
            opening.onupgradeneeded = () => opening.result.createObjectStore("rows");
            opening.onsuccess = () => {
              const writing = opening.result.transaction("rows", "readwrite");
              writing.objectStore("rows").put("privately", "row");
              writing.oncomplete = () => done("stored");
              writing.onerror = () => done("not stored");
            };
            opening.onerror = () => done("not opened");)");
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(*stored, "stored");
        EXPECT_TRUE(session.signal(SIGTERM));
    }
    const fs::path data = data_of(home);
    // What the run made: the web view's data and caches, the cache, the connector store.
    EXPECT_TRUE(fs::exists(data / "webview/data"));
    EXPECT_TRUE(fs::exists(data / "webview/cache"));
    EXPECT_TRUE(fs::exists(data / "connection.json"));
    EXPECT_TRUE(fs::exists(data / "connectors"));
    EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
}

}  // namespace
}  // namespace desktop_start_test
