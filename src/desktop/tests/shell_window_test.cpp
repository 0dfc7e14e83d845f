// The shell through the real window: commands from the test page, the event it receives,
// further launches against the running window, and the ends of the process on signals. Runs
// inside the test session's virtual display and D-Bus session bus.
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
#include "torvi/platform/web_commands.h"
#include "torvi/platform/system_keyring.h"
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

namespace shell_window_test {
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

const std::string kDigits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string invitation_link(const std::string& server) {
    return "torvi://join?server=" + server + "#invite=tvi_inv_" + kDigits;
}

// The inbox once the start-up restore has marked it ready (or the last view after 20 s).
json ready_inbox(ShellSession& session) {
    json reply;
    for (int i = 0; i < 400; ++i) {
        reply = session.invoke("pending_invitation", json::object());
        if (reply.contains("value") && reply["value"]["ready"] == true) break;
        std::this_thread::sleep_for(50ms);
    }
    return reply;
}

void expect_no_code(const json& seen) {
    EXPECT_EQ(seen.dump().find(kDigits), std::string::npos) << seen.dump();
}

TEST_F(ShellWindow, ALinkOpenedWithTheRunningWindowReachesItsInboxWithoutItsCode) {
    ASSERT_EQ(ready_inbox(*session)["value"]["ready"], true);
    const auto opened = session->launch({invitation_link("https://team.example")});
    EXPECT_EQ(opened.status, 0) << opened.standard_error;
    const json first = session->wait_for("torvi://invitation", 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["invitation"]["server_url"], "https://team.example");
    EXPECT_EQ(first[0]["ready"], true);
    EXPECT_EQ(first[0]["queued"], 0);

    // Plain HTTP on loopback is refused here; the front stays.
    const auto refused = session->launch({invitation_link("http://127.0.0.1:8080")});
    EXPECT_EQ(refused.status, 0) << refused.standard_error;
    const json second = session->wait_for("torvi://invitation", 2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1]["invitation"], first[0]["invitation"]);
    EXPECT_EQ(second[1]["notice"],
              "This invitation link is incomplete or unsupported. Ask the workspace owner for a "
              "new link.");

    const json pending = session->invoke("pending_invitation", json::object());
    EXPECT_EQ(pending, value(second[1]));
    const json dismissed = session->invoke(
        "dismiss_invitation", {{"requestId", first[0]["invitation"]["request_id"]}});
    EXPECT_EQ(dismissed, value(nullptr));
    const json third = session->wait_for("torvi://invitation", 3);
    ASSERT_EQ(third.size(), 3u);
    EXPECT_TRUE(third[2]["invitation"].is_null());
    EXPECT_TRUE(third[2]["notice"].is_null());

    expect_no_code(third);
    expect_no_code(pending);
    expect_no_code(json(opened.standard_error + refused.standard_error));
}

TEST(ShellWindowLaunch, LinksOfTheFirstLaunchAreStagedInOrderAndShownReadyAfterRestore) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::ShellSessionOptions options;
    options.arguments = {invitation_link("https://first.example"),
                         invitation_link("https://second.example")};
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json shown = ready_inbox(session);
    ASSERT_TRUE(shown.contains("value")) << shown.dump();
    EXPECT_EQ(shown["value"]["invitation"]["server_url"], "https://first.example");
    EXPECT_EQ(shown["value"]["queued"], 1);
    EXPECT_EQ(shown["value"]["ready"], true);

    EXPECT_EQ(session.invoke("dismiss_invitation",
                             {{"requestId", shown["value"]["invitation"]["request_id"]}}),
              value(nullptr));
    const json next = session.invoke("pending_invitation", json::object());
    EXPECT_EQ(next["value"]["invitation"]["server_url"], "https://second.example");
    EXPECT_EQ(next["value"]["queued"], 0);

    expect_no_code(shown);
    expect_no_code(next);
    expect_no_code(session.events("torvi://invitation"));
}

// A credential file for the fake's workspace, of its own device or another.
std::filesystem::path credential_file(const std::filesystem::path& directory,
                                      torvi::testing::FakeWorkspace& workspace,
                                      const std::string& device_id, const std::string& name) {
    const auto file = directory / (name + ".json");
    std::ofstream(file) << json{{"workspace_id", workspace.workspace_id()},
                                {"user_id", workspace.user_id()},
                                {"device_id", device_id},
                                {"token", workspace.token()},
                                {"expires_at", "2099-01-01T00:00:00Z"}}
                               .dump();
    return file;
}

std::string text_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ShellWindowConnection, ConnectThroughThePickerSurvivesATerminationDuringTheNextConnect) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service);
    workspace.add_task({{"title", "Window task"}});
    torvi::testing::TempDirectory scratch;
    const auto home = scratch.path() / "home";
    const auto picker = scratch.path() / "picker";
    const auto first = credential_file(scratch.path(), workspace, workspace.device_id(), "first");
    const std::string other_device = "d1e2f3a4-0b1c-4d2e-8f30-415263748596";
    const auto second = credential_file(scratch.path(), workspace, other_device, "second");
    std::ofstream(picker) << "{\"none\":true}\n{\"cancelled\":true}\n{\"not_local\":true}\n"
                          << json{{"paths", {first.string()}}}.dump() << "\n"
                          << json{{"paths", {second.string()}}}.dump() << "\n";
    const auto connection_json = home / ".local/share/dev.torvi.desktop/connection.json";
    std::string saved;
    {
        torvi::testing::ShellSessionOptions options;
        options.home = home;
        options.picker_script = picker;
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        const json url = {{"serverUrl", service.origin() + "/"}};
        EXPECT_EQ(session.invoke("connect_workspace", url),
                  error("The file picker could not be opened."));
        const json cancelled = session.invoke("connect_workspace", url);
        EXPECT_EQ(cancelled["value"]["connection"], "disconnected");
        EXPECT_EQ(session.invoke("connect_workspace", url),
                  error("Choose a local device credential file."));
        const json connected = session.invoke("connect_workspace", url);
        ASSERT_TRUE(connected.contains("value")) << connected.dump();
        saved = text_of(connection_json);
        EXPECT_EQ(json::parse(saved)["server_url"], service.origin());
        json states;
        for (int i = 0; i < 400; ++i) {
            states = session.events("torvi://state");
            if (!states.empty() && states.back()["connection"] == "online") break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back()["connection"], "online");

        // The next connect waits for its identity reply when the window is told to end.
        workspace.hold_before("GET", "identity", "identity");
        const std::size_t seen = service.requests().size();
        std::thread connecting([&session, url] { (void)session.invoke("connect_workspace", url); });
        bool asked = false;
        for (int i = 0; i < 400 && !asked; ++i) {
            const auto requests = service.requests();
            for (std::size_t r = seen; r < requests.size(); ++r)
                asked = asked || requests[r].target.ends_with("/identity");
            if (!asked) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(asked);
        EXPECT_TRUE(session.signal(SIGTERM));
        connecting.join();
        service.release("identity");
    }
    EXPECT_EQ(text_of(connection_json), saved);
    const torvi::profiles::StoredProfile never_saved{service.origin(), workspace.workspace_id(),
                                                     workspace.user_id(), other_device};
    EXPECT_FALSE(never_saved.load_token(*torvi::platform::system_keyring()).has_value());
    {
        // A restart restores the first connection.
        torvi::testing::ShellSessionOptions options;
        options.home = home;
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        json state;
        for (int i = 0; i < 400; ++i) {
            state = (*opened)->invoke("get_state", json::object());
            if (state["value"]["tasks"].size() == 1) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(state["value"]["tasks"][0]["title"], "Window task");
        EXPECT_EQ((*opened)->invoke("disconnect_workspace", json::object())["value"]["connection"],
                  "disconnected");
    }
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

namespace {

// The fake's test authority in a file, as TORVI_TEST_CA_FILE names it.
std::filesystem::path authority_file(const std::filesystem::path& directory) {
    const auto file = directory / "authority.pem";
    std::ofstream(file) << torvi::testing::test_pki().ca_pem;
    return file;
}

std::vector<json> redeem_bodies(const torvi::testing::FakeService& service) {
    std::vector<json> bodies;
    for (const auto& request : service.requests())
        if (request.target == "/v1/enrollment/redeem") bodies.push_back(json::parse(request.body));
    return bodies;
}

bool gone_within_twenty_seconds(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
        if (torvi::testing::process_gone(pid)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The window killed at `kill_at` (empty: while the fake holds the applied redeem's reply) in
// the middle of an enrollment; after the restart the same origin and code complete it, and
// the service applied the device's redeem once.
void enrollment_survives_a_kill(const std::string& kill_at) {
    torvi::testing::FakeService service(torvi::testing::FakeService::Transport::tls);
    torvi::testing::FakeWorkspace workspace(service);
    const std::string code = workspace.enrollment().add_invitations(1).front();
    torvi::testing::TempDirectory scratch;
    const auto home = scratch.path() / "home";
    const json enroll = {{"serverUrl", service.origin()},
                         {"code", code},
                         {"deviceName", "Laptop"},
                         {"workspaceName", nullptr}};
    torvi::testing::ShellSessionOptions options;
    options.home = home;
    options.environment["TORVI_TEST_CA_FILE"] = authority_file(scratch.path()).string();
    {
        torvi::testing::ShellSessionOptions killed = options;
        if (!kill_at.empty())
            killed.environment["TORVI_KILL_AT"] = kill_at;
        else
            workspace.enrollment().shape_redeem(
                [](torvi::testing::Reply& reply) { reply.hold = "redeem"; });
        auto opened = ShellSession::open(TORVI_EXECUTABLE, killed);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        const pid_t window = session.window_pid();
        std::thread enrolling(
            [&session, enroll] { (void)session.invoke("enroll_workspace", enroll); });
        if (!kill_at.empty()) {
            EXPECT_TRUE(gone_within_twenty_seconds(window));
        } else {
            EXPECT_TRUE(service.wait_for_held("redeem", 1, 20s));
            EXPECT_TRUE(session.signal(SIGKILL));
        }
        enrolling.join();
        workspace.enrollment().shape_redeem({});
        service.release("redeem");
    }
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    EXPECT_EQ(session.invoke("get_pending_enrollment", json::object()),
              value({{"server_url", service.origin()},
                     {"device_name", "Laptop"},
                     {"workspace_name", nullptr}}));
    const json connected = session.invoke("enroll_workspace", enroll);
    ASSERT_TRUE(connected.contains("value")) << connected.dump();
    EXPECT_EQ(connected["value"]["workspace_id"], workspace.workspace_id());
    const auto bodies = redeem_bodies(service);
    ASSERT_FALSE(bodies.empty());
    const std::string token = bodies.back()["device_token"];
    for (const auto& body : bodies) EXPECT_EQ(body["device_token"], token);
    EXPECT_EQ(workspace.enrollment().effects("redeem:" + torvi::crypto::sha256_hex(token)), 1u);
    EXPECT_EQ(session.invoke("get_pending_enrollment", json::object()), value(nullptr));
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

TEST(ShellWindowEnrollment, KilledOnceThePendingEnrollmentIsWritten) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "kill points act only in test builds";
    enrollment_survives_a_kill("enrollment.pending");
}

TEST(ShellWindowEnrollment, KilledOnceTheRedeemReplied) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "kill points act only in test builds";
    enrollment_survives_a_kill("enrollment.replied");
}

TEST(ShellWindowEnrollment, KilledWhileTheAppliedRedeemsReplyIsHeld) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    enrollment_survives_a_kill("");
}

TEST(ShellWindowEnrollment, AnOpenedLinkIsPreviewedAndJoinedWithoutItsCodeReachingThePage) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service(torvi::testing::FakeService::Transport::tls);
    torvi::testing::FakeWorkspace workspace(service);
    workspace.set("workspace_name", "Studio");
    const std::string code = workspace.enrollment().add_invitations(1).front();
    torvi::testing::TempDirectory scratch;
    torvi::testing::ShellSessionOptions options;
    options.environment["TORVI_TEST_CA_FILE"] = authority_file(scratch.path()).string();
    options.arguments = {"torvi://join?server=" + service.origin() + "#invite=" + code};
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json inbox = ready_inbox(session);
    ASSERT_EQ(inbox["value"]["invitation"]["server_url"], service.origin()) << inbox.dump();
    const json request = {{"requestId", inbox["value"]["invitation"]["request_id"]}};

    const json previewed = session.invoke("preview_invitation", request);
    ASSERT_TRUE(previewed.contains("value")) << previewed.dump();
    EXPECT_EQ(previewed["value"]["preview"]["workspace_name"], "Studio");
    EXPECT_TRUE(previewed["value"]["error"].is_null());

    json join = request;
    join["deviceName"] = "Laptop";
    const json joined = session.invoke("join_invitation", join);
    ASSERT_TRUE(joined.contains("value")) << joined.dump();
    EXPECT_EQ(joined["value"]["workspace_id"], workspace.workspace_id());
    // The join emits the inbox without the invitation.
    json events;
    for (int i = 0; i < 400; ++i) {
        events = session.events("torvi://invitation");
        if (!events.empty() && events.back()["invitation"].is_null()) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back()["invitation"].is_null());

    for (const json& seen : {previewed, joined, events, session.events("torvi://state")})
        EXPECT_EQ(seen.dump().find(code), std::string::npos);
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace

namespace {

const std::string kSeededTask = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";

json task_seed() {
    using torvi::testing::FakeWorkspace;
    return {{"workspace", {{"task_lifecycle_version", 1}, {"task_planning_version", 1}}},
            {"tasks",
             json::array({{{"id", kSeededTask},
                           {"workspace_id", FakeWorkspace::kWorkspaceId},
                           {"version", 3},
                           {"title", "Draft the plan"},
                           {"description", "Old words"},
                           {"acceptance_criteria", ""},
                           {"assignee_user_id", FakeWorkspace::kUserId},
                           {"status", "todo"},
                           {"blocked_reason", nullptr}}})}};
}

// The keys of a command's value in the order the page received them.
json value_keys(ShellSession& session, const std::string& name, const json& arguments) {
    auto keys = session.driver().execute_async(
        "const done = arguments[arguments.length - 1];\n"
        "window.__TORVI__.invoke(" + json(name).dump() + ", " + arguments.dump() +
        ").then((v) => done(Object.keys(v)), (e) => done({ error: String(e) }));");
    return keys ? *keys : json{{"driver_error", keys.error()}};
}

std::size_t posts_to(const torvi::testing::FakeService& service, const std::string& target) {
    std::size_t count = 0;
    for (const auto& request : service.requests())
        count += request.method == "POST" && request.target == target;
    return count;
}

// Sends a change while the fake holds its reply on `route` (a workspace path, "*" for one
// segment), then ends the window with SIGTERM: answers the idempotency key of the held request.
std::string terminate_while_held(ShellSession& session, torvi::testing::FakeService& service,
                                 torvi::testing::FakeWorkspace& workspace, const std::string& route,
                                 const std::string& command, const json& arguments) {
    workspace.hold_before("POST", route, "held", 1);
    std::thread sending([&session, &command, &arguments] { (void)session.invoke(command, arguments); });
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
json first_value(ShellSession& session, const std::string& command, const json& arguments) {
    json answer;
    for (int i = 0; i < 400; ++i) {
        answer = session.invoke(command, arguments);
        if (answer.contains("value")) break;
        std::this_thread::sleep_for(50ms);
    }
    return answer;
}

TEST(ShellWindowTasks, TaskCommandsRunOneAtATimeAndASavedEditSurvivesATermination) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service, task_seed());
    torvi::testing::TempDirectory scratch;
    const auto home = scratch.path() / "home";
    const auto picker = scratch.path() / "picker";
    const auto credential =
        credential_file(scratch.path(), workspace, workspace.device_id(), "device");
    std::ofstream(picker) << json{{"paths", {credential.string()}}}.dump() << "\n";
    const json profile = {{"server_url", service.origin()},
                          {"workspace_id", workspace.workspace_id()},
                          {"user_id", workspace.user_id()},
                          {"device_id", workspace.device_id()}};
    const json edit = {{"expected_version", 3},
                       {"title", "Held edit"},
                       {"description", "New words"},
                       {"acceptance_criteria", ""},
                       {"assignee_user_id", workspace.user_id()},
                       {"status", "in_progress"},
                       {"blocked_reason", nullptr}};
    torvi::testing::ShellSessionOptions options;
    options.home = home;
    options.picker_script = picker;
    std::string operation_id;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        EXPECT_EQ(session.invoke("create_task_with_receipt", {{"title", "Too early"}}),
                  error("Connect a workspace first."));
        ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                        .contains("value"));
        json state;
        for (int i = 0; i < 400; ++i) {
            state = session.invoke("get_state", json::object());
            if (state["value"]["connection"] == "online") break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(state["value"]["connection"], "online") << state.dump();

        // Only a title: the connected user's task, without brief or group.
        EXPECT_EQ(value_keys(session, "create_task_with_receipt", {{"title", "Only a title"}}),
                  json({"view", "task_id"}));
        const json described =
            session.invoke("create_task_with_receipt", {{"title", "Null brief"}, {"description", nullptr}});
        ASSERT_TRUE(described.contains("value")) << described.dump();
        for (const auto& request : service.requests())
            if (request.method == "POST" && request.target == workspace.path("tasks")) {
                EXPECT_EQ(json::parse(request.body)["assignee_user_id"], workspace.user_id());
            }

        // Two creations sent together: the second reaches the service only after the first
        // answered, and the view is answered meanwhile.
        const std::string tasks = workspace.path("tasks");
        const std::size_t before = posts_to(service, tasks);
        workspace.hold_before("POST", "tasks", "create", 1);
        std::thread first([&session] { (void)session.invoke("create_task_with_receipt", {{"title", "First"}}); });
        ASSERT_TRUE(service.wait_for_held("create", 1, 20s));
        std::thread second([&session] { (void)session.invoke("create_task_with_receipt", {{"title", "Second"}}); });
        EXPECT_TRUE(session.invoke("get_state", json::object()).contains("value"));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(posts_to(service, tasks), before + 1);
        service.release("create");
        first.join();
        second.join();
        EXPECT_EQ(posts_to(service, tasks), before + 2);
        std::string last_title;
        for (const auto& request : service.requests())
            if (request.method == "POST" && request.target == tasks)
                last_title = json::parse(request.body)["title"];
        EXPECT_EQ(last_title, "Second");

        // The history cursor: below 1 is the coordinator's sentence, a fraction no integer.
        for (const json& bad : {json(0), json(-1)})
            EXPECT_EQ(session.invoke("task_edit_operations", {{"profile", profile}, {"before", bad}}),
                      error("Invalid task edit history cursor."));
        EXPECT_EQ(session.invoke("task_edit_operations", {{"profile", profile}, {"before", 2.5}}),
                  error("Command task_edit_operations: argument before must be an integer."));

        // Out of reach, a query asked before answers its stored reply, one never asked null.
        const json members = {{"profile", profile}, {"query", {{"kind", "members"}}}};
        const json revision = {{"profile", profile},
                               {"query", {{"kind", "revision"}, {"task_id", kSeededTask}, {"version", 3}}}};
        const json online = session.invoke("task_query", members);
        ASSERT_EQ(online["value"]["stale"], false) << online.dump();
        torvi::testing::Reply dropped;
        dropped.drop = true;
        workspace.fault("GET", "members", dropped);
        workspace.fault("GET", "tasks/*/revisions/*", dropped);
        const json stored = session.invoke("task_query", members);
        EXPECT_EQ(stored["value"]["stale"], true) << stored.dump();
        EXPECT_EQ(stored["value"]["data"], online["value"]["data"]);
        EXPECT_EQ(stored["value"]["error"],
                  "Cannot reach the workspace service. Changes remain on this device.");
        const json never = session.invoke("task_query", revision);
        EXPECT_EQ(never["value"]["stale"], true) << never.dump();
        EXPECT_TRUE(never["value"]["data"].is_null());
        workspace.clear_faults();

        // An edit waits for its held reply when the window is told to end.
        operation_id = terminate_while_held(
            session, service, workspace, "tasks/*/edit", "update_task",
            {{"profile", profile}, {"taskId", kSeededTask}, {"request", edit}});
    }
    ASSERT_FALSE(operation_id.empty());
    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json page = first_value(session, "task_edit_operations", {{"profile", profile}});
    ASSERT_EQ(page["value"]["operations"].size(), 1u) << page.dump();
    EXPECT_EQ(page["value"]["operations"][0]["operation_id"], operation_id);
    EXPECT_EQ(page["value"]["operations"][0]["state"], "pending");
    const json retried =
        session.invoke("retry_task_edit", {{"profile", profile}, {"operationId", operation_id}});
    EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
    EXPECT_EQ(workspace.effects(operation_id), 1u);
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace

namespace {

const std::string kWindowGroup = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
const std::string kWindowBinding = "6b5c4d3e-2f10-4b0c-9d8e-7f6a5b4c3d2e";

// The task seed without task planning, with group connections and one group binding.
json group_seed() {
    json seed = task_seed();
    seed["workspace"]["task_planning_version"] = 0;
    seed["workspace"]["group_connection_version"] = 1;
    seed["group_bindings"] = json::array({{{"id", kWindowBinding},
                                          {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                                          {"group_id", kWindowGroup},
                                          {"session_id", "7c6d5e4f-3a21-4c1d-8e9f-0a1b2c3d4e5f"},
                                          {"generation", 2},
                                          {"plan_version", 1},
                                          {"active", true}}});
    return seed;
}

json import_plan(const std::string& key) {
    return {{"kind", "import_plan"}, {"source_namespace", "roadmap"}, {"source_key", key},
            {"name", "Spring " + key}, {"purpose", "Ship it"},
            {"task_ids", json::array({kSeededTask})}};
}

TEST(ShellWindowReleases, GroupAndReleaseCommandsAnswerAndASavedChangeSurvivesATermination) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service, group_seed());
    torvi::testing::TempDirectory scratch;
    const auto picker = scratch.path() / "picker";
    const auto credential =
        credential_file(scratch.path(), workspace, workspace.device_id(), "device");
    std::ofstream(picker) << json{{"paths", {credential.string()}}}.dump() << "\n";
    const json profile = {{"server_url", service.origin()},
                          {"workspace_id", workspace.workspace_id()},
                          {"user_id", workspace.user_id()},
                          {"device_id", workspace.device_id()}};
    torvi::testing::ShellSessionOptions options;
    options.home = scratch.path() / "home";
    options.picker_script = picker;
    const std::string queries = workspace.path("releases/query");
    const std::string messages = workspace.path("groups/feedback");
    std::string operation_id;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                        .contains("value"));
        json state;
        for (int i = 0; i < 400; ++i) {
            state = session.invoke("get_state", json::object());
            if (state["value"]["connection"] == "online") break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(state["value"]["connection"], "online") << state.dump();

        // Without task planning a membership query is refused before anything is sent.
        EXPECT_EQ(session.invoke("release_query",
                                 {{"profile", profile},
                                  {"query", {{"kind", "memberships"}, {"task_ids", {kSeededTask}}}}}),
                  error("This service does not expose task group membership yet."));
        EXPECT_EQ(posts_to(service, queries), 0u);

        // Out of reach, a query asked before answers its stored reply, one never asked null.
        const json list = {{"profile", profile},
                           {"query", {{"kind", "list"}, {"before", nullptr}, {"watermark", nullptr}}}};
        const json online = session.invoke("release_query", list);
        ASSERT_EQ(online["value"]["stale"], false) << online.dump();
        torvi::testing::Reply dropped;
        dropped.drop = true;
        workspace.fault("POST", "releases/query", dropped);
        const json stored = session.invoke("release_query", list);
        EXPECT_EQ(stored["value"]["stale"], true) << stored.dump();
        EXPECT_EQ(stored["value"]["data"], online["value"]["data"]);
        EXPECT_EQ(stored["value"]["error"],
                  "Cannot reach the workspace service. Changes remain on this device.");
        const json never = session.invoke(
            "release_query", {{"profile", profile},
                              {"query", {{"kind", "detail"},
                                         {"release_id", kWindowGroup},
                                         {"plan_version", nullptr}}}});
        EXPECT_EQ(never["value"]["stale"], true) << never.dump();
        EXPECT_TRUE(never["value"]["data"].is_null());
        workspace.clear_faults();

        // A preview of anything but an import sends nothing.
        const json update = {{"kind", "update_plan"},   {"release_id", kWindowGroup},
                             {"expected_version", 1},   {"name", "Renamed"},
                             {"purpose", "Ship it"},    {"changes", json::array()}};
        EXPECT_EQ(session.invoke("preview_release", {{"profile", profile}, {"request", update}}),
                  error("The release request was rejected. Refresh its plan and review this "
                        "saved operation."));
        EXPECT_EQ(posts_to(service, workspace.path("releases/preview")), 0u);

        // The same change twice without an identity is one saved operation.
        const json first =
            session.invoke("mutate_release", {{"profile", profile}, {"request", import_plan("a")}});
        ASSERT_EQ(first["value"]["state"], "confirmed") << first.dump();
        const json again =
            session.invoke("mutate_release", {{"profile", profile}, {"request", import_plan("a")}});
        EXPECT_EQ(again["value"]["operation_id"], first["value"]["operation_id"]) << again.dump();
        const json journal = session.invoke("release_operations", {{"profile", profile}});
        EXPECT_EQ(journal["value"].size(), 1u) << journal.dump();

        // Group messages: an empty journal, an unknown identity, a confirmed one not resent.
        EXPECT_EQ(session.invoke("group_feedback_operations", {{"profile", profile}}),
                  value(json::array()));
        const std::string message_id = "4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
        EXPECT_EQ(session.invoke("retry_group_feedback",
                                 {{"profile", profile}, {"operationId", message_id}}),
                  error("Group message could not be confirmed. Recover the saved operation "
                        "before sending again."));
        const json message = {{"group_id", kWindowGroup},  {"plan_version", 1},
                              {"binding_id", kWindowBinding}, {"binding_generation", 2},
                              {"body", "Please rebase"}};
        const json published = session.invoke(
            "publish_group_feedback",
            {{"profile", profile}, {"operationId", message_id}, {"request", message}});
        ASSERT_EQ(published["value"]["state"], "confirmed") << published.dump();
        EXPECT_EQ(posts_to(service, messages), 1u);
        EXPECT_EQ(session.invoke("retry_group_feedback",
                                 {{"profile", profile}, {"operationId", message_id}}),
                  published);
        EXPECT_EQ(posts_to(service, messages), 1u);

        // A change waits for its held reply when the window is told to end.
        operation_id =
            terminate_while_held(session, service, workspace, "releases/commands", "mutate_release",
                                 {{"profile", profile}, {"request", import_plan("held")}});
    }
    ASSERT_FALSE(operation_id.empty());
    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json listed = first_value(session, "release_operations", {{"profile", profile}});
    json saved;
    for (const json& operation : listed["value"])
        if (operation["operation_id"] == operation_id) saved = operation;
    ASSERT_EQ(saved["state"], "pending") << listed.dump();
    const json retried =
        session.invoke("retry_release_operation", {{"profile", profile}, {"operationId", operation_id}});
    EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
    EXPECT_EQ(workspace.effects(operation_id), 1u);
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace

namespace {

// An RGB PNG of noise, `width` × `height`: large ones take the image preparation a while.
std::string noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::vector<std::uint16_t> samples(std::size_t{width} * height * 3);
    for (auto& sample : samples) {
        seed = seed * 1103515245u + 12345u;
        sample = static_cast<std::uint16_t>(seed >> 24);
    }
    return png_builder::png(width, height, 8, 2, samples);
}

TEST(ShellWindowImages, PickedImagesAreStagedAllOrNothingAndASavedPublicationSurvivesATermination) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service, task_seed());
    torvi::testing::TempDirectory scratch;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        const auto path = scratch.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    };
    const std::string png = write("chart.png", noise_png(6, 4, 1));
    const std::string other = write("other.png", noise_png(5, 3, 2));
    const std::string text = write("notes.png", "not an image at all");
    const std::string large = write("large.png", noise_png(1400, 1000, 3));
    const std::string missing = (scratch.path() / "missing.png").string();
    const auto credential =
        credential_file(scratch.path(), workspace, workspace.device_id(), "device");
    const auto picker = scratch.path() / "picker";
    {
        std::ofstream lines(picker);
        for (const json& line :
             {json{{"paths", {credential.string()}}}, json{{"cancelled", true}},
              json{{"paths", {missing, missing, missing, missing, missing}}},
              json{{"paths", {png, other, text, png}}}, json{{"paths", {png, other, png}}},
              json{{"paths", {png, other}}}, json{{"paths", {large}}}})
            lines << line.dump() << "\n";
    }
    const json profile = {{"server_url", service.origin()},
                          {"workspace_id", workspace.workspace_id()},
                          {"user_id", workspace.user_id()},
                          {"device_id", workspace.device_id()}};
    const json task = {{"profile", profile}, {"taskId", kSeededTask}};
    torvi::testing::ShellSessionOptions options;
    options.home = scratch.path() / "home";
    options.picker_script = picker;
    std::string held_key;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                        .contains("value"));
        ASSERT_EQ(first_value(session, "image_stages", task), value(json::array()));

        EXPECT_EQ(session.invoke("choose_feedback_images", task), value(json::array()));
        EXPECT_EQ(session.invoke("choose_feedback_images", task),
                  error("Choose at most four images for one comment."));
        // The third is no image: the two staged before it go again.
        EXPECT_EQ(session.invoke("choose_feedback_images", task),
                  error("Choose a valid, non-animated PNG or JPEG within 5 MiB and 20 million "
                        "pixels. Its normalized PNG must also fit within 5 MiB."));
        EXPECT_EQ(session.invoke("image_stages", task), value(json::array()));
        const json staged = session.invoke("choose_feedback_images", task);
        ASSERT_EQ(staged["value"].size(), 3u) << staged.dump();
        EXPECT_EQ(session.invoke("choose_feedback_images", task),
                  error("A comment can contain at most four images. Remove a draft image first."));
        EXPECT_EQ(session.invoke("image_stages", task), staged);

        // A publication waits for its held upload when the window is told to end.
        json stage_ids = json::array();
        for (const json& stage : staged["value"]) stage_ids.push_back(stage["id"]);
        json publish = task;
        publish["taskVersion"] = 3;
        publish["body"] = "See the charts";
        publish["stageIds"] = stage_ids;
        held_key = terminate_while_held(session, service, workspace, "tasks/*/image-feedback",
                                        "publish_image_comment", publish);
    }
    options.picker_script.reset();
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        const json listed = first_value(session, "image_operations", task);
        ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
        EXPECT_EQ(listed["value"][0]["state"], "pending");
        const std::string operation_id = listed["value"][0]["operation_id"];
        json retry = task;
        retry["operationId"] = operation_id;
        const json retried = session.invoke("retry_image_operation", retry);
        EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
        EXPECT_EQ(workspace.effects(operation_id), 1u);
        // The retry sent the saved frame again, byte for byte, under the same key.
        std::vector<torvi::testing::RecordedRequest> uploads;
        for (const auto& request : service.requests())
            if (request.method == "POST" && request.target.ends_with("/image-feedback"))
                uploads.push_back(request);
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_EQ(uploads[0].header("Idempotency-Key"), held_key);
        EXPECT_EQ(uploads[1].header("Idempotency-Key"), held_key);
        EXPECT_TRUE(uploads[0].body == uploads[1].body);
        EXPECT_EQ(session.invoke("image_stages", task), value(json::array()));
    }
    // Ended while a large image is prepared: afterwards the draft holds it whole or not at all.
    options.picker_script = scratch.path() / "large-picker";
    std::ofstream(*options.picker_script) << json{{"paths", {large}}}.dump() << "\n";
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        ASSERT_EQ(first_value(session, "image_stages", task), value(json::array()));
        std::thread choosing([&session, &task] { (void)session.invoke("choose_feedback_images", task); });
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(session.signal(SIGTERM));
        choosing.join();
    }
    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json left = first_value(session, "image_stages", task);
    ASSERT_TRUE(left["value"].is_array()) << left.dump();
    ASSERT_LE(left["value"].size(), 1u);
    if (!left["value"].empty()) {
        EXPECT_EQ(left["value"][0]["image"]["width"], 1400);
        EXPECT_EQ(left["value"][0]["image"]["height"], 1000);
    }
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace

namespace {

const std::string kOtherTask = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// The task seed with a second task of the same member.
json two_task_seed() {
    json seed = task_seed();
    json other = seed["tasks"][0];
    other["id"] = kOtherTask;
    other["title"] = "Other";
    seed["tasks"].push_back(other);
    return seed;
}

// Base64 of `bytes` zero bytes, built in the page: the arguments of a staging of that size.
std::string zero_bytes_arguments(const json& task, std::size_t bytes) {
    const std::size_t whole = bytes / 3;
    const std::size_t rest = bytes % 3;
    const std::string tail = rest == 0 ? "" : rest == 1 ? "AA==" : "AAA=";
    return "Object.assign(" + task.dump() + ", {caption: \"\", bytes: \"AAAA\".repeat(" +
           std::to_string(whole) + ") + " + json(tail).dump() + "})";
}

// The first state whose connection is `connection` (20 seconds at most).
json state_with(ShellSession& session, const std::string& connection) {
    json state;
    for (int i = 0; i < 400; ++i) {
        state = session.invoke("get_state", json::object());
        if (state["value"]["connection"] == connection) break;
        std::this_thread::sleep_for(50ms);
    }
    return state;
}

// The interface's staging commands through the real window: the size check and the argument
// refusals, a refusal answered while a held upload keeps the operation lock, a stage removed
// twice, retries refused with nothing sent, and stagings waiting for the image work that a
// held download keeps, answered by the guard once the workspace was disconnected or replaced.
TEST(ShellWindowImages, StagingRefusalsAndWaitsAnswerThroughTheWindow) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service, two_task_seed());
    torvi::testing::TempDirectory scratch;
    const auto credential =
        credential_file(scratch.path(), workspace, workspace.device_id(), "device");
    json other_device = workspace.add_device(workspace.user_id());
    other_device["expires_at"] = "2099-01-01T00:00:00Z";
    const auto other_credential = scratch.path() / "other.json";
    std::ofstream(other_credential) << other_device.dump();
    const auto picker = scratch.path() / "picker";
    {
        std::ofstream lines(picker);
        for (const auto& file : {credential, credential, other_credential, credential})
            lines << json{{"paths", {file.string()}}}.dump() << "\n";
    }
    const json profile = {{"server_url", service.origin()},
                          {"workspace_id", workspace.workspace_id()},
                          {"user_id", workspace.user_id()},
                          {"device_id", workspace.device_id()}};
    const json task = {{"profile", profile}, {"taskId", kSeededTask}};
    const auto with = [&task](json more) {
        json arguments = task;
        arguments.update(more);
        return arguments;
    };
    const auto stage = [&](ShellSession& session, std::uint32_t seed) {
        return session.invoke("stage_feedback_image",
                              with({{"bytes", torvi::crypto::base64_encode(noise_png(6, 4, seed))},
                                    {"caption", ""}}));
    };
    // The same staging with the image as the command's body, as the page pastes or drops it.
    const std::string caption_only = with({{"caption", ""}}).dump();
    const auto stage_body = [&](ShellSession& session, std::uint32_t seed) {
        const std::string png = noise_png(6, 4, seed);
        return session.invoke_with_body("stage_feedback_image", caption_only,
                                        "new Uint8Array(" +
                                            json(std::vector<std::uint8_t>(png.begin(), png.end())).dump() +
                                            ")");
    };
    const auto zero_body = [&](ShellSession& session, std::size_t bytes) {
        return session.invoke_with_body("stage_feedback_image", caption_only,
                                        "new Blob([new Uint8Array(" + std::to_string(bytes) + ")])");
    };
    const std::string too_large = "Images must fit within 5 MiB before normalization.";
    const std::string not_an_image =
        "Choose a valid, non-animated PNG or JPEG within 5 MiB and 20 million pixels. Its "
        "normalized PNG must also fit within 5 MiB.";
    const std::string uploads_route = workspace.path("tasks/" + kSeededTask + "/image-feedback");
    const std::string images_route = "tasks/*/feedback/*/versions/*/images/*";
    torvi::testing::ShellSessionOptions options;
    options.home = scratch.path() / "home";
    options.picker_script = picker;
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                    .contains("value"));
    ASSERT_EQ(first_value(session, "image_stages", task), value(json::array()));

    // Arguments that are no Base64 text.
    EXPECT_EQ(session.invoke("stage_feedback_image",
                             with({{"bytes", json::array({137, 80, 78, 71})}, {"caption", ""}})),
              error("Command stage_feedback_image: argument bytes must be a string."));
    for (const char* text : {"iVBORw0KGgo", "iVBO Rw0K", "iVBORw0KGgo=="}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(session.invoke("stage_feedback_image", with({{"bytes", text}, {"caption", ""}})),
                  error("Command stage_feedback_image: argument bytes must be Base64 text."));
    }

    // A publication of three images whose upload the service holds keeps the operation lock;
    // a staging over the limit is refused meanwhile.
    json stage_ids = json::array();
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        const json staged = stage(session, seed);
        ASSERT_TRUE(staged.contains("value")) << staged.dump();
        stage_ids.push_back(staged["value"]["id"]);
    }
    workspace.hold_before("POST", "tasks/*/image-feedback", "upload", 1);
    json published;
    std::thread publishing([&] {
        published = session.invoke(
            "publish_image_comment",
            with({{"taskVersion", 3}, {"body", "Three views"}, {"stageIds", stage_ids}}));
    });
    ASSERT_TRUE(service.wait_for_held("upload", 1, 20s));
    EXPECT_EQ(session.invoke_js("stage_feedback_image", zero_bytes_arguments(task, 5'242'881)),
              error(too_large));
    EXPECT_EQ(session.invoke_js("stage_feedback_image",
                                "Object.assign(" + task.dump() +
                                    R"(, {caption: "", bytes: "A".repeat(6990509)}))"),
              error(too_large));
    EXPECT_EQ(zero_body(session, 5'242'881), error(too_large));
    EXPECT_EQ(service.held("upload"), 1u);
    service.release("upload");
    publishing.join();
    ASSERT_EQ(published["value"]["state"], "confirmed") << published.dump();
    // Exactly the limit passes the size check and reaches the decoder, which finds no image.
    EXPECT_EQ(session.invoke_js("stage_feedback_image", zero_bytes_arguments(task, 5'242'880)),
              error(not_an_image));
    EXPECT_EQ(zero_body(session, 5'242'880), error(not_an_image));

    // A stage removed twice, staged from a body.
    const json removed = stage_body(session, 4);
    ASSERT_TRUE(removed.contains("value")) << removed.dump();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(session.invoke("remove_image_stage", with({{"stageId", removed["value"]["id"]}})),
                  value(nullptr));
    EXPECT_EQ(session.invoke("image_stages", task), value(json::array()));

    // Another task's retry: refused, nothing sent.
    const std::string operation_id = published["value"]["operation_id"];
    json elsewhere = with({{"operationId", operation_id}});
    elsewhere["taskId"] = kOtherTask;
    EXPECT_EQ(session.invoke("retry_image_operation", elsewhere),
              error("This image publication is unavailable for this task."));
    EXPECT_EQ(posts_to(service, uploads_route), 1u);

    // Each image is read once, its download held so that the reading keeps the image work.
    const auto reading = [&](std::size_t image) {
        return with({{"feedbackId", published["value"]["receipt"]["feedback_id"]},
                     {"feedbackVersion", 1},
                     {"imageId", stage_ids[image]}});
    };
    // (A released hold lets later requests under its name go too: each reading has its own.)
    const auto hold_a_reading = [&](std::size_t image, json& answer) {
        const std::string hold = "download" + std::to_string(image);
        workspace.hold_before("GET", images_route, hold, 1);
        std::thread reader([&session, &answer, arguments = reading(image)] {
            answer = session.invoke("feedback_image", arguments);
        });
        EXPECT_TRUE(service.wait_for_held(hold, 1, 20s));
        return reader;
    };

    // A second preparation waits for the image work; the draft answers meanwhile.
    {
        json read;
        std::thread reader = hold_a_reading(0, read);
        std::atomic<bool> answered = false;
        json staged;
        std::thread staging([&] {
            staged = stage(session, 5);
            answered = true;
        });
        EXPECT_EQ(session.invoke("image_stages", task), value(json::array()));
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(answered);
        service.release("download0");
        reader.join();
        staging.join();
        EXPECT_TRUE(read["value"].is_string() &&
                    read["value"].get<std::string>().starts_with("data:image/png;base64,"))
            << read.dump();
        ASSERT_TRUE(staged.contains("value")) << staged.dump();
        EXPECT_EQ(session.invoke("image_stages", task), value(json::array({staged["value"]})));
        EXPECT_EQ(session.invoke("remove_image_stage", with({{"stageId", staged["value"]["id"]}})),
                  value(nullptr));
    }

    // The workspace disconnected, then replaced by another device, while a staging waits: the
    // guard's sentence answers it and no stage is left.
    struct Change {
        const char* name;
        std::string command;
        json arguments;
        std::string connection;
    };
    const Change changes[] = {
        {"disconnected", "disconnect_workspace", json::object(), "disconnected"},
        {"replaced", "connect_workspace", {{"serverUrl", service.origin()}}, "online"},
    };
    std::size_t image = 1;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        json read;
        const std::size_t held = image++;
        std::thread reader = hold_a_reading(held, read);
        json staged;
        std::thread staging([&] { staged = stage(session, 6); });
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(session.invoke(change.command, change.arguments).contains("value"));
        EXPECT_EQ(state_with(session, change.connection)["value"]["connection"], change.connection);
        service.release("download" + std::to_string(held));
        reader.join();
        staging.join();
        ASSERT_TRUE(staged.contains("error")) << staged.dump();
        if (change.connection == "disconnected") {
            EXPECT_EQ(staged, error("Connect a workspace first."));
        }
        // Back under the first device: its draft holds no stage of the refused preparation.
        ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                        .contains("value"));
        EXPECT_EQ(first_value(session, "image_stages", task), value(json::array()));
    }
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace

namespace {

// Connects through the picker; the first view that is online, else the last one.
json connected_online(ShellSession& session, const std::string& origin) {
    if (!session.invoke("connect_workspace", {{"serverUrl", origin}}).contains("value")) return {};
    return state_with(session, "online");
}

// Review commands through the real window: a query, a change and the history page; then a
// change whose reply the service holds when the window is told to end, found pending after
// the restart and confirmed by its retry with the service applying it once.
TEST(ShellWindowReviews, ReviewCommandsAnswerAndAHeldChangeSurvivesATermination) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    using torvi::testing::ReviewSeed;
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service, ReviewSeed::seed());
    torvi::testing::TempDirectory scratch;
    const auto picker = scratch.path() / "picker";
    const auto credential =
        credential_file(scratch.path(), workspace, workspace.device_id(), "device");
    std::ofstream(picker) << json{{"paths", {credential.string()}}}.dump() << "\n";
    const json profile = {{"server_url", service.origin()},
                          {"workspace_id", workspace.workspace_id()},
                          {"user_id", workspace.user_id()},
                          {"device_id", workspace.device_id()}};
    torvi::testing::ShellSessionOptions options;
    options.home = scratch.path() / "home";
    options.picker_script = picker;
    std::string operation_id;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        const json state = connected_online(session, service.origin());
        ASSERT_EQ(state["value"]["connection"], "online") << state.dump();

        const json queried = session.invoke(
            "review_query", {{"profile", profile}, {"query", {{"kind", "repositories"}}}});
        EXPECT_EQ(queried["value"]["stale"], false) << queried.dump();
        EXPECT_EQ(queried["value"]["data"]["items"].size(), 2u);
        const json commented = session.invoke(
            "mutate_review", {{"profile", profile}, {"request", ReviewSeed::comment()}});
        ASSERT_EQ(commented["value"]["state"], "confirmed") << commented.dump();
        const json page = session.invoke(
            "review_operations_page", {{"profile", profile}, {"taskId", ReviewSeed::kTask}});
        ASSERT_EQ(page["value"]["operations"].size(), 1u) << page.dump();
        EXPECT_EQ(page["value"]["operations"][0]["operation_id"],
                  commented["value"]["operation_id"]);
        EXPECT_TRUE(page["value"]["next_before"].is_null());

        operation_id = terminate_while_held(
            session, service, workspace, "reviews/commands", "mutate_review",
            {{"profile", profile}, {"request", ReviewSeed::register_repository()}});
    }
    ASSERT_FALSE(operation_id.empty());
    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json listed = first_value(session, "review_operations", {{"profile", profile}});
    json saved;
    for (const json& operation : listed["value"])
        if (operation["operation_id"] == operation_id) saved = operation;
    ASSERT_EQ(saved["state"], "pending") << listed.dump();
    const json retried = session.invoke("retry_review_operation",
                                        {{"profile", profile}, {"operationId", operation_id}});
    EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
    EXPECT_EQ(workspace.effects(operation_id), 1u);
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace

namespace {

const std::string kFreshRepository = "00000000-0000-4000-8000-000000000402";

// The review seed with one more shared repository, without any checkpoint yet.
json publication_seed() {
    json seeded = torvi::testing::ReviewSeed::seed();
    seeded["reviews"]["repositories"].push_back(
        {{"id", kFreshRepository},
         {"workspace_id", std::string(torvi::testing::FakeWorkspace::kWorkspaceId)},
         {"key", "github.com/acme/fresh"},
         {"name", "Acme Fresh"}});
    return seeded;
}

std::string head_of(const torvi::testing::GitFixture& git, const std::filesystem::path& repository) {
    const auto file = git.root() / "head";
    torvi::testing::shell("git -C " + torvi::testing::quoted(repository.string()) +
                          " rev-parse HEAD > " + torvi::testing::quoted(file.string()));
    std::ifstream in(file);
    std::string text;
    in >> text;
    return text;
}

// The `git` found on this process's search path.
std::filesystem::path real_git() {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const auto candidate = std::filesystem::path(path.substr(start, end - start)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "/usr/bin/git";
}

// A `git` in `directory` that stops in a checkpoint's file listing, having made the file
// "paused", until the file "release" appears there (a minute at most). Each run's arguments
// are added to the file "runs" there.
void pausing_git(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    const auto script = directory / "git";
    const std::string folder = torvi::testing::quoted(directory.string());
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$*\" >> " << folder << "/runs\n"
                          << "case \" $* \" in *\" diff-tree \"*)\n"
                          << "  touch " << folder << "/paused\n"
                          << "  i=0\n"
                          << "  while [ ! -e " << folder << "/release ] && [ $i -lt 1200 ]; do\n"
                          << "    sleep 0.05; i=$((i+1))\n"
                          << "  done;;\n"
                          << "esac\n"
                          << "exec " << torvi::testing::quoted(real_git().string()) << " \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

bool appears(const std::filesystem::path& file) {
    for (int i = 0; i < 1200; ++i) {
        if (std::filesystem::exists(file)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// What a stopped window left in its cache databases: each one's integrity check, the saved
// review operations (id and state) and the saved review sources.
struct SavedReviews {
    std::vector<std::string> integrity;
    std::vector<std::pair<std::string, std::string>> operations;
    std::vector<json> sources;
};

SavedReviews saved_reviews(const std::filesystem::path& home) {
    namespace sqlite = torvi_client::sqlite;
    SavedReviews saved;
    const auto data = home / ".local/share/dev.torvi.desktop";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        if (entry.path().extension() != ".sqlite") continue;
        auto database = sqlite::Database::open(entry.path().string(), SQLITE_OPEN_READWRITE);
        if (!database) {
            saved.integrity.push_back("cannot open " + entry.path().string());
            continue;
        }
        const auto rows = [&](const std::string& sql, auto each) {
            auto statement = database->prepare(sql);
            if (!statement) return;
            while (statement->step().value_or(false)) each(*statement);
        };
        rows("PRAGMA integrity_check",
             [&](sqlite::Statement& s) { saved.integrity.push_back(s.text(0).value_or("")); });
        bool reviews = false;
        rows("SELECT 1 FROM sqlite_master WHERE name='review_operations'",
             [&](sqlite::Statement&) { reviews = true; });
        if (!reviews) continue;
        rows("SELECT operation_id, state FROM review_operations", [&](sqlite::Statement& s) {
            saved.operations.emplace_back(s.text(0).value_or(""), s.text(1).value_or(""));
        });
        rows("SELECT value FROM review_sources", [&](sqlite::Statement& s) {
            saved.sources.push_back(json::parse(s.text(0).value_or("null")));
        });
    }
    return saved;
}

// Where a publication is when the window is told to end.
enum class Inside {
    watcher_capture,  // the watcher's pass, in the capture's git
    watcher_send,     // the watcher's pass, its publication held by the service
    command_capture,  // the publish_checkpoint command, in the capture's git
};

// A saved source of a repository whose head moved since it was saved; the window ends by SIGTERM
// while the publication is `inside`: the watcher's cases in a window of its own (not driven, so
// that its exit status shows), which must end with 0; the command's case from a driven page. Afterwards the cache files pass their integrity check, no capture
// scratch is left, the source is as saved or fully updated, and the journal holds nothing or
// one pending publication that a retry confirms, applied once at the service.
void terminated_while_publishing(Inside inside) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service, publication_seed());
    torvi::testing::TempDirectory scratch;
    torvi::testing::GitFixture git;
    const auto repository = git.repository("project/app");
    const std::string first = head_of(git, repository);
    const auto credential =
        credential_file(scratch.path(), workspace, workspace.device_id(), "device");
    const auto picker = scratch.path() / "picker";
    std::ofstream(picker) << json{{"paths", {credential.string()}}}.dump() << "\n"
                          << json{{"paths", {(git.root() / "project").string()}}}.dump() << "\n";
    const json profile = {{"server_url", service.origin()},
                          {"workspace_id", workspace.workspace_id()},
                          {"user_id", workspace.user_id()},
                          {"device_id", workspace.device_id()}};
    const bool by_command = inside == Inside::command_capture;
    torvi::testing::ShellSessionOptions options;
    options.home = scratch.path() / "home";
    options.picker_script = picker;
    json source;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        ASSERT_EQ(connected_online(session, service.origin())["value"]["connection"], "online");
        const json chosen = session.invoke("choose_repository_folder", json::object());
        ASSERT_EQ(chosen["value"]["discovery"]["repositories"].size(), 1u) << chosen.dump();
        const json worktree = chosen["value"]["discovery"]["repositories"][0]["worktree_id"];
        const json previewed = session.invoke("preview_checkpoint", {{"profile", profile},
                                                                     {"taskId", torvi::testing::ReviewSeed::kTask},
                                                                     {"worktreeId", worktree},
                                                                     {"baseRevision", first},
                                                                     {"repositoryId", nullptr}});
        ASSERT_TRUE(previewed["value"].contains("identity_fingerprint")) << previewed.dump();
        const json saved = session.invoke(
            "save_review_source",
            {{"profile", profile},
             {"taskId", torvi::testing::ReviewSeed::kTask},
             {"repositoryId", kFreshRepository},
             {"worktreeId", worktree},
             {"baseRevision", first},
             {"mode", by_command ? "manual" : "commit"},
             {"enabled", true},
             {"expectedIdentity", previewed["value"]["identity_fingerprint"]}});
        ASSERT_TRUE(saved.contains("value")) << saved.dump();
        source = saved["value"];
        EXPECT_EQ(source["last_head"], first);
    }
    git.write(repository, "src/app.txt", "one\ntwo\n");
    git.commit_all(repository, "Add the app");
    const std::string second = head_of(git, repository);

    const auto tools = scratch.path() / "tools";
    const auto temporary = scratch.path() / "tmp";
    std::filesystem::create_directories(temporary);
    std::map<std::string, std::string> environment = {
        {"HOME", options.home->string()},
        {"TORVI_TEST_APPLICATION_ID", "dev.torvi.test.pub" + std::to_string(static_cast<int>(inside)) +
                                          "p" + std::to_string(getpid())},
        {"TMPDIR", temporary.string()}};
    if (inside == Inside::watcher_send) {
        workspace.hold_before("POST", "reviews/commands", "held", 1);
    } else {
        pausing_git(tools);
        environment["PATH"] = tools.string() + ":" + std::getenv("PATH");
    }
    if (by_command) {
        // The command comes from the page of a driven window, whose exit status its driver
        // keeps: this case shows the window gone after the signal.
        torvi::testing::ShellSessionOptions driven = options;
        driven.picker_script.reset();
        driven.environment = {{"TMPDIR", temporary.string()}, {"PATH", environment["PATH"]}};
        auto opened = ShellSession::open(TORVI_EXECUTABLE, driven);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        // Publication needs the connection online, and the restored one answers other
        // commands before that (a loaded machine's sync can take seconds).
        const json state = state_with(session, "online");
        ASSERT_EQ(state["value"]["connection"], "online") << state.dump();
        const json arguments = {{"profile", profile}, {"sourceId", source["id"]}};
        json published;
        std::atomic<bool> answered = false;
        std::thread publishing([&session, &published, &answered, arguments] {
            published = session.invoke("publish_checkpoint", arguments);
            answered = true;
        });
        // An answer before the pause says why the capture was never reached.
        bool paused = false;
        for (int i = 0; i < 1200 && !paused && !answered; ++i) {
            paused = std::filesystem::exists(tools / "paused");
            if (!paused) std::this_thread::sleep_for(50ms);
        }
        const pid_t window = session.window_pid();
        ::kill(window, SIGTERM);
        std::this_thread::sleep_for(300ms);
        std::ofstream(tools / "release");
        EXPECT_TRUE(gone_within_twenty_seconds(window));
        publishing.join();
        EXPECT_TRUE(paused) << "publish_checkpoint answered " << published.dump()
                            << "\ngit ran:\n" << torvi::testing::read_file(tools / "runs");
    } else {
        auto process = TorviProcess::start(TORVI_EXECUTABLE, {}, environment, scratch.path() / "stderr");
        ASSERT_TRUE(process);
        const auto endpoint = *options.home / ".local/share/dev.torvi.desktop/control/endpoint.json";
        ASSERT_TRUE(appears(endpoint)) << process->standard_error();
        if (inside == Inside::watcher_send)
            EXPECT_TRUE(service.wait_for_held("held", 1, 60s));
        else
            EXPECT_TRUE(appears(tools / "paused"));
        process->signal(SIGTERM);
        // The capture's git goes on a little after the signal, as a slow one would.
        std::this_thread::sleep_for(300ms);
        std::ofstream(tools / "release");
        EXPECT_EQ(process->wait(60s), 0) << process->standard_error();
        service.release("held");
    }

    const SavedReviews left = saved_reviews(*options.home);
    EXPECT_FALSE(left.integrity.empty());
    for (const std::string& answer : left.integrity) EXPECT_EQ(answer, "ok");
    for (const auto& entry : std::filesystem::directory_iterator(temporary))
        EXPECT_FALSE(entry.path().filename().string().starts_with("torvi-checkpoint-"))
            << entry.path();
    ASSERT_EQ(left.sources.size(), 1u);
    json updated = source;
    updated["last_head"] = second;
    EXPECT_TRUE(left.sources[0] == source || left.sources[0] == updated) << left.sources[0].dump();
    ASSERT_LE(left.operations.size(), 1u);
    if (inside == Inside::watcher_send) {
        ASSERT_EQ(left.operations.size(), 1u);
    }

    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    if (!left.operations.empty()) {
        const auto& [operation_id, state] = left.operations[0];
        EXPECT_EQ(state, "pending");
        (void)first_value(session, "review_operations", {{"profile", profile}});
        const json retried = session.invoke("retry_review_operation",
                                            {{"profile", profile}, {"operationId", operation_id}});
        EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
        EXPECT_EQ(workspace.effects(operation_id), 1u);
    }
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

TEST(ShellWindowPublication, TerminatedWhileTheWatcherCapturesACheckpoint) {
    terminated_while_publishing(Inside::watcher_capture);
}

TEST(ShellWindowPublication, TerminatedWhileTheWatchersPublicationIsHeld) {
    terminated_while_publishing(Inside::watcher_send);
}

TEST(ShellWindowPublication, TerminatedWhilePublishCheckpointCaptures) {
    terminated_while_publishing(Inside::command_capture);
}

}  // namespace
}  // namespace shell_window_test
