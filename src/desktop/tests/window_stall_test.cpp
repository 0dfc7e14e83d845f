// The window through a stall of the workspace service and its release, as a user meets one:
// task creations, comments and a snapshot held unanswered for seconds while the stream floods
// the window with heartbeats and the page keeps asking, then every held reply let go at once.
// Every command the page sent gets its one answer (a value or a refusal's sentence), later views
// still reach the page, and the window ends when asked with nothing reported by the sanitizers
// of the test build (whose reports go to files of their own here, so that none is missed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/temp_directory.h"

namespace window_stall_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::InterfaceJourneyOptions;

constexpr int kCreations = 4;
constexpr int kComments = 4;
constexpr int kQuestions = 40;
// TORVI_STALL_SECONDS runs a longer stall by hand (40 s outlasts the client's request
// deadlines, so the task creation is left to its recovery).
std::chrono::seconds stall_length() {
    const char* given = std::getenv("TORVI_STALL_SECONDS");
    return std::chrono::seconds(given && *given ? std::atoi(given) : 8);
}
constexpr const char* kUnfinished = "failed: The command could not finish. Try again.";

// Every sanitizer report written under the folder, with its text.
std::string reports_in(const std::filesystem::path& folder) {
    std::string reports;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.path().filename().string().starts_with("sanitizer")) continue;
        std::ifstream in(entry.path());
        reports += entry.path().filename().string() + ":\n" +
                   std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    return reports;
}

class WindowStall : public interface_fixture::InterfaceFixture {};

TEST_F(WindowStall, RepliesReleasedAfterAStallReachThePageAndTheWindowEndsClean) {
    torvi::testing::TempDirectory reports;
    InterfaceJourneyOptions options;
    options.workspace = {{"workspace", {{"workspace_name", "Stall team"}, {"role", "owner"}}}};
    const char* inherited = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        std::string(inherited ? inherited : "") +
        ":detect_leaks=0:log_path=" + (reports.path() / "sanitizer").string();
    // Asks WebKit's allocator for the system heap, which AddressSanitizer watches, so that a
    // free of memory WebKit owns has a chance to be reported too.
    options.environment["Malloc"] = "1";
    options.environment["UBSAN_OPTIONS"] =
        "print_stacktrace=1:halt_on_error=1:log_path=" + (reports.path() / "sanitizer").string();
    {
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        auto& workspace = journey->workspace();
        const std::string task_id =
            workspace.add_task({{"title", "Before the stall"},
                                {"status", "todo"},
                                {"version", 1},
                                {"assignee_user_id", workspace.user_id()}})["data"]["task_id"];
        ASSERT_NO_FATAL_FAILURE(connect());

        // The service stops answering writes and snapshots; the stream floods the window.
        workspace.hold_before("POST", "tasks", "stall");
        workspace.hold_before("POST", "tasks/*/feedback", "stall");
        workspace.hold_before("GET", "snapshot", "stall");
        workspace.stream_heartbeat(1ms);
        auto sent = journey->script(
            "window.stalled = []; const settle = (p) => p.then("
            "() => window.stalled.push('answered'), (e) => window.stalled.push('failed: ' + e));"
            "for (let i = 0; i < " +
            std::to_string(kCreations) +
            "; i++)"
            "  settle(window.__TORVI__.invoke('create_task', {title: 'Stalled ' + i}));"
            "for (let i = 0; i < " +
            std::to_string(kComments) +
            "; i++)"
            "  settle(window.__TORVI__.invoke('add_feedback', {taskId: " +
            json(task_id).dump() +
            ", body: 'Held ' + i}));"
            "window.asked = 0;"
            "for (let i = 0; i < " +
            std::to_string(kQuestions) +
            "; i++)"
            "  window.__TORVI__.invoke('get_state', {}).then(() => window.asked++);"
            "done(true);");
        ASSERT_TRUE(sent) << sent.error();
        workspace.stream_resync();
        ASSERT_TRUE(journey->service().wait_for_held("stall", 2, 20s));
        std::this_thread::sleep_for(stall_length());

        // Released: each held request is served, and the next ones are no longer held.
        workspace.clear_faults();
        journey->service().release("stall");
        workspace.stream_heartbeat(30s);
        auto settled = journey->wait_until(
            "window.asked === " + std::to_string(kQuestions) +
                " && window.stalled.length === " + std::to_string(kCreations + kComments),
            stall_length() + 60s);
        ASSERT_TRUE(settled) << settled.error();
        // The window still shows what the service sends afterwards.
        workspace.add_task({{"title", "After the stall"},
                            {"status", "todo"},
                            {"version", 1},
                            {"assignee_user_id", workspace.user_id()}});
        journey->expect_page("document.body.innerText.includes('After the stall')");
        // Each its own answer: the value, or the sentence of a refusal (a creation asked while
        // the snapshot is held waits for the connection); never the layer's fallback of a reply
        // that was dropped.
        const json answers = journey->page_value("window.stalled");
        ASSERT_TRUE(answers.is_array());
        for (const json& answer : answers) {
            ASSERT_TRUE(answer.is_string()) << answers.dump();
            const std::string text = answer.get<std::string>();
            EXPECT_TRUE(text == "answered" || (text.starts_with("failed: ") && text.size() > 9))
                << text;
            EXPECT_NE(text, kUnfinished);
        }
    }
    // The reports are written as the window ends.
    const auto ended = journey->close();
    journey.reset();
    EXPECT_FALSE(ended.driver_fault) << ended.driver_fault.value_or("");
    EXPECT_EQ(reports_in(reports.path()), "");
}

}  // namespace
}  // namespace window_stall_test
