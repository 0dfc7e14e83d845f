// The window's soak: the real `torvi` desktop (shell, window and page) joined to the standalone
// fake workspace with the demo's 30 tasks, as `scripts/try` joins it, then fed `task.updated`
// events on one task through the fake's `POST /_fake/events`, each changing its title, so that
// the view keeps its size while every event is applied, saved, published and delivered to the
// page. Every 100 events it waits until the window's own state, asked over `torvi agent
// request`, holds the last title. Prints the resident memory of the desktop process at the end
// next to its value after the first 1,000 events (the baseline), each the low point of ten
// seconds without events; of the web process, its low points over the tenth of the run after
// the baseline and over the last tenth (at least 1,000 events each), since its heap rises and
// falls with every collection; and both at each tenth of the run. Fails when either grew by
// more than 5 % or 8 MiB, when the last event was not applied, or when the window did not stop
// on its own when asked. Then it runs its floor, `torvi-bench-window-floor`, for as many events
// over the same time and prints its figures beside (and fails when it did not run to its end):
// the same views through the same calls into WebKit to a page with no Torvi code that keeps the
// view it shows and makes the same changes to the same rows. With --web-growth-reported the
// web process's growth is printed and not counted: under load its low points, and the floor's,
// move from run to run by more than the bound either way.
//
//   torvi-bench-window-soak [--events N] [--web-growth-reported]   (10,000 events by default,
//                                                                  at least 3,000)
//
// It needs a display and the system keyring of a session (the join keeps its token there): run
// it inside `dbus-run-session -- xvfb-run -a bash scripts/test-session`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "soak_support.h"
#include "window_figures.h"
#include "torvi/platform/child_process.h"
#include "torvi/platform/piped_child.h"
#include "torvi/platform/temporary_directory.h"
#include "torvi/testing/device_tokens.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using torvi::bench::soak::FakeProgram;
using torvi::bench::soak::http;
using torvi::bench::soak::growth_text;
using torvi::bench::soak::quiet_window_figures;
using torvi::bench::soak::StretchLowPoints;
using torvi::bench::soak::web_processor_seconds;
using torvi::bench::soak::window_figures_once;
using torvi::bench::soak::WindowFigures;
using torvi::bench::soak::within_window_bound;

constexpr std::uint64_t kBaselineAfter = 1000;
constexpr std::uint64_t kWaitEvery = 100;
// Events go out at about this pace, so that most of them reach the page as a view of their own
// rather than folded into the next.
constexpr auto kEventEvery = 2ms;

// The children's environment: this one's, with the soak's own home. The application id keeps
// the window apart from any other of the session (a test tree's window reads it; a release's
// ignores it and is alone in its session).
std::vector<std::string> child_environment(const fs::path& home) {
    std::vector<std::string> environment;
    for (std::string& entry : torvi::platform::inherited_environment())
        if (!entry.starts_with("HOME=") && !entry.starts_with("TORVI_TEST_APPLICATION_ID="))
            environment.push_back(std::move(entry));
    environment.push_back("HOME=" + home.string());
    environment.push_back("TORVI_TEST_APPLICATION_ID=dev.torvi.test.windowsoak" +
                          std::to_string(::getpid()));
    return environment;
}

// One operation through `torvi agent request`: the response's result, or why not.
std::expected<json, std::string> ask(const std::vector<std::string>& environment,
                                     const std::string& operation) {
    const auto deadline = Clock::now() + 30s;
    torvi::platform::ChildLimits limits;
    limits.deadline = deadline;
    limits.standard_output.max_bytes = 16 * 1024 * 1024;
    auto child = torvi::platform::PipedChild::start(
        {TORVI_EXECUTABLE, {"agent", "request"}, environment, {}}, limits, {.input = true, .error = false});
    if (!child) return std::unexpected("torvi agent request did not start");
    const json request = {{"operation", operation}, {"payload", json::object()}};
    if (!child->write(request.dump() + "\n", deadline))
        return std::unexpected("torvi agent request did not read its operation");
    child->close_input();
    auto output = child->read_to_end(deadline);
    (void)child->wait(deadline);
    if (!output) return std::unexpected("torvi agent request did not answer");
    const json response = json::parse(*output, nullptr, false);
    if (!response.is_object() || response.value("ok", false) != true)
        return std::unexpected("torvi agent request answered " + *output);
    return response.value("result", json());
}

// The window: `torvi` in its desktop mode, its output in a file.
struct Window {
    pid_t pid = -1;

    bool start(const std::vector<std::string>& environment, const fs::path& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> entries = environment;
        std::vector<char*> envp;
        for (std::string& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = TORVI_EXECUTABLE;
        char* argv[] = {program.data(), nullptr};
        const int spawned =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) pid = -1;
        return spawned == 0;
    }

    // Asks it to quit as the system does; true when it ended on its own within the time, with
    // status 0. Ended anyway otherwise.
    bool stop() {
        if (pid <= 0) return true;
        bool ended = false;
        int status = 0;
        for (int asked = 0; asked < 2 && !ended; ++asked) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 300 && !ended; ++i) {
                ended = ::waitpid(pid, &status, WNOHANG) == pid;
                if (!ended) std::this_thread::sleep_for(100ms);
            }
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// The title of the task with the id in the window's task list, or none.
std::optional<std::string> title_in(const json& listing, const std::string& task_id) {
    for (const json& task : listing.value("tasks", json::array()))
        if (task.value("id", std::string()) == task_id && task.contains("title") &&
            task["title"].is_string())
            return task["title"].get<std::string>();
    return std::nullopt;
}

// Runs `torvi-bench-window-floor` for as many events over the time the soak's took, and prints
// its figures; true when it ran to its end.
bool run_floor(std::uint64_t events, double seconds) {
    const long every_ms = std::max(1L, std::lround(1000.0 * seconds / static_cast<double>(events)));
    torvi::platform::ChildLimits limits;
    limits.deadline = Clock::now() + 180s + std::chrono::milliseconds(20 * events);
    limits.standard_error = {.max_bytes = 16 * 1024 * 1024, .keep = false};
    const auto floor = torvi::platform::run_child(
        {TORVI_WINDOW_FLOOR_PROGRAM,
         {"--events", std::to_string(events), "--every-ms", std::to_string(every_ms)},
         torvi::platform::inherited_environment(), {}},
        limits);
    if (floor) {
        std::istringstream lines(floor->standard_output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("window floor:")) std::printf("%s\n", line.c_str());
    }
    const bool ended = floor && WIFEXITED(floor->wait_status) && WEXITSTATUS(floor->wait_status) == 0;
    if (!ended) std::printf("window soak: the floor did not run to its end\n");
    return ended;
}

int run(std::uint64_t events, bool web_growth_reported) {
    auto scratch = torvi::platform::TemporaryDirectory::create("/tmp", "torvi-window-soak-");
    if (!scratch) return 2;
    const fs::path root = scratch->path();
    const fs::path home = root / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
    const auto environment = child_environment(home);

    FakeProgram fake;
    if (!fake.start(TORVI_DEMO_WORKSPACE, root / "fake.out", true)) {
        std::fprintf(stderr, "window soak: the fake workspace did not start\n");
        fake.stop();
        return 2;
    }
    torvi::platform::ChildLimits join_limits;
    join_limits.deadline = Clock::now() + 60s;
    const auto joined = torvi::platform::run_child(
        {TORVI_TRY_JOIN_PROGRAM, {fake.origin, fake.invitation}, environment, {}}, join_limits);
    if (!joined || joined->wait_status != 0) {
        std::fprintf(stderr, "window soak: the join failed: %s\n",
                     joined ? joined->standard_error.c_str() : "torvi-try-join did not run");
        fake.stop();
        return 2;
    }

    int failures = 0;
    Window window;
    if (!window.start(environment, root / "window.out")) {
        std::fprintf(stderr, "window soak: the window did not start\n");
        fake.stop();
        return 2;
    }
    // Online with the demo's tasks; one of them is the one every event changes.
    json listing;
    for (const auto until = Clock::now() + 120s; Clock::now() < until;) {
        auto listed = ask(environment, "tasks");
        if (listed && listed->value("connection", "") == "online" &&
            listed->value("tasks", json::array()).size() == 30) {
            listing = std::move(*listed);
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    std::string task_id;
    if (listing.is_object()) task_id = listing["tasks"][0].value("id", std::string());
    if (task_id.empty()) {
        std::fprintf(stderr, "window soak: the window was not online with 30 tasks\n");
        ++failures;
    }

    // Waits until the window holds the title of the event numbered `number`.
    std::string last_answer;
    const auto applied = [&](std::uint64_t number) {
        const std::string title = "Soak " + std::to_string(number);
        for (const auto until = Clock::now() + 120s; Clock::now() < until;) {
            auto listed = ask(environment, "tasks");
            if (listed && title_in(*listed, task_id) == title) return true;
            last_answer = listed ? listed->dump().substr(0, 300) : listed.error();
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };

    WindowFigures baseline, end;
    // The web process is judged by its low points over the first stretch after the baseline
    // and over the last.
    StretchLowPoints low_points(window.pid, events, kBaselineAfter);
    std::vector<WindowFigures> samples;
    std::uint64_t sent = 0;
    const auto started = Clock::now();
    bool in_step = !task_id.empty();
    auto next_event = Clock::now();
    std::uint64_t next_sample = events / 10;
    while (in_step && sent < events) {
        std::this_thread::sleep_until(next_event);
        next_event = std::max(next_event + kEventEvery, Clock::now());
        const std::uint64_t number = sent + 1;
        const json change = {{"task_id", task_id}, {"title", "Soak " + std::to_string(number)}};
        if (!http(fake.port, "POST", "/_fake/events",
                  json{{"type", "task.updated"}, {"data", change}}.dump())) {
            std::fprintf(stderr, "window soak: the fake refused event %llu\n",
                         static_cast<unsigned long long>(number));
            ++failures;
            break;
        }
        sent = number;
        if (sent % kWaitEvery != 0 && sent != events) continue;
        if (!applied(sent)) {
            std::fprintf(stderr, "window soak: event %llu was not applied: %s\n",
                         static_cast<unsigned long long>(sent), last_answer.c_str());
            ++failures;
            in_step = false;
            break;
        }
        if (sent == kBaselineAfter) baseline = quiet_window_figures(window.pid);
        low_points.after_event(sent);
        if (sent >= next_sample) {
            next_sample += events / 10;
            samples.push_back(window_figures_once(window.pid));
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // From its start to the last event, read before the quiet end.
    const double web_seconds = web_processor_seconds(window.pid);
    if (in_step) {
        low_points.finish();
        end = quiet_window_figures(window.pid);
    }
    const bool stopped = window.stop();
    fake.stop();

    std::printf("window soak: %llu events in %.1f s (%.0f a second); the last applied: %s\n",
                static_cast<unsigned long long>(sent), seconds,
                seconds > 0 ? static_cast<double>(sent) / seconds : 0.0, in_step ? "yes" : "no");
    std::printf("window soak: desktop process %ld KiB at the end, %ld KiB after the first %llu "
                "events (%s)\n",
                end.window_kib, baseline.window_kib,
                static_cast<unsigned long long>(kBaselineAfter),
                growth_text(baseline.window_kib, end.window_kib).c_str());
    std::printf("window soak: web process %ld KiB at the end, %ld KiB after the first %llu "
                "events (%s); %zu web process(es)\n",
                end.web_kib, baseline.web_kib, static_cast<unsigned long long>(kBaselineAfter),
                growth_text(baseline.web_kib, end.web_kib).c_str(), end.web_processes);
    std::printf("window soak: %s\n", low_points.text().c_str());
    std::printf("window soak: the web process's processor time %.1f s from its start to the last event\n", web_seconds);
    std::string desktop_curve, web_curve;
    for (const WindowFigures& sample : samples) {
        desktop_curve += (desktop_curve.empty() ? "" : ", ") + std::to_string(sample.window_kib);
        web_curve += (web_curve.empty() ? "" : ", ") + std::to_string(sample.web_kib);
    }
    std::printf("window soak: at each tenth of the run, desktop %s KiB; web %s KiB\n",
                desktop_curve.c_str(), web_curve.c_str());
    std::printf("window soak: the window %s when asked to quit\n",
                stopped ? "ended on its own" : "did not end on its own");

    // The floor, in the same run: the same views through the same calls into WebKit to a page
    // without the interface, which makes the same changes to the same rows.
    const bool floor_ran = in_step && run_floor(events, seconds);

    if (!in_step || sent != events) ++failures;
    if (!within_window_bound(baseline.window_kib, end.window_kib)) ++failures;
    if (end.web_processes != 1) ++failures;
    if (!within_window_bound(low_points.baseline_kib(), low_points.end_kib())) {
        if (web_growth_reported) {
            std::printf("window soak: the web process grew past the bound (reported, not counted)\n");
        } else {
            ++failures;
        }
    }
    if (!stopped) ++failures;
    if (in_step && !floor_ran) ++failures;
    if (failures) {
        std::printf("window soak: FAILED (%d); the window's output:\n", failures);
        std::ifstream log(root / "window.out");
        for (std::string line; std::getline(log, line);) std::printf("  %s\n", line.c_str());
    }
    torvi::testing::forget_device_tokens(home / ".local/share/dev.torvi.desktop");
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long events = 10000;
    bool web_growth_reported = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
            events = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--web-growth-reported") == 0) {
            web_growth_reported = true;
        } else {
            std::fprintf(stderr,
                         "usage: torvi-bench-window-soak [--events N] [--web-growth-reported]\n");
            return 2;
        }
    }
    if (!StretchLowPoints::fits(events, kBaselineAfter)) return 2;
    return run(events, web_growth_reported);
}
