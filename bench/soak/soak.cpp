// A long run of the desktop shell without its window, connected to the standalone fake
// workspace (a process of its own, so that its growing event log is not counted here): an event
// every 50 ms, the event stream dropped every 30 s, and `torvi agent request` asking the status
// every second. Prints resident memory, open descriptors and threads at the end next to their
// values after the first minute (a third of a shorter run), the baseline; and fails when either
// grew by more than 10 %, when the view's cursor is not the last event's, when a status request
// failed, or when a thread or child process is left once the shell has stopped.
//
//   torvi-bench-soak [--seconds N]      (600 by default)
//
// It needs the system keyring of a session (the connection keeps its token there): run it inside
// `dbus-run-session -- bash scripts/test-session`.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/control/server.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/platform/temporary_directory.h"
#include "torvi/shell/app.h"
#include "torvi/shell/commands.h"
#include "torvi/shell/connection.h"
#include "torvi/shell/control.h"
#include "torvi/shell/desktop_state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kEventEvery = 50ms;
constexpr auto kDropEvery = 30s;
constexpr auto kStatusEvery = 1s;
constexpr double kAllowedGrowth = 0.10;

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

// A number from a "Name:  value" line of /proc/self/status.
long status_field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return -1;
}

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
};

Figures measure() {
    return {status_field("VmRSS"), open_descriptors(), status_field("Threads")};
}

// One HTTP/1.1 request to the loopback port with a JSON body; the reply's body, or none.
std::optional<std::string> http(int port, const std::string& method, const std::string& target,
                                const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                    body;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            std::string text;
            char buffer[16384];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                text.append(buffer, static_cast<std::size_t>(got));
            const auto split = text.find("\r\n\r\n");
            if (text.starts_with("HTTP/1.1 200") && split != std::string::npos)
                reply = text.substr(split + 4);
        }
    }
    ::close(fd);
    return reply;
}

// The standalone fake workspace, its output in a file whose first line is its origin.
struct FakeProgram {
    pid_t pid = -1;
    int port = 0;
    std::string origin;

    bool start(const fs::path& seed, const fs::path& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = TORVI_FAKE_SERVICE_PROGRAM, flag = "--workspace",
                    seed_path = seed.string();
        char* argv[] = {program.data(), flag.data(), seed_path.data(), nullptr};
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        for (int i = 0; i < 600 && origin.empty(); ++i) {
            std::ifstream in(output);
            std::string line;
            if (std::getline(in, line) && !in.eof() && line.starts_with("http://127.0.0.1:"))
                origin = line;
            else
                std::this_thread::sleep_for(50ms);
        }
        if (origin.empty()) return false;
        port = std::stoi(origin.substr(origin.rfind(':') + 1));
        return true;
    }

    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
};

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
    char* argv[] = {program.data(), agent.data(), request.data(), flag.data(), path.data(),
                    nullptr};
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

double growth(long baseline, long end) {
    return baseline > 0 ? static_cast<double>(end - baseline) / static_cast<double>(baseline) : 0;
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
    std::ofstream(credential) << json{{"workspace_id", kWorkspaceId},
                                      {"user_id", kUserId},
                                      {"device_id", kDeviceId},
                                      {"token", kToken},
                                      {"expires_at", "2099-01-01T00:00:00Z"}}
                                     .dump();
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
    std::uint64_t emitted = 0;
    {
        torvi::platform::Runtime runtime;
        auto app = std::make_shared<Windowless>(
            runtime, std::make_shared<torvi::shell::invitation_links::InvitationInbox>());
        app->set_state(std::make_shared<torvi::shell::DesktopState>(data));
        const std::string endpoint = (data / "control/endpoint.json").string();
        auto server = runtime.block_on(torvi_control::Server::bind(endpoint));
        if (!server) {
            std::fprintf(stderr, "soak: %s\n", server.error().c_str());
            fake.stop();
            return 2;
        }
        torvi::platform::TaskHandle control = runtime.spawn(
            torvi_control::Server::run(std::move(*server), torvi::shell::control::handler(app)));

        const auto call = [&](const std::string& name, const json& arguments) {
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

        const auto start = Clock::now();
        const auto stop_at = start + length;
        std::atomic<bool> running = online;
        std::thread asking([&] {
            for (auto next = start; running && Clock::now() < stop_at; next += kStatusEvery) {
                std::this_thread::sleep_until(next);
                ++statuses;
                if (agent_status(endpoint)) ++statuses_ok;
            }
        });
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
            if (Clock::now() >= next_drop) {
                next_drop += kDropEvery;
                if (http(fake.port, "POST", "/_fake/outage", R"({"ms":300})")) ++drops;
            }
            if (!measured && Clock::now() >= start + baseline_after) {
                measured = true;
                baseline = measure();
            }
        }
        running = false;
        asking.join();

        // The stream may be coming back from a drop: give the view time to reach the last event.
        for (int i = 0; i < 600 && online; ++i) {
            view_cursor = call("get_state", json::object()).value("cursor", std::int64_t{-1});
            if (view_cursor == last_cursor) break;
            std::this_thread::sleep_for(50ms);
        }
        end = measure();
        emitted = app->emitted;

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
    std::printf("soak: %lld s, %llu events (last cursor %lld), %llu stream drops, "
                "%llu of %llu status requests answered ok, %llu view publications\n",
                static_cast<long long>(length.count()), static_cast<unsigned long long>(events),
                static_cast<long long>(last_cursor), static_cast<unsigned long long>(drops),
                static_cast<unsigned long long>(statuses_ok.load()),
                static_cast<unsigned long long>(statuses.load()),
                static_cast<unsigned long long>(emitted));
    std::printf("soak: resident memory %ld KiB at the end, baseline after %lld s %ld KiB (%+.1f %%)\n",
                end.rss_kib, static_cast<long long>(baseline_after.count()), baseline.rss_kib,
                100 * rss_growth);
    std::printf("soak: descriptors %ld at the end, baseline %ld (%+.1f %%)\n", end.descriptors,
                baseline.descriptors, 100 * fd_growth);
    std::printf("soak: threads %ld at the end, baseline %ld; %ld before the shell, %ld after it "
                "stopped; child processes left %ld\n",
                end.threads, baseline.threads, threads_before, threads_after, children_after);
    std::printf("soak: the view's cursor %lld, the last event's %lld\n",
                static_cast<long long>(view_cursor), static_cast<long long>(last_cursor));

    if (baseline.rss_kib <= 0 || rss_growth > kAllowedGrowth) ++failures;
    if (baseline.descriptors <= 0 || fd_growth > kAllowedGrowth) ++failures;
    if (view_cursor != last_cursor || events == 0) ++failures;
    if (statuses == 0 || statuses_ok != statuses) ++failures;
    if (threads_after > threads_before || children_after != 0) ++failures;
    if (failures) std::printf("soak: FAILED (%d)\n", failures);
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
