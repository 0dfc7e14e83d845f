// The publication watcher publishing a checkpoint of 64 changed files (every line of each
// rewritten) against the in-process fake workspace on loopback, with two
// commands issued while its pass holds the operation lock:
//   review_operations  waits for that lock, so about one pass;
//   get_state          takes no lock: within a frame (16 ms);
// next to the capture of the same change alone, and beside it the floor of the pass: its Git
// work as the pass does it (the head read, and the capture between the identity proofs before
// and after each), one durable SQLite commit of the request's text, and one parse of that
// text with the client's reader, as the read-back parses the checkpoint. The token goes
// through the session's keyring, so the run needs one (scripts/test-session starts it).
// Prints one JSON line: {"runs", "pass_median_ms", "capture_median_ms", "git_median_ms",
// "commit_median_ms", "parse_median_ms", "floor_median_ms", "review_operations_median_ms",
// "get_state_median_ms", "skipped_passes"}.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/scratch_directory.h"
#include "torvi/platform/runtime.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/shell/app.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/connection.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/reviews/watch.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/review_seed.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_repositories/checkpoints/capture.h"
#include "torvi_repositories/checkpoints/queries.h"

namespace {

namespace fs = std::filesystem;
namespace platform = torvi::platform;
namespace shell = torvi::shell;
using nlohmann::json;
using torvi::testing::ReviewSeed;
using Clock = std::chrono::steady_clock;

// Bounds both outcomes: the loop in main ends after ten counted passes or ten skipped ones, so it
// makes at most 19 attempts.
constexpr int kRuns = 10;
constexpr int kFiles = 64;
// The seed adds a repository with this id and save_review_source names it again, so the two uses
// must stay the same.
const std::string kRepository = "00000000-0000-4000-8000-000000000402";

// The window stands aside: events are dropped and the one picker gives the credential.
class BenchApp final : public shell::App {
  public:
    BenchApp(platform::Runtime& runtime, fs::path credential)
        : App(runtime, std::make_shared<shell::invitation_links::InvitationInbox>()),
          credential_(std::move(credential)) {}
    void emit(std::string_view, std::string) override {}
    // The answer is sent before the receiver is returned, so whoever awaits it finds it ready and
    // needs no window. Every request gets the same path, whatever it asks for.
    platform::OneShotReceiver<platform::PickerAnswer> choose(platform::PickerRequest) override {
        auto [sender, receiver] = platform::make_oneshot<platform::PickerAnswer>();
        sender.send(platform::PickerAnswer(std::vector<fs::path>{credential_}));
        return std::move(receiver);
    }
    void present() override {}
    void exit(int) override {}

  private:
    fs::path credential_;
};

// The command goes through the shell, which the callers need for their && chains and redirections.
// A failed step aborts, since every later one builds on it.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::abort();
}

// Returns the start of a command line, with a trailing space for the subcommand. The name and
// email are given here because the global configuration, where git would look for them, is
// switched off. The folder stands in single quotes, so its path must not contain one.
std::string git_in(const fs::path& folder) {
    return "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" + folder.string() +
           "' -c user.name=B -c user.email=b@e ";
}

// 64 files of 39 lines, each line naming `word`: the change since the base and the one since
// the previous head are 2 × 2,496 lines each, 9,984 together, within a snapshot's 10,000.
void write_files(const fs::path& folder, const std::string& word) {
    // Callers must pass a new word each time: with the same word the files would not change, and
    // git commit, finding nothing to commit, would fail and abort the run.
    for (int f = 0; f < kFiles; ++f) {
        // Opening truncates the old content and the stream closes at the end of each turn, so git
        // finds complete files under unchanged names.
        std::ofstream out(folder / ("file" + std::to_string(f) + ".txt"));
        for (int line = 0; line < 39; ++line)
            out << word << " " << line << "\n";
    }
}

// Git's output passes through a file in the parent folder, outside the work tree, so it never
// becomes part of the repository being measured. Reading it with >> leaves off the newline.
std::string head_of(const fs::path& folder) {
    const fs::path file = folder.parent_path() / "head";
    run(git_in(folder) + "rev-parse HEAD > '" + file.string() + "'");
    std::ifstream in(file);
    std::string text;
    in >> text;
    return text;
}

double milliseconds(Clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Takes a copy, so the caller's vector keeps its order. An even count gives the upper of the two
// middle values: of ten, index 5, the sixth smallest. The vector must not be empty, which main
// checks before it prints.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Blocks the calling thread until the command has answered, so a time taken around it includes
// writing the arguments and parsing the reply. Any answer other than a value ends the process,
// which lets callers use the returned JSON without a check.
json call(platform::Runtime& runtime, const shell::AppHandle& app, const std::string& name,
          const json& arguments) {
    const platform::CommandResult result = runtime.block_on(
        shell::dispatch(app, platform::CommandCall{"main", name, arguments.dump()}));
    if (result.kind() != platform::CommandResult::Kind::value) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), result.text().c_str());
        std::exit(1);
    }
    return json::parse(result.text());
}

// Shared by the runtime thread that runs the pass and the main thread that waits for it. `taken`
// is a plain field: it is written before `done` is set and may be read only once `done` has been
// seen true.
struct PassResult {
    std::atomic<bool> done = false;
    std::optional<std::string> taken;
};

namespace checkpoints = torvi_repositories::checkpoints;

// The head read and the capture as the pass runs them, each between two identity proofs.
bool pass_git_work(const fs::path& folder, const std::string& worktree,
                   const std::string& base_revision, const std::optional<std::string>& previous) {
    const std::string path = folder.string();
    // The order is proof, head, proof for the head read, then the proof that opens the capture,
    // hence two in a row. The first failure stops the chain.
    if (!checkpoints::identity(path, worktree) || !checkpoints::head(path, worktree) ||
        !checkpoints::identity(path, worktree) || !checkpoints::identity(path, worktree))
        return false;
    // The capture gets a view of the caller's string, which stays alive for the whole call.
    auto snapshot = checkpoints::capture(
        path, worktree, base_revision,
        previous ? std::optional<std::string_view>(*previous) : std::nullopt);
    return snapshot && checkpoints::identity(path, worktree);
}

// A journal's durable file: the client cache's journal mode and synchronisation.
torvi_client::sqlite::Database open_durable(const fs::path& path) {
    // Opened without SQLite's own mutex, so the connection must not be used by two threads at
    // once; here only the main thread touches it.
    auto database = torvi_client::sqlite::Database::open(
        path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    // With WAL, synchronous=FULL syncs the log at each commit, and that is the cost the floor is
    // meant to hold. The plain CREATE TABLE needs a new file, as it fails if the table is already
    // there.
    if (!database ||
        !database->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE "
                           "requests (id INTEGER PRIMARY KEY, request TEXT NOT NULL);"))
        std::abort();
    return std::move(*database);
}

// The watcher and the result come as pointers, so both must outlive the task. The app handle comes
// by value and lives in the coroutine's frame.
platform::Task<void> one_pass(shell::reviews::Watcher* watcher, shell::AppHandle app,
                              PassResult* result) {
    const shell::reviews::Watcher::Pass pass = co_await watcher->pass(std::move(app));
    result->taken = pass.taken;
    // The release store pairs with the acquire loads in main and makes `taken` visible there. It
    // must stay the last use of `result`, because main may leave the iteration that owns it as
    // soon as it sees true.
    result->done.store(true, std::memory_order_release);
}

}  // namespace

// Prepares a repository with a base commit, a seeded workspace, a connected app and an enabled
// review source. Each attempt then commits a new change, runs one pass with two commands beside
// it, and repeats the capture and the floor's work on the same change once the pass has ended.
int main() {
    const torvi::bench::ScratchDirectory scratch;
    const fs::path& base = scratch.path();
    const fs::path data = base / "data";
    const fs::path project = base / "project";
    // The repository lies one level inside the project folder: the scan is given the project, and
    // head_of writes its file beside the repository.
    const fs::path folder = project / "app";
    fs::create_directories(data);
    fs::create_directories(folder);
    run(git_in(folder) + "init -q");
    write_files(folder, "old");
    run(git_in(folder) + "add -A && " + git_in(folder) + "commit -q -m base");
    const std::string base_revision = head_of(folder);

    json seed = ReviewSeed::seed();
    // Added to the seed before the workspace is built from it, so that the source saved below can
    // name this repository.
    seed["reviews"]["repositories"].push_back(
        {{"id", kRepository},
         {"workspace_id", std::string(torvi::testing::FakeWorkspace::kWorkspaceId)},
         {"key", "github.com/acme/fresh"},
         {"name", "Acme Fresh"}});
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace(service, seed);
    const fs::path credential = base / "credential.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // connect_workspace asks the picker for it.
    std::ofstream(credential) << workspace.device_credential().dump();
    const json profile = {{"server_url", service.origin()},
                          {"workspace_id", workspace.workspace_id()},
                          {"user_id", workspace.user_id()},
                          {"device_id", workspace.device_id()}};

    // A failure inside the loop sets this and breaks instead of returning, so the disconnect and
    // the stop at the end still run.
    int status = 0;
    {
        // Declared after the service and the workspace and in an inner block, so the runtime is
        // gone before the server its connection talks to.
        platform::Runtime runtime({.threads = 2, .blocking_threads = 2});
        auto app = std::make_shared<BenchApp>(runtime, credential);
        app->set_state(std::make_shared<shell::DesktopState>(data));
        (void)call(runtime, app, "connect_workspace", {{"serverUrl", service.origin()}});
        // Polls until the state reports the connection online, for up to 400 × 50 ms, 20 seconds
        // of waiting besides the calls themselves.
        for (int i = 0; i < 400; ++i) {
            if (call(runtime, app, "get_state", json::object())["connection"] == "online") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The scan supplies the worktree id that the commands and the captures need. Its result is
        // saved in the same data folder that DesktopState was given.
        auto scanned = torvi::repositories::scan(project);
        if (!scanned || !scanned->discovery || scanned->discovery->repositories.empty() ||
            !torvi::repositories::save(data, *scanned)) {
            std::fprintf(stderr, "the project folder could not be scanned\n");
            return 1;
        }
        const std::string worktree = scanned->discovery->repositories.front().worktree_id;
        // The preview must come before the save, which hands its identity fingerprint back as the
        // expected identity.
        const json previewed = call(runtime, app, "preview_checkpoint",
                                    {{"profile", profile},
                                     {"taskId", ReviewSeed::kTask},
                                     {"worktreeId", worktree},
                                     {"baseRevision", base_revision},
                                     {"repositoryId", nullptr}});
        (void)call(runtime, app, "save_review_source",
                   {{"profile", profile},
                    {"taskId", ReviewSeed::kTask},
                    {"repositoryId", kRepository},
                    {"worktreeId", worktree},
                    {"baseRevision", base_revision},
                    {"mode", "commit"},
                    {"enabled", true},
                    {"expectedIdentity", previewed["identity_fingerprint"]}});

        shell::reviews::Watcher watcher;
        // Each counted attempt adds one value to every list. An attempt that fails halfway sets
        // status, and then nothing is printed, so the medians are always taken over lists of equal
        // length.
        std::vector<double> passes, captures, operations, states, gits, commits, parses, floors;
        // Kept in the same scratch directory as the app's data, so both write to the same place.
        torvi_client::sqlite::Database floor_file = open_durable(base / "floor.sqlite");
        // The head that the last pass took. It is empty at first, so the first capture is given no
        // previous head.
        std::optional<std::string> previous;
        int skipped = 0;
        // Each attempt commits new content, so a skipped one leaves nothing for the next to
        // repeat; a pass counts when it published exactly its own change while holding the lock.
        std::size_t confirmed_before = 0;
        // `attempt` rises on skipped turns too and names the new content, so no two commits write
        // the same text; `done` rises only when a turn counts.
        for (int attempt = 0, done = 0; done < kRuns && skipped < kRuns; ++attempt) {
            write_files(folder, "run" + std::to_string(attempt));
            run(git_in(folder) + "commit -q -a -m run" + std::to_string(attempt));
            const std::string head = head_of(folder);

            PassResult result;
            const auto pass_start = Clock::now();
            const platform::TaskHandle pass = runtime.spawn(one_pass(&watcher, app, &result));
            // Waits for the pass to hold the lock, or to end without being seen holding it.
            // Yielding instead of sleeping lets the commands start as early in the pass as
            // possible.
            while (!result.done.load(std::memory_order_acquire) &&
                   !app->state().operation_lock.locked())
                std::this_thread::yield();
            // Read again before the commands start: if the pass has already ended, they would run
            // beside nothing, and the attempt is skipped below.
            const bool during = !result.done.load(std::memory_order_acquire);
            const auto state_start = Clock::now();
            (void)call(runtime, app, "get_state", json::object());
            const auto state_end = Clock::now();
            // Must follow get_state: this call returns only once it has had the lock, and
            // get_state would then no longer run beside the pass. Its time starts at state_end, so
            // it covers what was left of the pass, not the whole.
            const json listed = call(runtime, app, "review_operations", {{"profile", profile}});
            const auto operations_end = Clock::now();
            // The pass may go on after it releases the lock, and `result` lives in this iteration,
            // so it has to be finished before going on. The 1 ms sleep means the end can be seen
            // about that much late.
            while (!result.done.load(std::memory_order_acquire))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto pass_end = Clock::now();
            std::size_t confirmed = 0;
            // Each comparison adds 0 or 1. The list keeps the operations of earlier attempts, so
            // the count is compared with the last one: after 3, exactly 4 means this pass
            // published its change, while 3 or 5 skips the attempt.
            for (const json& operation : listed) confirmed += operation["state"] == "confirmed";
            const bool published_one = confirmed == confirmed_before + 1;
            // Updated before the skip, so the next attempt is compared with the latest count and
            // not with that of the last counted attempt.
            confirmed_before = confirmed;
            if (!during || !result.taken || !published_one) {
                // If the pass took something, its head becomes the previous one for the next
                // capture, even though the attempt does not count.
                if (result.taken) previous = head;
                ++skipped;
                continue;
            }
            passes.push_back(milliseconds(pass_end - pass_start));
            states.push_back(milliseconds(state_end - state_start));
            operations.push_back(milliseconds(operations_end - state_end));

            const auto capture_start = Clock::now();
            // Run after the pass has ended and before `previous` moves on, so it captures the same
            // change with no pass beside it.
            auto snapshot = torvi_repositories::checkpoints::capture(
                folder.string(), worktree, base_revision,
                previous ? std::optional<std::string_view>(*previous) : std::nullopt);
            captures.push_back(milliseconds(Clock::now() - capture_start));
            // Fewer files would mean that the times belong to a smaller change than the one
            // intended, so the run fails.
            if (!snapshot || snapshot->task.files.size() != static_cast<std::size_t>(kFiles)) {
                std::fprintf(stderr, "the capture alone failed\n");
                status = 1;
                break;
            }

            const auto git_start = Clock::now();
            const bool git_done = pass_git_work(folder, worktree, base_revision, previous);
            const auto git_end = Clock::now();
            // Written between the two timed spans, so its cost counts in neither.
            const std::string text = torvi::json::to_text(*snapshot);
            const auto commit_start = Clock::now();
            // Preparing the statement is part of the commit's time, as is everything from BEGIN to
            // COMMIT. A failed step leaves out the rest, and the check below then ends the run.
            auto insert = floor_file.prepare("INSERT INTO requests(request) VALUES(?1)");
            const bool committed = floor_file.execute("BEGIN IMMEDIATE") && insert &&
                                   insert->bind(1, text) && insert->run() &&
                                   floor_file.execute("COMMIT");
            const auto commit_end = Clock::now();
            const bool parsed = torvi_client::reviews::parse_json(text).has_value();
            const auto parse_end = Clock::now();
            if (!git_done || !committed || !parsed) {
                std::fprintf(stderr, "the floor's work failed\n");
                status = 1;
                break;
            }
            gits.push_back(milliseconds(git_end - git_start));
            commits.push_back(milliseconds(commit_end - commit_start));
            parses.push_back(milliseconds(parse_end - commit_end));
            // Summed for each attempt before the median is taken, so the floor's median need not
            // equal the sum of the three medians. With git 10, 20, 30, commit 3, 1, 2 and parse 1,
            // 1, 1 the floors are 14, 22, 33: the median is 22, the sum of medians 23.
            floors.push_back(gits.back() + commits.back() + parses.back());
            // Moved only now, since the capture and the floor's Git work above both needed the old
            // value.
            previous = head;
            ++done;
        }
        if (status == 0 && passes.empty()) {
            std::fprintf(stderr, "no pass published its change\n");
            status = 1;
        }
        // Fewer runs than kRuns can still be printed: with six counted and ten skipped, "runs" is
        // 6. Readers should look at it beside "skipped_passes".
        if (status == 0)
            std::printf("%s\n", json{{"runs", passes.size()},
                                     {"pass_median_ms", median(passes)},
                                     {"capture_median_ms", median(captures)},
                                     {"git_median_ms", median(gits)},
                                     {"commit_median_ms", median(commits)},
                                     {"parse_median_ms", median(parses)},
                                     {"floor_median_ms", median(floors)},
                                     {"review_operations_median_ms", median(operations)},
                                     {"get_state_median_ms", median(states)},
                                     {"skipped_passes", skipped}}
                                    .dump()
                                    .c_str());
        (void)call(runtime, app, "disconnect_workspace", json::object());
        runtime.block_on([](shell::AppHandle handle) -> platform::Task<void> {
            shell::ConnectionHandles handles;
            {
                // The lock is held only while the handles are taken out. It is released at the end
                // of the inner block, before the wait for the connection to stop, so that wait
                // never holds it.
                auto connection = co_await handle->state().active_connection.lock();
                handles = shell::take_handles(*connection);
            }
            co_await shell::stop_connection(std::move(handles));
        }(app));
    }
    return status;
}
