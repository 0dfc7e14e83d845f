#pragma once
// What the shell's window tests share: the fixture that opens the shell's window, the page's
// reply shapes, the fake workspace's seeds and credential files, a workspace joined through the
// picker, and the waits for a restarted window's connection, state and inbox. Each test source
// of the shell's window includes it and reads its names with `using namespace
// shell_window_fixture`. Main thread only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/crypto/base64.h"
#include "torvi/crypto/sha256.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/platform/web_commands.h"
#include "torvi/profiles/stored_profile.h"
#include "torvi/shell/commands.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/png_builder.h"
#include "torvi/testing/review_seed.h"
#include "torvi/testing/shell_session.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/testing/test_pki.h"
#include "torvi/testing/torvi_process.h"
#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/database.h"

namespace shell_window_fixture {

using namespace std::chrono_literals;
using nlohmann::json;
using torvi::testing::ShellSession;
using torvi::testing::TorviProcess;

inline const std::string kRunningOwner = "Torvi local control already has a running owner.";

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

inline json value(const json& v) {
    return json{{"value", v}};
}

inline json error(const std::string& sentence) {
    return json{{"error", sentence}};
}

// The inbox once the start-up restore has marked it ready (or the last view after 20 s).
inline json ready_inbox(ShellSession& session) {
    json reply;
    for (int i = 0; i < 400; ++i) {
        reply = session.invoke("pending_invitation", json::object());
        if (reply.contains("value") && reply["value"]["ready"] == true) break;
        std::this_thread::sleep_for(50ms);
    }
    return reply;
}

// A credential file for the fake's workspace, of its own device or another.
inline std::filesystem::path credential_file(const std::filesystem::path& directory,
                                             torvi::testing::FakeWorkspace& workspace,
                                             const std::string& device_id,
                                             const std::string& name) {
    const auto file = directory / (name + ".json");
    json credential = workspace.device_credential();
    credential["device_id"] = device_id;
    std::ofstream(file) << credential.dump();
    return file;
}

// A workspace that a window joins through its picker: the fake service and workspace (of
// `seed`), a scratch directory with the device's credential file and the picker's script, the
// device's profile, and the options of a window whose HOME is "home" in the scratch directory
// and whose picker answers the credential file. A test takes the parts it uses by name:
//     JoinedWorkspace joined(task_seed());
//     auto& [service, workspace, scratch, credential, profile, options] = joined;
struct JoinedWorkspace {
    explicit JoinedWorkspace(const json& seed = json::object())
        : workspace(service, seed),
          credential(credential_file(scratch.path(), workspace, workspace.device_id(), "device")),
          profile{{"server_url", service.origin()},
                  {"workspace_id", workspace.workspace_id()},
                  {"user_id", workspace.user_id()},
                  {"device_id", workspace.device_id()}} {
        options.home = scratch.path() / "home";
        options.picker_script = picker();
        answer_picker({json{{"paths", {credential.string()}}}});
    }

    // The picker's script, of the options as built.
    std::filesystem::path picker() const { return scratch.path() / "picker"; }

    // Replaces the picker's script: its answers in the order of the window's picker calls.
    void answer_picker(const std::vector<json>& answers) const {
        std::ofstream lines(picker());
        for (const json& answer : answers) lines << answer.dump() << "\n";
    }

    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace;
    torvi::testing::TempDirectory scratch;
    std::filesystem::path credential;
    json profile;
    torvi::testing::ShellSessionOptions options;
};

inline std::string text_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool gone_within_twenty_seconds(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
        if (torvi::testing::process_gone(pid)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

inline const std::string kSeededTask = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";

inline json task_seed() {
    using torvi::testing::FakeWorkspace;
    return {{"workspace", {{"task_lifecycle_version", 1}, {"task_planning_version", 1}}},
            {"tasks", json::array({{{"id", kSeededTask},
                                    {"workspace_id", FakeWorkspace::kWorkspaceId},
                                    {"version", 3},
                                    {"title", "Draft the plan"},
                                    {"description", "Old words"},
                                    {"acceptance_criteria", ""},
                                    {"assignee_user_id", FakeWorkspace::kUserId},
                                    {"status", "todo"},
                                    {"blocked_reason", nullptr}}})}};
}

inline std::size_t posts_to(const torvi::testing::FakeService& service, const std::string& target) {
    std::size_t count = 0;
    for (const auto& request : service.requests())
        count += request.method == "POST" && request.target == target;
    return count;
}

// Sends a change while the fake holds its reply on `route` (a workspace path, "*" for one
// segment), then ends the window with SIGTERM: answers the idempotency key of the held request.
inline std::string terminate_while_held(ShellSession& session, torvi::testing::FakeService& service,
                                        torvi::testing::FakeWorkspace& workspace,
                                        const std::string& route, const std::string& command,
                                        const json& arguments) {
    workspace.hold_before("POST", route, "held", 1);
    std::thread sending(
        [&session, &command, &arguments] { (void)session.invoke(command, arguments); });
    EXPECT_TRUE(service.wait_for_held("held", 1, 20s));
    const std::string tail = route.substr(route.rfind('*') + 1);
    std::string key;
    for (const auto& request : service.requests())
        if (request.method == "POST" && request.target.ends_with(tail))
            key = request.header("Idempotency-Key").value_or("");
    EXPECT_TRUE(session.signal(SIGTERM));
    sending.join();
    service.release("held");
    return key;
}

// The first answer of `command` that carries a value, asked again while the restarted window
// opens its connection (20 seconds at most).
inline json first_value(ShellSession& session, const std::string& command, const json& arguments) {
    json answer;
    for (int i = 0; i < 400; ++i) {
        answer = session.invoke(command, arguments);
        if (answer.contains("value")) break;
        std::this_thread::sleep_for(50ms);
    }
    return answer;
}

// An RGB PNG of noise, `width` × `height`: large ones take the image preparation a while.
inline std::string noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::vector<std::uint16_t> samples(std::size_t{width} * height * 3);
    for (auto& sample : samples) {
        seed = seed * 1103515245u + 12345u;
        sample = static_cast<std::uint16_t>(seed >> 24);
    }
    return png_builder::png(width, height, 8, 2, samples);
}

// The first state whose connection is `connection` (20 seconds at most).
inline json state_with(ShellSession& session, const std::string& connection) {
    json state;
    for (int i = 0; i < 400; ++i) {
        state = session.invoke("get_state", json::object());
        if (state["value"]["connection"] == connection) break;
        std::this_thread::sleep_for(50ms);
    }
    return state;
}

// Connects through the picker; the first view that is online, else the last one.
inline json connected_online(ShellSession& session, const std::string& origin) {
    if (!session.invoke("connect_workspace", {{"serverUrl", origin}}).contains("value")) return {};
    return state_with(session, "online");
}

}  // namespace shell_window_fixture
