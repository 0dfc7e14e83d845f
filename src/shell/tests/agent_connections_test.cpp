// Agent connection preparation, the agent view and disconnection against the fake workspace
// (online, one task assigned to the user and one to another user), the connection's real
// connector engine, real `git` repositories chosen through the picker, and the launch files
// on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/shell_fixture.h"
#include "torvi/json/record.h"
#include "torvi/shell/agent_connections.h"
#include "torvi/testing/connector_records.h"
#include "torvi/testing/connector_store_file.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_bridge/agent/texts.h"

namespace torvi::shell::agent_connections_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Shell;

// The first two tasks are seeded with the workspace's user as assignee and the third with
// kOtherUser. The refusal tests depend on that difference.
const std::string kMine = "5f0e4c1a-9b2d-4e6f-8a7b-1c2d3e4f5a6b";
const std::string kAlsoMine = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
const std::string kTheirs = "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d";
const std::string kOtherUser = "0f1e2d3c-4b5a-4968-8776-655443322110";
// These sentences are compared as whole text, so a change of wording in the shell has to be
// repeated here.
const std::string kResumeSentence = "Enter a valid resume ID of at most 512 bytes.";
const std::string kProviderSentence = "Choose Claude Code or Codex.";
const std::string kConflict =
    "The conversation or destination has an active connection. Read connections and explicitly "
    "replace its exact ID.";
const std::string kNeedsOnlineTask =
    "Connect online and choose a task assigned to you before preparing an agent connection.";
const std::string kWorktreeCount = "Choose between one and 32 distinct worktrees.";

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string rather than an error.
std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test its own fake service, workspace, directories, repositories and a shell that is
// already online. Tests that need worktrees must call choose_folder first, because the request
// builders look up the IDs it collects.
class Preparation : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here leaves the shell empty, which TearDown has to allow for.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
        // The tasks are added before connecting, because connect waits until the view shows all
        // three.
        workspace.add_task({{"task_id", kMine}, {"title", "Mine"},
                            {"assignee_user_id", workspace.user_id()}});
        workspace.add_task({{"task_id", kAlsoMine}, {"title", "Also mine"},
                            {"assignee_user_id", workspace.user_id()}});
        workspace.add_task({{"task_id", kTheirs}, {"title", "Theirs"},
                            {"assignee_user_id", kOtherUser}});
        first = git.repository("project/first");
        second = git.repository("project/second");
        shell.emplace(directory.path());
        connect();
    }
    void TearDown() override {
        // The shell is destroyed before its keyring items are forgotten, so it is no longer
        // running when they go. After a skip no shell was made and there is nothing to forget.
        shell.reset();
        if (!IsSkipped()) testing::forget_keyring_items(directory.path());
    }

    // Also called again by a test that has disconnected the workspace, hence the wait below for a
    // fresh view.
    void connect() {
        const auto file = testing::write_credential(scratch.path() / "device.json", workspace);
        const json view = shell->connect(file, service->origin());
        ASSERT_FALSE(view.contains("failure")) << view.dump();
        // The view of this connection, not a publication of an earlier one.
        json state;
        // Polls up to 400 times, 50 ms apart, so it gives up after about 20 seconds.
        for (int i = 0; i < 400; ++i) {
            state = shell->call("get_state");
            if (state["connection"] == "online" && state["tasks"].size() == 3) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(state["connection"], "online") << state.dump();
    }

    // The picker's answer is queued before the command that opens it. The folder chosen is the
    // parent of both repositories, so one discovery finds the two, and their IDs are stored by
    // path for worktree().
    void choose_folder() {
        shell->app->answer_next_picker(
            std::vector<std::filesystem::path>{git.root() / "project"});
        const json chosen = shell->call("choose_repository_folder");
        ASSERT_FALSE(chosen.contains("failure")) << chosen.dump();
        for (const auto& repository : chosen["discovery"]["repositories"])
            worktrees[repository["path"].get<std::string>()] = repository["worktree_id"];
    }

    // Throws when the path was not discovered, which is what happens if choose_folder has not run.
    std::string worktree(const std::filesystem::path& path) { return worktrees.at(path.string()); }

    // Built from the current view, so it names the identity that is connected now. It has to be
    // taken while the workspace is still connected if it is to be used after a disconnection.
    json profile() {
        const json view = shell->call("get_state");
        return {{"server_url", view["server_url"]}, {"workspace_id", view["workspace_id"]},
                {"user_id", view["user_id"]}, {"device_id", view["device_id"]}};
    }

    // A task preparation of the first repository with Claude Code.
    json request() {
        // A valid request to start from. Tests change single fields, or add resumeId or
        // replaceConnectionId.
        return {{"taskId", kMine},
                {"provider", "claude"},
                {"worktreeIds", {worktree(first)}},
                {"profile", profile()}};
    }

    json prepare(const json& arguments) { return shell->call("prepare_agent_connection", arguments); }

    // A Codex preparation of the second repository for the other task of the user.
    ScopedPreparation scoped() {
        // The values below are positional, and the empty ones are options these tests leave unset.
        // Since task and provider both differ from those of request(), this preparation can follow
        // that one without a conflict. Group tests clear the task ID and set group_id instead.
        const json p = profile();
        return ScopedPreparation{kAlsoMine,
                                 std::nullopt,
                                 "codex",
                                 {worktree(second)},
                                 std::nullopt,
                                 std::nullopt,
                                 {{p["server_url"], p["workspace_id"], p["user_id"], p["device_id"]},
                                  std::nullopt}};
    }
    // Calls the preparation directly instead of through the command, so a test can replace single
    // steps. Blocks the calling thread until the answer is there, which is why the tests that hold
    // a step run it on another thread.
    AgentAnswer prepare_with(ScopedPreparation request, PreparationSteps steps) {
        return shell->runtime.block_on(prepare_scoped_connection(shell->app->state(), shell->app,
                                                                 std::move(request),
                                                                 std::move(steps)));
    }

    // Counts from the start of the shell, including events sent while connecting, so tests take a
    // count beforehand and compare the difference.
    std::size_t count(const std::string& event) const {
        std::size_t seen = 0;
        for (const auto& e : shell->app->events()) seen += e.name == event;
        return seen;
    }
    // Goes through the whole record and keeps the latest match. The result is null when the event
    // was not sent.
    json last(const std::string& event) const {
        json found;
        for (const auto& e : shell->app->events())
            if (e.name == event) found = json::parse(e.json);
        return found;
    }

    // Reads the stored error itself under the connection's lock, so tests can check it apart from
    // the answer and the event.
    std::optional<std::string> connector_error() {
        return shell->runtime.block_on(
            [](DesktopState& state) -> platform::Task<std::optional<std::string>> {
                auto connection = co_await state.active_connection.lock();
                co_return connection->connector_error;
            }(shell->app->state()));
    }
    // The connector files lie in a directory derived from the connected profile. The service's
    // origin is part of it, so this must not be called after the service has been reset.
    std::filesystem::path connectors() const {
        return directory.path() / "connectors" /
               profiles::StoredProfile{service->origin(), workspace.workspace_id(),
                                       workspace.user_id(), workspace.device_id()}
                   .cache_key();
    }
    // The connection's state as the engine lists it, or "unlisted".
    std::string state_of(const std::string& id) {
        const json view = shell->call("get_agent_connections");
        for (const auto& c : view["connections"])
            if (c["id"] == id) return c["state"];
        return "unlisted";
    }

    // Optional so that a test can end the service and send the workspace offline. Declared before
    // the workspace, which is built on it and is therefore destroyed first.
    std::optional<torvi::testing::FakeService> service{std::in_place};
    torvi::testing::FakeWorkspace workspace{*service};
    torvi::testing::TempDirectory directory;
    torvi::testing::TempDirectory scratch;
    torvi::testing::GitFixture git;
    std::filesystem::path first;
    std::filesystem::path second;
    std::map<std::string, std::string> worktrees;
    // Optional because it is created in SetUp, once the tasks exist, and destroyed in TearDown
    // before the keyring is cleared.
    std::optional<Shell> shell;
};

// These refusals come before the rescan, so the saved repositories, both event counts, the
// connector error and the launch directory must all be as they were.
TEST_F(Preparation, RefusalsBeforeTheRescanChangeNothing) {
    choose_folder();
    const std::string saved = file_text(directory.path() / "repositories.json");
    const std::size_t repository_events = count("torvi://repositories");
    const std::size_t agent_events = count("torvi://connections");
    // Starts from a valid request and applies the change, so the refusal can only come from what
    // was changed.
    const auto with = [&](const std::function<void(json&)>& change) {
        json arguments = request();
        change(arguments);
        return arguments;
    };
    struct Case {
        const char* name;
        json arguments;
        std::string sentence;
    };
    // The first two cases also carry a bad provider, which shows that the resume ID is checked
    // first. 513 bytes is one more than the limit, and "Claude" with a capital shows that provider
    // words are matched exactly.
    const Case cases[] = {
        {"an empty resume id with a bad provider",
         with([](json& a) { a["resumeId"] = ""; a["provider"] = "cursor"; }), kResumeSentence},
        {"a 513-byte resume id with a bad provider",
         with([](json& a) { a["resumeId"] = std::string(513, 'r'); a["provider"] = "cursor"; }),
         kResumeSentence},
        {"a resume id with a control character",
         with([](json& a) { a["resumeId"] = "a\tb"; }), kResumeSentence},
        {"a bad provider", with([](json& a) { a["provider"] = "Claude"; }), kProviderSentence},
        {"another identity", with([](json& a) { a["profile"]["device_id"] = kOtherUser; }),
         "The workspace identity changed. Read status again before changing workspace state."},
        {"another user's task", with([](json& a) { a["taskId"] = kTheirs; }), kNeedsOnlineTask},
        {"a task missing from the view",
         with([](json& a) { a["taskId"] = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514"; }),
         kNeedsOnlineTask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole answer, so a refusal may carry nothing besides its sentence.
        EXPECT_EQ(prepare(c.arguments), json({{"failure", c.sentence}}));
    }
    EXPECT_EQ(file_text(directory.path() / "repositories.json"), saved);
    EXPECT_EQ(count("torvi://repositories"), repository_events);
    EXPECT_EQ(count("torvi://connections"), agent_events);
    EXPECT_FALSE(connector_error());
    EXPECT_FALSE(std::filesystem::exists(connectors() / "launch"));
}

TEST_F(Preparation, WithoutAChosenFolderTheRescanRefusesAndNothingIsStored) {
    // Written out with a made-up worktree ID, because request() would look up a worktree and no
    // folder has been chosen.
    json arguments = {{"taskId", kMine},
                      {"provider", "codex"},
                      {"worktreeIds", {"3b9e6f2a-7c1d-4e8f-a2b3-c4d5e6f7a8b9"}},
                      {"profile", profile()}};
    EXPECT_EQ(prepare(arguments), json({{"failure", "Choose a project folder first."}}));
    EXPECT_EQ(count("torvi://repositories"), 0u);
    // Unlike a bad worktree list after a rescan, this refusal is not stored as the connector
    // error.
    EXPECT_FALSE(connector_error());
    EXPECT_FALSE(std::filesystem::exists(connectors() / "launch"));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "repositories.json"));
}

// Here the rescan has already happened when the list is refused. So each case must leave a new
// scan on disk, one event for it, and the refusal stored and sent as the connector error.
TEST_F(Preparation, BadWorktreeListsAreRefusedAfterTheRescanWasSavedAndEmitted) {
    choose_folder();
    std::vector<std::string> many;
    // One ID repeated 33 times breaks both the limit and the rule of distinctness; the two share a
    // sentence.
    for (int i = 0; i < 33; ++i) many.push_back(worktree(first));
    struct Case {
        const char* name;
        json ids;
        std::string sentence;
    };
    // Zero and 33 lie just outside the allowed one to 32. The repeated list has three entries but
    // only two distinct worktrees, so it fails on the repeat and not on its length.
    const Case cases[] = {
        {"none", json::array(), kWorktreeCount},
        {"33", many, kWorktreeCount},
        {"a repeated one", {worktree(first), worktree(second), worktree(first)}, kWorktreeCount},
        {"one no longer discovered", {"3b9e6f2a-7c1d-4e8f-a2b3-c4d5e6f7a8b9"},
         "A selected worktree is no longer available. Refresh Repositories and choose it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An old scan time that only a new save replaces.
        const auto saved_file = directory.path() / "repositories.json";
        json saved = json::parse(file_text(saved_file));
        saved["last_scanned_at"] = "2000-01-01T00:00:00+00:00";
        std::ofstream(saved_file, std::ios::trunc) << saved.dump();
        const std::size_t repository_events = count("torvi://repositories");
        const std::size_t agent_events = count("torvi://connections");
        json arguments = request();
        arguments["worktreeIds"] = c.ids;
        EXPECT_EQ(prepare(arguments), json({{"failure", c.sentence}}));
        const json rescanned = json::parse(file_text(saved_file));
        EXPECT_NE(rescanned["last_scanned_at"], saved["last_scanned_at"]);
        EXPECT_EQ(count("torvi://repositories"), repository_events + 1);
        // The event must carry the same content as the file just saved.
        EXPECT_EQ(last("torvi://repositories"), rescanned);
        EXPECT_EQ(connector_error(), c.sentence);
        EXPECT_EQ(count("torvi://connections"), agent_events + 1);
        EXPECT_EQ(last("torvi://connections")["error"], c.sentence);
    }
    // None of the refused lists may have registered a connection.
    EXPECT_EQ(shell->call("get_agent_connections")["connections"], json::array());
}

// Follows one connection from its preparation through a refused second attempt to its replacement.
// The answer, the saved launches, the later view and the last event must agree with one another.
TEST_F(Preparation, AConnectionIsPreparedWithItsLaunchAndReplacedOnlyByItsExactId) {
    choose_folder();
    const json prepared = prepare(request());
    ASSERT_FALSE(prepared.contains("failure")) << prepared.dump();
    ASSERT_EQ(prepared["connections"].size(), 1u);
    const json& connection = prepared["connections"][0];
    const std::string id = connection["id"];
    // The request said "claude"; the connection is listed under the engine's word.
    EXPECT_EQ(connection["provider"], "claude_code");
    EXPECT_EQ(connection["state"], "awaiting_session");
    EXPECT_EQ(connection["task_id"], kMine);
    EXPECT_EQ(connection["session_cwd"], first.string());
    EXPECT_EQ(prepared["launch"]["connection_id"], id);
    EXPECT_EQ(prepared["launch"]["resumes_session"], false);
    EXPECT_EQ(prepared["launch"]["agent_instructions"], std::string(torvi_bridge::agent::setup_guide));
    EXPECT_EQ(prepared["launches"], json::array({prepared["launch"]}));
    EXPECT_TRUE(prepared["error"].is_null());
    EXPECT_EQ(prepared["profile"], profile());
    // Claude Code's launch: its plugin directory inside the connection's launch directory.
    EXPECT_TRUE(std::filesystem::is_directory(connectors() / "launch" / id / "claude-plugin"));
    EXPECT_NE(prepared["launch"]["command"].get<std::string>().find("--plugin-dir"),
              std::string::npos);
    // The launch root must be open to its owner alone: masked with all permission bits, the mode
    // is 0700.
    EXPECT_EQ(std::filesystem::status(connectors() / "launch").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(json::parse(file_text(connectors() / "launches.json")), prepared["launches"]);
    EXPECT_EQ(shell->call("get_agent_connections"), prepared);
    EXPECT_EQ(last("torvi://connections"), prepared);

    // The same task again with the other Claude word: refused before any rescan.
    const std::size_t repository_events = count("torvi://repositories");
    // "claude" and "claude_code" name the same provider, so changing the word must not get round
    // the conflict for this task.
    json again = request();
    again["provider"] = "claude_code";
    EXPECT_EQ(prepare(again), json({{"failure", kConflict}}));
    EXPECT_EQ(count("torvi://repositories"), repository_events);

    // Named exactly, it replaces the first, with the same kind of connection.
    again["replaceConnectionId"] = id;
    const json replaced = prepare(again);
    ASSERT_FALSE(replaced.contains("failure")) << replaced.dump();
    // The accepted replacement does rescan, exactly once, in contrast to the refused attempt
    // above.
    EXPECT_EQ(count("torvi://repositories"), repository_events + 1);
    const std::string second_id = replaced["launch"]["connection_id"];
    EXPECT_NE(second_id, id);
    bool listed = false;
    // Looks for the new ID instead of taking the first entry, since the list may still hold the
    // replaced connection.
    for (const auto& c : replaced["connections"]) {
        if (c["id"] != second_id) continue;
        listed = true;
        EXPECT_EQ(c["provider"], "claude_code");
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(shell->call("get_agent_connections")["launch"]["connection_id"], second_id);
}

// Shows the difference between a refusal at the start, which leaves no trace, and one from the
// engine, which is stored and sent as the connector error until a preparation succeeds.
TEST_F(Preparation, AResumeIdTheEngineRefusesBecomesTheConnectorError) {
    choose_folder();
    json arguments = request();
    // 257 bytes is within the 512 allowed at the start, so this ID gets as far as the engine.
    arguments["resumeId"] = std::string(257, 'r');
    const std::string invalid = "Invalid connector request.";
    EXPECT_EQ(prepare(arguments), json({{"failure", invalid}}));
    EXPECT_EQ(connector_error(), invalid);
    EXPECT_EQ(last("torvi://connections")["error"], invalid);
    EXPECT_EQ(shell->call("get_agent_connections")["connections"], json::array());
    // The launch root was made before the engine refused.
    EXPECT_TRUE(std::filesystem::is_directory(connectors() / "launch"));

    // A successful preparation clears it.
    const json prepared = prepare(request());
    ASSERT_FALSE(prepared.contains("failure")) << prepared.dump();
    EXPECT_TRUE(prepared["error"].is_null());
    EXPECT_FALSE(connector_error());
}

// A launch can fail after the engine has registered the connection. The new connection must then
// be revoked, while the one prepared earlier keeps running and its saved launch stays byte for
// byte the same.
TEST_F(Preparation, LaunchFailuresDisconnectTheNewConnectionAndKeepTheSavedLaunches) {
    choose_folder();
    const json kept = prepare(request());
    ASSERT_FALSE(kept.contains("failure")) << kept.dump();
    const std::string saved = file_text(connectors() / "launches.json");
    struct Case {
        const char* name;
        PreparationSteps steps;
        std::string sentence;
    };
    PreparationSteps no_folder;
    // Registers with the real engine and only then removes the session folder from the result, so
    // there is a real connection to take back.
    no_folder.register_connection = [](const torvi_connectors::Engine& engine,
                                       const torvi_connectors::PreparationInput& input) {
        auto prepared = engine.prepare_scope(input);
        if (prepared) prepared->view.session_cwd.reset();
        return prepared;
    };
    PreparationSteps relative_helper;
    // A relative path for the helper, with which the launch files cannot be written.
    relative_helper.executable = [] {
        return std::expected<std::filesystem::path, torvi_bridge::launch::ExecutableError>(
            "torvi");
    };
    PreparationSteps no_helper;
    no_helper.executable = [] {
        return std::expected<std::filesystem::path, torvi_bridge::launch::ExecutableError>(
            std::unexpected(torvi_bridge::launch::ExecutableError::replaced));
    };
    const Case cases[] = {
        {"the engine answers no session folder", no_folder,
         "The session folder could not be resolved."},
        {"the launch files cannot be written", relative_helper,
         "The connection was replaced, but its launch files could not be created. Prepare a new "
         "connection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prepares for the other task with Codex, so it does not conflict with the connection
        // being kept.
        const AgentAnswer answer = prepare_with(scoped(), c.steps);
        EXPECT_EQ(answer, std::unexpected(c.sentence));
        EXPECT_EQ(connector_error(), c.sentence);
        EXPECT_EQ(last("torvi://connections")["error"], c.sentence);
        // The new connection was registered and taken back; the first one still runs.
        std::size_t revoked = 0;
        const json listed = shell->call("get_agent_connections");
        for (const auto& connection : listed["connections"]) {
            if (connection["id"] == kept["launch"]["connection_id"])
                EXPECT_EQ(connection["state"], "awaiting_session");
            else
                revoked += connection["state"] == "revoked";
        }
        // At least one and not exactly one, because the second case may still list the connection
        // revoked in the first.
        EXPECT_GE(revoked, 1u);
        EXPECT_EQ(file_text(connectors() / "launches.json"), saved);
        EXPECT_EQ(shell->call("get_agent_connections")["launches"], kept["launches"]);
    }

    // A helper that cannot be located refuses before the rescan.
    const std::size_t repository_events = count("torvi://repositories");
    // The helper is located before the rescan, so this failure sends no repositories event, unlike
    // the two cases above.
    EXPECT_EQ(prepare_with(scoped(), no_helper),
              std::unexpected(std::string("Torvi could not locate its installed helper.")));
    EXPECT_EQ(count("torvi://repositories"), repository_events);
}

// Fills the saved launches up to their limit of 64, so that the next preparation has no room for
// its own and must be undone.
TEST_F(Preparation, SixtyFourLiveSavedLaunchesLeaveNoRoomAndTheNewConnectionIsDisconnected) {
    choose_folder();
    const json first_prepared = prepare(request());
    ASSERT_FALSE(first_prepared.contains("failure")) << first_prepared.dump();
    // 64 saved launches, all of the one live connection.
    json launches = json::array();
    // All copies name the one live connection, so none of them can be dropped as ended to make
    // room.
    for (int i = 0; i < 64; ++i) launches.push_back(first_prepared["launch"]);
    std::ofstream(connectors() / "launches.json", std::ios::trunc) << launches.dump();
    const std::string saved = file_text(connectors() / "launches.json");

    // Empty steps leave the preparation with its ordinary ones.
    const AgentAnswer answer = prepare_with(scoped(), {});
    const std::string sentence = "Launch instructions could not be saved. Prepare a new connection.";
    EXPECT_EQ(answer, std::unexpected(sentence));
    EXPECT_EQ(connector_error(), sentence);
    EXPECT_EQ(file_text(connectors() / "launches.json"), saved);
    const json connections = shell->call("get_agent_connections")["connections"];
    // Both connections stay listed, the older first; only the new one has been revoked.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0]["state"], "awaiting_session");
    EXPECT_EQ(connections[1]["state"], "revoked");
    EXPECT_EQ(connections[1]["provider"], "codex");
    // Its launch directory stays.
    EXPECT_TRUE(std::filesystem::is_directory(connectors() / "launch" /
                                              connections[1]["id"].get<std::string>()));
}


// The saved file is given one launch for each of four ended states and one for a connection that
// is not listed. The next preparation rewrites the file, which shows which of them it keeps.
TEST_F(Preparation, OnlyTheSavedLaunchesOfListedLiveOrFailedConnectionsAreKept) {
    choose_folder();
    // Ended connections of this task, written while the workspace is disconnected.
    ASSERT_EQ(shell->call("disconnect_workspace")["connection"], "disconnected");
    // Of these only "error" is expected to survive; the last check relies on its being the first
    // entry.
    const std::vector<std::pair<std::string, std::string>> ended = {
        {"11111111-1111-4111-8111-111111111111", "error"},
        {"22222222-2222-4222-8222-222222222222", "stale"},
        {"33333333-3333-4333-8333-333333333333", "expired"},
        {"44444444-4444-4444-8444-444444444444", "revoked"},
    };
    std::vector<torvi_connectors::Record> records;
    json launches = json::array();
    for (const auto& [id, state] : ended) {
        auto record = torvi::testing::task_record(id, kMine, 1'700'000'000, first.string());
        record.view.state = state;
        record.image_drafts_discarded = true;
        records.push_back(record);
        launches.push_back({{"connection_id", id}, {"command", "run " + state}, {"notes", json::array()}});
    }
    // Has no record in the store, so its launch belongs to no listed connection.
    launches.push_back({{"connection_id", "55555555-5555-4555-8555-555555555555"},
                        {"command", "run unlisted"},
                        {"notes", json::array()}});
    {
        // The block closes the store before connect() starts the shell's connection on the same
        // directory.
        torvi::testing::ConnectorStoreFile store(connectors() / "connections.sqlite");
        for (const auto& record : records) store.insert(record);
    }
    std::ofstream(connectors() / "launches.json", std::ios::trunc) << launches.dump();
    connect();

    const json prepared = prepare(request());
    ASSERT_FALSE(prepared.contains("failure")) << prepared.dump();
    const json saved = json::parse(file_text(connectors() / "launches.json"));
    // Six launches were in play: five written above and the new one. The failed connection's and
    // the new one remain, in that order; stale, expired, revoked and unlisted are gone.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["connection_id"], ended[0].first);
    EXPECT_EQ(saved[1]["connection_id"], prepared["launch"]["connection_id"]);
    EXPECT_EQ(state_of(ended[0].first), "error");
}

// The unknown ID is tried while an error is stored, so the test can see that the refusal neither
// replaces nor clears it and sends no event.
TEST_F(Preparation, ADisconnectionEndsTheConnectionAndAnUnknownIdChangesNothing) {
    choose_folder();
    // A failure first, so that the connector error is set.
    json arguments = request();
    // An empty list is refused after the rescan, and that kind of refusal is stored.
    arguments["worktreeIds"] = json::array();
    EXPECT_EQ(prepare(arguments), json({{"failure", kWorktreeCount}}));
    const json published = last("torvi://connections");
    const std::size_t agent_events = count("torvi://connections");

    EXPECT_EQ(shell->call("disconnect_agent_connection",
                          {{"connectionId", "9d8c7b6a-5f4e-4d3c-8b2a-190817161514"}}),
              json({{"failure", "This connection or delivery is no longer authorized."}}));
    EXPECT_EQ(connector_error(), kWorktreeCount);
    EXPECT_EQ(count("torvi://connections"), agent_events);
    EXPECT_EQ(last("torvi://connections"), published);

    const json prepared = prepare(request());
    ASSERT_FALSE(prepared.contains("failure")) << prepared.dump();
    const std::string id = prepared["launch"]["connection_id"];
    const json disconnected = shell->call("disconnect_agent_connection", {{"connectionId", id}});
    ASSERT_FALSE(disconnected.contains("failure")) << disconnected.dump();
    // The connection stays in the list as revoked instead of disappearing.
    ASSERT_EQ(disconnected["connections"].size(), 1u);
    EXPECT_EQ(disconnected["connections"][0]["state"], "revoked");
    // A revoked connection's launch is no longer shown.
    EXPECT_TRUE(disconnected["launch"].is_null());
    EXPECT_TRUE(disconnected["error"].is_null());

    // Without a workspace there is no engine to ask.
    const json arguments_before = request();
    ASSERT_EQ(shell->call("disconnect_workspace")["connection"], "disconnected");
    EXPECT_EQ(shell->call("disconnect_agent_connection", {{"connectionId", id}}),
              json({{"failure", "Connect a workspace first."}}));
    EXPECT_EQ(prepare(arguments_before), json({{"failure", "Connect a workspace first."}}));
}

// Shows which part of a preparation blocks the agent view. During the helper's lookup the view
// must answer, and during the registration it must wait, since that runs with the connection held.
TEST_F(Preparation, TheViewAnswersDuringTheRescanButWaitsWhileTheConnectionIsHeld) {
    choose_folder();
    // The helper's lookup is held: the preparation holds its two locks, not the connection.
    std::promise<void> go_on;
    std::shared_future<void> may_go_on = go_on.get_future().share();
    std::promise<void> looking;
    PreparationSteps slow_lookup;
    // Signals that the lookup has started, then waits to be let go. The promise can be fulfilled
    // only once, so these steps serve a single preparation.
    slow_lookup.executable = [&looking, may_go_on] {
        looking.set_value();
        may_go_on.wait();
        return torvi_bridge::launch::running_executable();
    };
    auto preparing =
        std::async(std::launch::async, [&] { return prepare_with(scoped(), slow_lookup); });
    looking.get_future().wait();
    // Answered while the lookup is still held; if the view needed a lock the preparation holds,
    // this call would not return.
    EXPECT_EQ(shell->call("get_agent_connections")["connections"], json::array());
    go_on.set_value();
    ASSERT_TRUE(preparing.get().has_value());

    // The registration is held inside the connection's section.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    PreparationSteps held;
    // Same pattern as the lookup, but placed inside the registration.
    held.register_connection = [&entered, released](const torvi_connectors::Engine& engine,
                                                    const torvi_connectors::PreparationInput& input) {
        entered.set_value();
        released.wait();
        return engine.prepare_scope(input);
    };
    // Uses a group in place of a task, because the preparation above already made a connection for
    // the task of scoped().
    ScopedPreparation group = scoped();
    group.task_id.clear();
    group.group_id = "6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a090";
    auto group_preparing = std::async(std::launch::async, [&] {
        return prepare_with(group, held);
    });
    entered.get_future().wait();
    auto viewing = std::async(std::launch::async, [&] { return shell->call("get_agent_connections"); });
    // Still unanswered after 300 ms means the view is waiting for the connection.
    EXPECT_EQ(viewing.wait_for(300ms), std::future_status::timeout);
    // Must come before either result is fetched, as both threads wait for it. The preparation's
    // own outcome is not judged, only that the view answers afterwards.
    release.set_value();
    (void)group_preparing.get();
    EXPECT_TRUE(viewing.get().contains("connections"));
}

// Without the service, a task and a group are refused with the same sentence, before the rescan
// and without storing an error.
TEST_F(Preparation, AnOfflineWorkspaceRefusesTaskAndGroupPreparations) {
    choose_folder();
    ScopedPreparation group = scoped();
    group.task_id.clear();
    group.group_id = "6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a090";
    // Both requests are built while still online, since the profile and worktrees come from the
    // connected state.
    const ScopedPreparation task = scoped();
    // Ends the fake service; the loop below waits for the shell to notice, for about 20 seconds at
    // most.
    service.reset();
    // The view itself must have gone offline: an earlier publication may already say so.
    bool offline = false;
    for (int i = 0; i < 400 && !offline; ++i) {
        offline = shell->call("get_state").value("connection", "") == "offline";
        if (!offline) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(offline);
    const std::size_t repository_events = count("torvi://repositories");
    EXPECT_EQ(prepare_with(group, {}), std::unexpected(kNeedsOnlineTask));
    EXPECT_EQ(prepare_with(task, {}), std::unexpected(kNeedsOnlineTask));
    EXPECT_EQ(count("torvi://repositories"), repository_events);
    EXPECT_FALSE(connector_error());
}

}  // namespace
}  // namespace torvi::shell::agent_connections_test
