// Checkpoint publication through the real window: the window terminated while the watcher
// captures or publishes, or while publish_checkpoint captures.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_publication_test {
namespace {

using namespace shell_window_fixture;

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
    JoinedWorkspace joined(publication_seed());
    auto& [service, workspace, scratch, credential, profile, options] = joined;
    torvi::testing::GitFixture git;
    const auto repository = git.repository("project/app");
    const std::string first = head_of(git, repository);
    joined.answer_picker({json{{"paths", {credential.string()}}},
                          json{{"paths", {(git.root() / "project").string()}}}});
    const bool by_command = inside == Inside::command_capture;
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
}  // namespace shell_window_publication_test
