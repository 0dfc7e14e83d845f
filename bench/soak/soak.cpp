// A long run of the desktop shell without its window, connected to the standalone fake
// workspace (a process of its own, so that its growing event log is not counted here): an event
// every 50 ms, the event stream dropped every 30 s, `torvi agent request` asking the status
// every second, and an agent connection delivering feedback: prepared by the shell's own code,
// linked by the agent's first hook, 20 feedback posted on its task over the run, each offered
// through `torvi bridge hook` and read and acknowledged through `torvi bridge mcp`
// (torvi/testing/agent_side.h). Prints resident memory, open descriptors and threads at the end
// next to their values after the first minute (a third of a shorter run), the baseline, and the
// deliveries; fails when either grew by more than 10 %, when the view's cursor is not the last
// event's, when a status request failed, when a delivery was not acknowledged exactly once (at
// the service, and to the agent) or a receipt is left pending, or when a thread or child
// process is left once the shell has stopped.
//
//   torvi-bench-soak [--seconds N]      (600 by default)
//
// It needs the system keyring of a session (the connection keeps its token there): run it inside
// `dbus-run-session -- bash scripts/test-session`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "torvi/testing/agent_side.h"
#include "soak_support.h"
#include "torvi/control/server.h"
#include "torvi/platform/child_process.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/platform/temporary_directory.h"
#include "torvi/shell/agent_connections.h"
#include "torvi/shell/app.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/connection.h"
#include "torvi/testing/device_tokens.h"
#include "torvi/shell/control.h"
#include "torvi/shell/desktop_state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using torvi::testing::AgentSide;
using torvi::bench::soak::FakeProgram;
using torvi::bench::soak::http;
using torvi::testing::Offer;
using torvi::testing::offer_in;
using torvi::bench::soak::status_field;

constexpr auto kEventEvery = 50ms;
constexpr auto kDropEvery = 30s;
constexpr auto kStatusEvery = 1s;
constexpr double kAllowedGrowth = 0.10;
// The agent's turn (a hook, then reading and acknowledging what it offered) and how often the
// fake shows what the connector sent.
constexpr auto kAgentTurnEvery = 1s;
constexpr auto kLinkEvery = 500ms;
// The feedback: 20 in a run, at least 10 s apart, each posted a second before a drop is due
// where the two fall together, so that some deliveries and receipts are in flight when the
// stream drops. Every feedback and its delivery stay in the view as rows (a snapshot may hold
// 100 of each, one connection 128 deliveries), so more of them would be growth of the data,
// not of the process.
constexpr std::size_t kFeedbackInRun = 20;
constexpr auto kFeedbackAtLeast = 10s;
// After the run: time for the last feedback's lease (15 s) to run out and be offered again, and
// for its receipts to get through.
constexpr auto kDrainLimit = 90s;
constexpr const char* kAgentSession = "soak-agent-session";

const char* const kWorkspaceId = "5e0c1d2a-3b4c-4d5e-8f60-718293a4b5c6";
const char* const kUserId = "6f1d2e3b-4c5d-4e6f-9071-8293a4b5c6d7";
const char* const kDeviceId = "7a2e3f4c-5d6e-4f70-8182-93a4b5c6d7e8";
const char* const kToken = "soak-device-token-00112233445566778899aabbccddeeff";

// A desktop without a window: events are counted, the one picker answered from `answer`.
class Windowless final : public torvi::shell::App {
  public:
    using App::App;
    void emit(std::string_view, std::string) override { ++emitted; }
    torvi::platform::OneShotReceiver<torvi::platform::PickerAnswer> choose(
        torvi::platform::PickerRequest) override {
        auto [sender, receiver] = torvi::platform::make_oneshot<torvi::platform::PickerAnswer>();
        std::lock_guard lock(mutex_);
        if (answer_) sender.send(std::move(*answer_));
        answer_.reset();
        return std::move(receiver);
    }
    void present() override {}
    void exit(int) override {}

    void answer_next_picker(torvi::platform::PickerAnswer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    std::atomic<std::uint64_t> emitted = 0;

  private:
    std::mutex mutex_;
    std::optional<torvi::platform::PickerAnswer> answer_;
};

long open_descriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the iterator's own
}

// Processes whose parent is this one, ended or not.
long children() {
    long count = 0;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // One read: a process that ends meanwhile fails it, which a stream would throw.
        const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) continue;
        const std::string stat(buffer, static_cast<std::size_t>(got));
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::string state, parent;
        std::istringstream rest(stat.substr(close + 1));
        rest >> state >> parent;
        if (parent == self) ++count;
    }
    return count;
}

struct Figures {
    long rss_kib = 0;
    long descriptors = 0;
    long threads = 0;
    // What SQLite holds (its page caches mostly), part of the resident memory.
    long sqlite_kib = 0;
};

Figures measure() {
    return {status_field("VmRSS"), open_descriptors(), status_field("Threads"),
            static_cast<long>(sqlite3_memory_used() / 1024)};
}

// `torvi agent request --endpoint ENDPOINT` with the status operation on its standard input;
// true when it ended with status 0 (a response with "ok" true).
bool agent_status(const std::string& endpoint) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = TORVI_EXECUTABLE, agent = "agent", request = "request",
                flag = "--endpoint", path = endpoint;
    char* argv[] = {program.data(), agent.data(), request.data(),
                    flag.data(),    path.data(),  nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        return false;
    }
    const std::string operation = R"({"operation":"status","payload":{}})";
    const bool written = ::write(input[1], operation.data(), operation.size()) ==
                         static_cast<ssize_t>(operation.size());
    ::close(input[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps the measurement away from the workers' short-lived children, whose pipes would count
// among the descriptors: a worker enters around each child, the measurement waits for none to
// be inside and holds new ones back meanwhile.
class Quiet {
  public:
    void enter() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !measuring_; });
        ++inside_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --inside_;
        changed_.notify_all();
    }
    template <class Measure>
    auto measured(Measure measure) {
        std::unique_lock lock(mutex_);
        measuring_ = true;
        changed_.wait(lock, [&] { return inside_ == 0; });
        auto figures = measure();
        measuring_ = false;
        changed_.notify_all();
        return figures;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool measuring_ = false;
};

// A repository with one commit, made by the real `git` without the machine's configuration.
bool make_repository(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "README") << "soak\n";
    std::vector<std::string> environment = torvi::platform::inherited_environment();
    for (const char* entry : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                              "GIT_AUTHOR_NAME=Soak", "GIT_AUTHOR_EMAIL=soak@example.com",
                              "GIT_COMMITTER_NAME=Soak", "GIT_COMMITTER_EMAIL=soak@example.com"})
        environment.emplace_back(entry);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-c", "init.defaultBranch=main", "init", "-q"},
          std::vector<std::string>{"add", "README"},
          std::vector<std::string>{"commit", "-q", "-m", "first"}}) {
        torvi::platform::ChildLimits limits;
        limits.deadline = Clock::now() + 60s;
        auto ran =
            torvi::platform::run_child({"git", arguments, environment, folder.string()}, limits);
        if (!ran || ran->wait_status != 0) return false;
    }
    return true;
}

// What the agent saw and did, by delivery id: each offer its hooks were given, and each
// acknowledgement answered ok. Written by the agent's thread only.
struct AgentFigures {
    std::map<std::string, int> offers;
    std::map<std::string, int> acknowledged;
    std::uint64_t offered_after_acknowledgement = 0;
    std::uint64_t failed_calls = 0;
    std::uint64_t unreadable_notices = 0;
    std::string last_failure;
};

// The deliveries the service holds and the receipts it applied.
struct Deliveries {
    std::size_t rows = 0;
    std::size_t rows_acknowledged = 0;
    std::size_t acknowledged_once = 0;
    std::size_t acknowledged_twice = 0;
    std::size_t never_acknowledged = 0;
    std::size_t provided_receipts = 0;
    std::size_t receipts_of_unknown = 0;

    bool settled(std::size_t posted) const {
        return rows == posted && rows_acknowledged == posted && acknowledged_once == posted &&
               acknowledged_twice == 0 && receipts_of_unknown == 0;
    }
};

Deliveries tally(const json& state) {
    Deliveries figures;
    std::map<std::string, int> acknowledgements;
    for (const json& row : state.value("deliveries", json::array())) {
        ++figures.rows;
        figures.rows_acknowledged += row.value("state", std::string()) == "acknowledged";
        acknowledgements[row.value("id", std::string())];
    }
    for (const json& receipt : state.value("receipts", json::array())) {
        const auto known = acknowledgements.find(receipt.value("delivery_id", std::string()));
        if (known == acknowledgements.end()) {
            ++figures.receipts_of_unknown;
            continue;
        }
        const std::string kind = receipt.value("/body/state"_json_pointer, std::string());
        if (kind == "acknowledged") ++known->second;
        figures.provided_receipts += kind == "provided";
    }
    for (const auto& [id, count] : acknowledgements) {
        figures.acknowledged_once += count == 1;
        figures.acknowledged_twice += count > 1;
        figures.never_acknowledged += count == 0;
    }
    return figures;
}

double growth(long baseline, long end) {
    return baseline > 0 ? static_cast<double>(end - baseline) / static_cast<double>(baseline) : 0;
}

using Call = std::function<json(const std::string& name, const json& arguments)>;

// The agent connection's entry in the desktop's agent view, or null.
json connection_of(const Call& call, const std::string& id) {
    for (const json& connection :
         call("get_agent_connections", json::object()).value("connections", json::array()))
        if (connection.value("id", std::string()) == id) return connection;
    return nullptr;
}

struct AgentConnection {
    std::string task_id;
    std::string connection_id;
    AgentSide agent;
};

// An agent connection made as the desktop makes one: a task of its own assigned to the user, a
// real repository chosen through the picker, the shell's own preparation (with the built
// `torvi` as the bridge the launch files name), then the agent's first hook; linked once the
// fake has shown what the connector sent. Or why not.
std::expected<AgentConnection, std::string> connect_agent(torvi::platform::Runtime& runtime,
                                                          const std::shared_ptr<Windowless>& app,
                                                          const Call& call, int port,
                                                          const fs::path& root,
                                                          Clock::time_point until) {
    const auto made = http(port, "POST", "/_fake/tasks", R"({"title":"Soak agent"})");
    if (!made) return std::unexpected("the fake made no task for the agent");
    const std::string task_id =
        json::parse(*made, nullptr, false).value("/data/task_id"_json_pointer, std::string());
    bool held = false;
    for (int i = 0; i < 600 && !held && !task_id.empty(); ++i) {
        for (const json& task : call("get_state", json::object()).value("tasks", json::array()))
            held = held || task.value("id", std::string()) == task_id;
        if (!held) std::this_thread::sleep_for(50ms);
    }
    if (!held) return std::unexpected("the view never held the agent's task");

    const fs::path project = root / "project";
    const fs::path repository = project / "soak";
    if (!make_repository(repository)) return std::unexpected("git made no repository");
    app->answer_next_picker(std::vector<fs::path>{project});
    const json chosen = call("choose_repository_folder", json::object());
    std::string worktree;
    for (const json& found : chosen.value("/discovery/repositories"_json_pointer, json::array()))
        worktree = found.value("worktree_id", std::string());
    if (worktree.empty()) return std::unexpected("no worktree was found: " + chosen.dump());

    const json view = call("get_state", json::object());
    torvi::shell::ScopedPreparation request{
        task_id,
        std::nullopt,
        "claude",
        {worktree},
        std::nullopt,
        std::nullopt,
        {{view.value("server_url", ""), view.value("workspace_id", ""), view.value("user_id", ""),
          view.value("device_id", "")},
         std::nullopt}};
    torvi::shell::PreparationSteps steps;
    steps.executable = []() -> std::expected<fs::path, torvi_bridge::launch::ExecutableError> {
        return fs::path(TORVI_EXECUTABLE);
    };
    const torvi::shell::AgentAnswer prepared =
        runtime.block_on(torvi::shell::prepare_scoped_connection(
            app->state(), app, std::move(request), std::move(steps)));
    if (!prepared) return std::unexpected("the connection was not prepared: " + prepared.error());
    std::string id;
    for (const auto& connection : prepared->connections)
        if (connection.task_id == task_id) id = connection.id;
    const auto connectors = runtime.block_on(
        [](torvi::shell::AppHandle handle) -> torvi::platform::Task<std::optional<fs::path>> {
            auto connection = co_await handle->state().active_connection.lock();
            co_return connection->connector_directory;
        }(app));
    if (id.empty() || !connectors) return std::unexpected("the preparation listed no connection");

    auto agent = AgentSide::start(*connectors / "launch" / id / "claude-plugin", kAgentSession,
                                  fs::canonical(repository), until);
    if (!agent) return std::unexpected(agent.error());
    // The session's first event links it; a hook that missed its deadline is run again.
    json connection;
    for (int i = 0; i < 1200; ++i) {
        if (i % 40 == 0 && connection_of(call, id).value("state", "") == "awaiting_session")
            (void)agent->hook("SessionStart");
        (void)http(port, "POST", "/_fake/link", "{}");
        connection = connection_of(call, id);
        if (connection.value("state", "") == "linked")
            return AgentConnection{task_id, id, std::move(*agent)};
        std::this_thread::sleep_for(50ms);
    }
    agent->stop();
    return std::unexpected("the connection did not link: " + connection.dump());
}

int run(std::chrono::seconds length) {
    const auto baseline_after = std::min<std::chrono::seconds>(60s, length / 3);
    // Removed with everything in it on every way out, after the shell and the fake have gone.
    auto scratch = torvi::platform::TemporaryDirectory::create("/tmp", "torvi-soak-");
    if (!scratch) return 2;
    const fs::path root = scratch->path();
    const fs::path data = root / "data";
    fs::create_directory(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);

    const json seed = {{"workspace",
                        {{"workspace_id", kWorkspaceId},
                         {"user_id", kUserId},
                         {"device_id", kDeviceId},
                         {"token", kToken},
                         {"role", "owner"},
                         {"workspace_name", "Soak"}}},
                       {"stream", {{"heartbeat_ms", 5000}}}};
    std::ofstream(root / "seed.json") << seed.dump();
    const fs::path credential = root / "device.json";
    std::ofstream(credential) << json{
        {"workspace_id", kWorkspaceId},
        {"user_id", kUserId},
        {"device_id", kDeviceId},
        {"token", kToken},
        {"expires_at",
         "2099-01-01T00:00:00Z"}}.dump();
    FakeProgram fake;
    if (!fake.start(root / "seed.json", root / "fake.out")) {
        std::fprintf(stderr, "soak: the fake workspace did not start\n");
        fake.stop();
        return 2;
    }

    // The keyring's library keeps its bus threads for the process's life: started here, so that
    // they count among the threads before the shell.
    if (auto entry = torvi::platform::KeyringEntry::make("dev.torvi.soak", "warm-up"))
        (void)torvi::platform::system_keyring()->find(*entry);
    const long threads_before = status_field("Threads");
    int failures = 0;
    std::uint64_t events = 0, drops = 0;
    std::int64_t last_cursor = 0;
    std::atomic<std::uint64_t> statuses = 0, statuses_ok = 0;
    Figures baseline, end;
    std::int64_t view_cursor = -1;
    std::string view_connection;
    std::uint64_t emitted = 0;
    // The agent connection's figures.
    bool linked = false;
    std::size_t posted = 0;
    AgentFigures agent;
    Deliveries deliveries;
    json connection_at_end;
    Quiet quiet;
    std::vector<Figures> samples;  // at each tenth of the run
    {
        torvi::platform::Runtime runtime;
        auto app = std::make_shared<Windowless>(
            runtime, std::make_shared<torvi::shell::invitation_links::InvitationInbox>());
        app->set_state(std::make_shared<torvi::shell::DesktopState>(data));
        const std::string endpoint = (data / "control/endpoint.json").string();
        auto server = runtime.block_on(torvi_control::Server::bind(endpoint));
        if (!server) {
            std::fprintf(stderr, "soak: %s\n", server.error().sentence.c_str());
            fake.stop();
            return 2;
        }
        torvi::platform::TaskHandle control = runtime.spawn(
            torvi_control::Server::run(std::move(*server), torvi::shell::control::handler(app)));

        const Call call = [&](const std::string& name, const json& arguments) {
            const auto result = runtime.block_on(torvi::shell::dispatch(
                app, torvi::platform::CommandCall{"main", name, arguments.dump()}));
            if (result.kind() != torvi::platform::CommandResult::Kind::value)
                return json{{"failure", result.text()}};
            return json::parse(result.text());
        };
        app->answer_next_picker(std::vector<fs::path>{credential});
        const json connected = call("connect_workspace", {{"serverUrl", fake.origin}});
        bool online = false;
        for (int i = 0; i < 600 && !online && !connected.contains("failure"); ++i) {
            online = call("get_state", json::object())["connection"] == "online";
            if (!online) std::this_thread::sleep_for(50ms);
        }
        if (!online) {
            std::fprintf(stderr, "soak: the shell did not connect: %s\n", connected.dump().c_str());
            ++failures;
        }
        std::optional<AgentConnection> agent_connection;
        if (online) {
            auto made = connect_agent(runtime, app, call, fake.port, root,
                                      Clock::now() + length + kDrainLimit + 120s);
            if (made) {
                agent_connection.emplace(std::move(*made));
                linked = true;
            } else {
                std::fprintf(stderr, "soak: %s\n", made.error().c_str());
                online = false;
                ++failures;
            }
        }

        const auto start = Clock::now();
        const auto stop_at = start + length;
        std::atomic<bool> running = online;
        std::thread asking([&] {
            for (auto next = start; running && Clock::now() < stop_at; next += kStatusEvery) {
                std::this_thread::sleep_until(next);
                ++statuses;
                quiet.enter();
                if (agent_status(endpoint)) ++statuses_ok;
                quiet.leave();
            }
        });
        // The agent: a hook at each turn; what it offers is read and acknowledged over MCP, as
        // the notice asks, and an acknowledgement that failed is tried again at the next turns.
        std::atomic<bool> agent_running = online;
        std::thread acting([&] {
            std::optional<Offer> pending;
            int tries = 0;
            for (auto next = Clock::now(); agent_running; next += kAgentTurnEvery) {
                std::this_thread::sleep_until(next);
                next = std::max(next, Clock::now());
                quiet.enter();
                if (!pending) {
                    if (auto notice = agent_connection->agent.hook("PostToolUse")) {
                        pending = offer_in(*notice);
                        tries = 0;
                        if (!pending) {
                            ++agent.unreadable_notices;
                        } else {
                            agent.offered_after_acknowledgement +=
                                agent.acknowledged.contains(pending->delivery_id);
                            ++agent.offers[pending->delivery_id];
                        }
                    }
                }
                if (pending) {
                    auto read = agent_connection->agent.call(
                        "get_feedback", {{"delivery_id", pending->delivery_id}});
                    std::expected<json, std::string> acknowledged = std::unexpected(
                        read ? "get_feedback named another feedback: " + read->dump()
                             : read.error());
                    if (read && read->value("feedback_id", json()) == pending->feedback_id &&
                        read->value("feedback_version", json()) == pending->feedback_version)
                        acknowledged = agent_connection->agent.call(
                            "acknowledge_feedback",
                            {{"delivery_id", pending->delivery_id},
                             {"feedback_id", pending->feedback_id},
                             {"feedback_version", pending->feedback_version}});
                    if (acknowledged) {
                        ++agent.acknowledged[pending->delivery_id];
                        pending.reset();
                    } else {
                        ++agent.failed_calls;
                        agent.last_failure = acknowledged.error();
                        // The offer's lease runs out meanwhile, and the hook offers it again.
                        if (++tries >= 3) pending.reset();
                    }
                }
                quiet.leave();
            }
        });
        // The feedback on the agent's task, posted as a teammate would through the workspace's
        // own route: each gets its delivery once the fake shows the binding's new feedback.
        const auto feedback_every = std::max<std::chrono::seconds>(
            kFeedbackAtLeast,
            std::chrono::duration_cast<std::chrono::seconds>(length / kFeedbackInRun));
        const auto post_feedback = [&] {
            const std::string number = std::to_string(posted);
            const json body = {
                {"anchor",
                 {{"kind", "task"}, {"task_id", agent_connection->task_id}, {"task_version", 1}}},
                {"body", "Soak feedback " + number}};
            // A reply lost to a drop is asked again under the same key, and applied once.
            return http(fake.port, "POST",
                        std::string("/v1/workspaces/") + kWorkspaceId + "/tasks/" +
                            agent_connection->task_id + "/feedback",
                        body.dump(),
                        std::string("Authorization: Bearer ") + kToken +
                            "\r\nIdempotency-Key: soak-feedback-" + number + "\r\n")
                .has_value();
        };
        // One task, whose title each event changes: the view keeps its size.
        std::string task_id;
        if (const auto created = http(fake.port, "POST", "/_fake/tasks", R"({"title":"Soak"})")) {
            const json event = json::parse(*created, nullptr, false);
            task_id = event.value("/data/task_id"_json_pointer, std::string());
            last_cursor = event.value("cursor", last_cursor);
        }
        if (task_id.empty()) {
            std::fprintf(stderr, "soak: the fake made no task\n");
            online = false;
            ++failures;
        }
        bool measured = false;
        auto next_event = start;
        auto next_drop = start + kDropEvery;
        auto next_link = start;
        auto next_feedback = start + feedback_every - 1s;
        auto next_sample = start;
        while (online && Clock::now() < stop_at) {
            std::this_thread::sleep_until(next_event);
            next_event += kEventEvery;
            const json change = {{"task_id", task_id},
                                 {"title", "Soak " + std::to_string(events)},
                                 {"version", events + 2},
                                 {"assignee_user_id", kUserId}};
            const auto event = http(fake.port, "POST", "/_fake/events",
                                    json{{"type", "task.updated"}, {"data", change}}.dump());
            if (event) {
                ++events;
                last_cursor = json::parse(*event).value("cursor", last_cursor);
            }
            if (Clock::now() >= next_drop && next_drop < stop_at) {
                next_drop += kDropEvery;
                if (http(fake.port, "POST", "/_fake/outage", R"({"ms":300})")) ++drops;
            }
            if (Clock::now() >= next_link) {
                next_link += kLinkEvery;
                (void)http(fake.port, "POST", "/_fake/link", "{}");
            }
            if (Clock::now() >= next_feedback && posted < kFeedbackInRun && post_feedback()) {
                ++posted;
                next_feedback += feedback_every;
            }
            // The curve: growth that levels off reads differently from a leak.
            if (Clock::now() >= next_sample) {
                next_sample += length / 10;
                samples.push_back(measure());
            }
            if (!measured && Clock::now() >= start + baseline_after) {
                measured = true;
                baseline = quiet.measured(measure);
            }
        }
        running = false;
        asking.join();

        // The last feedback reaches the agent and its receipts the service.
        std::int64_t service_cursor = last_cursor;
        for (const auto drain_until = Clock::now() + kDrainLimit;
             online && Clock::now() < drain_until;) {
            (void)http(fake.port, "POST", "/_fake/link", "{}");
            const json state = json::parse(http(fake.port, "GET", "/_fake/state", "").value_or(""),
                                           nullptr, false);
            if (state.is_object()) {
                deliveries = tally(state);
                service_cursor = state.value("cursor", service_cursor);
                connection_at_end = connection_of(call, agent_connection->connection_id);
                if (deliveries.settled(posted) &&
                    connection_at_end.value("pending_receipts", -1) == 0 &&
                    connection_at_end.value("state", "") == "linked")
                    break;
            }
            std::this_thread::sleep_for(250ms);
        }
        agent_running = false;
        acting.join();
        // The events the fake showed count too: the view must reach the service's own cursor.
        last_cursor = std::max(last_cursor, service_cursor);

        // The stream may be coming back from a drop: give the view time to reach the last event.
        for (int i = 0; i < 600 && online; ++i) {
            const json view = call("get_state", json::object());
            view_cursor = view.value("cursor", std::int64_t{-1});
            view_connection = view.value("connection", "?");
            if (!view.value("error", json()).is_null())
                view_connection += " (" + view["error"].dump() + ")";
            if (view_cursor == last_cursor) break;
            std::this_thread::sleep_for(50ms);
        }
        end = measure();
        emitted = app->emitted;
        if (agent_connection) agent_connection->agent.stop();

        // What shutdown stops: the control server, then the connection.
        control.cancel();
        (void)control.join_blocking();
        runtime.block_on([](torvi::shell::AppHandle handle) -> torvi::platform::Task<void> {
            torvi::shell::ConnectionHandles handles;
            {
                auto connection = co_await handle->state().active_connection.lock();
                handles = torvi::shell::take_handles(*connection);
            }
            co_await torvi::shell::stop_connection(std::move(handles));
        }(app));
    }
    fake.stop();
    const long threads_after = status_field("Threads");
    const long children_after = children();

    const double rss_growth = growth(baseline.rss_kib, end.rss_kib);
    const double fd_growth = growth(baseline.descriptors, end.descriptors);
    std::printf(
        "soak: %lld s, %llu events (last cursor %lld), %llu stream drops, "
        "%llu of %llu status requests answered ok, %llu view publications\n",
        static_cast<long long>(length.count()), static_cast<unsigned long long>(events),
        static_cast<long long>(last_cursor), static_cast<unsigned long long>(drops),
        static_cast<unsigned long long>(statuses_ok.load()),
        static_cast<unsigned long long>(statuses.load()), static_cast<unsigned long long>(emitted));
    std::printf(
        "soak: resident memory %ld KiB at the end, baseline after %lld s %ld KiB (%+.1f %%)\n",
        end.rss_kib, static_cast<long long>(baseline_after.count()), baseline.rss_kib,
        100 * rss_growth);
    std::string curve;
    for (const Figures& sample : samples)
        curve += (curve.empty() ? "" : ", ") + std::to_string(sample.rss_kib) + " (" +
                 std::to_string(sample.sqlite_kib) + ")";
    std::printf("soak: resident memory (SQLite's part) in KiB at each tenth of the run: %s\n",
                curve.c_str());
    std::printf("soak: SQLite held %ld KiB at the end, %ld at the baseline\n", end.sqlite_kib,
                baseline.sqlite_kib);
    std::printf("soak: descriptors %ld at the end, baseline %ld (%+.1f %%)\n", end.descriptors,
                baseline.descriptors, 100 * fd_growth);
    std::printf(
        "soak: threads %ld at the end, baseline %ld; %ld before the shell, %ld after it "
        "stopped; child processes left %ld\n",
        end.threads, baseline.threads, threads_before, threads_after, children_after);
    std::printf("soak: the view's cursor %lld, the last event's %lld; the view %s\n",
                static_cast<long long>(view_cursor), static_cast<long long>(last_cursor),
                view_connection.c_str());
    std::size_t acknowledged_by_agent = 0;
    for (const auto& [delivery, offers] : agent.offers)
        acknowledged_by_agent += agent.acknowledged.contains(delivery);
    std::printf(
        "soak: agent connection %s; %zu feedback posted, %zu deliveries at the service; "
        "%zu offered to the agent (%d offers), %zu acknowledged by it, %llu offered again "
        "after that, %llu failed calls\n",
        linked ? "linked" : "never linked", posted, deliveries.rows, agent.offers.size(),
        [&] {
            int all = 0;
            for (const auto& [delivery, offers] : agent.offers) all += offers;
            return all;
        }(),
        acknowledged_by_agent, static_cast<unsigned long long>(agent.offered_after_acknowledgement),
        static_cast<unsigned long long>(agent.failed_calls));
    std::printf(
        "soak: receipts at the service: %zu deliveries acknowledged once, %zu more than "
        "once, %zu never (%zu rows acknowledged), %zu provided, %zu of unknown "
        "deliveries; the connection %s with %lld receipts pending\n",
        deliveries.acknowledged_once, deliveries.acknowledged_twice, deliveries.never_acknowledged,
        deliveries.rows_acknowledged, deliveries.provided_receipts, deliveries.receipts_of_unknown,
        connection_at_end.is_object() ? connection_at_end.value("state", "?").c_str() : "unlisted",
        connection_at_end.is_object() ? connection_at_end.value("pending_receipts", -1LL) : -1LL);
    if (!agent.last_failure.empty())
        std::printf("soak: the agent's last failed call: %s\n", agent.last_failure.c_str());

    if (baseline.rss_kib <= 0 || rss_growth > kAllowedGrowth) ++failures;
    if (baseline.descriptors <= 0 || fd_growth > kAllowedGrowth) ++failures;
    if (view_cursor != last_cursor || events == 0) ++failures;
    if (statuses == 0 || statuses_ok != statuses) ++failures;
    if (threads_after > threads_before || children_after != 0) ++failures;
    // Every delivery acknowledged once, across the drops: at the service, and to the agent
    // (an acknowledged delivery is never offered again).
    if (!linked || posted == 0 || !deliveries.settled(posted)) ++failures;
    if (agent.offers.size() != posted || acknowledged_by_agent != posted ||
        agent.offered_after_acknowledgement != 0 || agent.unreadable_notices != 0)
        ++failures;
    if (!connection_at_end.is_object() || connection_at_end.value("state", "") != "linked" ||
        connection_at_end.value("pending_receipts", -1LL) != 0)
        ++failures;
    if (failures) std::printf("soak: FAILED (%d)\n", failures);
    torvi::testing::forget_device_tokens(data);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 600;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: torvi-bench-soak [--seconds N]\n");
            return 2;
        }
    }
    if (seconds < 3) return 2;
    return run(std::chrono::seconds(seconds));
}
