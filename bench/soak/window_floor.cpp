// The window soak's floor: the same stream of views through the desktop layer's window, with
// the same calls into WebKit (each view an event that the page's shim parses and hands to its
// listeners), to a page with no Torvi code. The page is the interface's own document and style
// sheets with a script of a few lines in place of the interface: it draws the demo's 30 tasks as
// the index's rows once, and at each frame applies the newest view as the index does when one
// task's title changes (the row's title text and its two attributes, the row's accessible name
// and the status bar's cursor), and keeps that view until the next, as any page that answers a
// press from what it shows must. The views are the demo workspace's tasks, feedback, sessions,
// bindings and deliveries in the view's text form, one task's title changed at each, one every
// 2 ms (the soak's pace of events) or as given; every 100 events it waits until the page has
// drawn the last. Each event is a view of its own here, where the desktop folds some of the
// soak's events into the next view. Its page's engine collects as the window's does. Prints the
// resident memory of this process and of its web process at the end next to their values after
// the first 1,000 events, and the web process's low points over the first and last stretches,
// read as the soak reads them, and at each tenth; fails only when the run did not finish (the
// figures are the floor, not a goal).
//
//   torvi-bench-window-floor [--events N] [--every-ms MS]   (10,000 events by default, at
//                                                           least 3,000)
//
// It needs a display: run it inside `dbus-run-session -- xvfb-run -a bash scripts/test-session`.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/signed_in_view.h"
#include "torvi/context/application_context.h"
#include "torvi/context/asset_answer.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/page_collector.h"
#include "torvi/platform/page_painting.h"
#include "torvi/platform/temporary_directory.h"
#include "torvi_client/client_view.h"
#include "window_figures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using torvi::bench::soak::growth_text;
using torvi::bench::soak::quiet_window_figures;
using torvi::bench::soak::StretchLowPoints;
using torvi::bench::soak::webkit_processes;
using torvi::bench::soak::window_figures_once;
using torvi::bench::soak::WindowFigures;

constexpr std::uint64_t kBaselineAfter = 1000;
constexpr std::uint64_t kWaitEvery = 100;

// Draws the rows from the first view; after that only the rows whose title differs from the
// view shown, which it holds until the next. A view waits for the next frame, the newest
// winning, as the interface's root shows them.
constexpr std::string_view floor_script = R"JS((() => {
  const invoke = (name, args = {}) => window.__TORVI__.invoke(name, args);
  const rows = new Map();
  let status = null;
  let latest = null;
  let showing = null;
  let scheduled = false;
  let reported = 0;
  const nameOf = (task) => `${task.title}, ${task.status}`;
  const build = (view) => {
    const list = document.createElement("ul");
    list.className = "task-rows";
    for (const task of view.tasks) {
      const item = document.createElement("li");
      item.className = "task-row-item";
      const button = document.createElement("button");
      button.type = "button";
      button.className = "task-row";
      const main = document.createElement("span");
      main.className = "task-cell task-main";
      const title = document.createElement("span");
      title.className = "task-row-title";
      const key = document.createElement("span");
      key.className = "mono task-key";
      key.textContent = task.id.slice(0, 8);
      main.append(title, key);
      const state = document.createElement("span");
      state.className = "task-cell task-status";
      state.textContent = task.status;
      button.append(main, state);
      item.append(button);
      list.append(item);
      rows.set(task.id, { button, title });
    }
    status = document.createElement("footer");
    status.className = "status-bar";
    document.getElementById("root").append(list, status);
  };
  const apply = (view) => {
    if (!status) build(view);
    view.tasks.forEach((task, index) => {
      const row = rows.get(task.id);
      const before = showing?.tasks[index];
      if (!row || (before?.id === task.id && before.title === task.title)) return;
      row.title.textContent = task.title;
      row.title.title = task.title;
      row.button.setAttribute("aria-label", nameOf(task));
    });
    showing = view;
    status.textContent = `Sync cursor ${view.cursor}`;
    if (Math.floor(view.cursor / 100) > Math.floor(reported / 100)) {
      reported = view.cursor;
      invoke("floor_shown", { cursor: view.cursor }).catch(() => {});
    }
  };
  window.__TORVI__.listen("torvi://state", (view) => {
    latest = view;
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => {
      scheduled = false;
      const next = latest;
      latest = null;
      if (next) apply(next);
    });
  }).then(() => invoke("floor_listening"));
})();
)JS";

// The interface's document with the floor's script in place of the interface's.
torvi::platform::AssetResponse assets(std::string_view target) {
    if (target.starts_with("/floor.js"))
        return {200, {{"Content-Type", "text/javascript"}}, std::string(floor_script)};
    auto answer = torvi::context::answer_asset(torvi::context::ApplicationContext::embedded(), target);
    if (target.starts_with("/index.html")) {
        const auto start = answer.body.find("<script type=\"module\"");
        const auto end = start == std::string::npos ? start : answer.body.find("</script>", start);
        if (end != std::string::npos)
            answer.body.replace(start, end + 9 - start, "<script src=\"/floor.js\"></script>");
    }
    return {answer.status, std::move(answer.headers), std::move(answer.body)};
}

// The demo workspace's rows in a connected view.
torvi_client::ClientView demo_view() {
    std::ifstream in(TORVI_DEMO_WORKSPACE);
    const auto demo = nlohmann::json::parse(in, nullptr, false);
    torvi_client::ClientView view = torvi::bench::signed_in_view("http://127.0.0.1:8765", "Skyline");
    if (!demo.is_object()) return view;
    const auto rows = [&](const char* key) {
        torvi_client::ServerRows found;
        if (demo.contains(key) && demo[key].is_array())
            for (const auto& row : demo[key]) found.push_back(row);
        return found;
    };
    view.tasks = rows("tasks");
    view.feedback = rows("feedback");
    view.sessions = rows("sessions");
    view.bindings = rows("bindings");
    view.deliveries = rows("deliveries");
    return view;
}

// WebKit's processes of this one that have not ended (a zombie writes nothing).
std::vector<pid_t> webkit_processes_running() {
    std::vector<pid_t> running;
    for (const fs::path& process : webkit_processes(::getpid(), "WebKit")) {
        std::string stat;
        std::getline(std::ifstream(process / "stat"), stat);
        const auto after_name = stat.rfind(") ");
        if (after_name == std::string::npos || stat.compare(after_name + 2, 1, "Z") == 0) continue;
        running.push_back(static_cast<pid_t>(std::stol(process.filename().string())));
    }
    return running;
}

// WebKit's processes of the window stay until this process ends, and then write into the
// scratch folder as they end, making it again after its removal: they are ended first, once a
// second has not seen them end on their own.
void end_webkit_processes() {
    const auto ended_within = [](std::chrono::seconds limit) {
        for (const auto until = Clock::now() + limit; Clock::now() < until;) {
            if (webkit_processes_running().empty()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    if (ended_within(1s)) return;
    for (const pid_t process : webkit_processes_running()) ::kill(process, SIGKILL);
    ended_within(5s);
}

}  // namespace

int main(int argc, char** argv) {
    // The engine as the window has it.
    torvi::platform::collect_page_heap_whole();
    torvi::platform::paint_pages_on_the_processor_without_a_gpu();
    unsigned long long events = 10000;
    auto every = 2ms;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
            events = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--every-ms") == 0 && i + 1 < argc) {
            every = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: torvi-bench-window-floor [--events N] [--every-ms MS]\n");
            return 2;
        }
    }
    if (!StretchLowPoints::fits(events, kBaselineAfter)) return 2;
    torvi_client::ClientView view = demo_view();
    if (view.tasks.size() != 30) {
        std::fprintf(stderr, "window floor: the demo workspace has not 30 tasks\n");
        return 2;
    }
    auto scratch = torvi::platform::TemporaryDirectory::create("/tmp", "torvi-window-floor-");
    if (!scratch) return 2;

    std::atomic<bool> listening = false;
    std::atomic<std::int64_t> shown = 0;
    torvi::platform::Runtime runtime;
    torvi::platform::DesktopOptions options;
    options.application_id = "dev.torvi.bench.windowfloor" + std::to_string(::getpid());
    options.website_data_directory = scratch->path() / "web";
    options.runtime = &runtime;
    options.assets = assets;
    options.commands = [&](torvi::platform::CommandCall call)
        -> torvi::platform::Task<torvi::platform::CommandResult> {
        if (call.name == "floor_listening") listening = true;
        if (call.name == "floor_shown") {
            const auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
            if (arguments.is_object()) shown = arguments.value("cursor", std::int64_t{0});
        }
        co_return torvi::platform::CommandResult::value("null");
    };

    auto application = std::make_unique<torvi::platform::DesktopApplication>(std::move(options));
    const torvi::platform::DesktopHandle handle = application->handle();

    // The stream and the readings, beside the window's own loop.
    int failures = 0;
    std::thread stream([&] {
        const auto drawn = [&](std::int64_t cursor, std::chrono::seconds within) {
            for (const auto until = Clock::now() + within; Clock::now() < until;) {
                if (shown.load() >= cursor) return true;
                std::this_thread::sleep_for(5ms);
            }
            return false;
        };
        for (const auto until = Clock::now() + 120s; !listening && Clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        const pid_t self = ::getpid();
        WindowFigures baseline, end;
        StretchLowPoints low_points(self, events, kBaselineAfter);
        std::vector<WindowFigures> samples;
        std::size_t payload = 0;
        std::uint64_t sent = 0;
        std::uint64_t next_sample = events / 10;
        const auto started = Clock::now();
        auto next_event = Clock::now();
        bool in_step = listening.load();
        while (in_step && sent < events) {
            std::this_thread::sleep_until(next_event);
            next_event = std::max(next_event + every, Clock::now());
            const std::uint64_t number = sent + 1;
            view.cursor = static_cast<std::int64_t>(number);
            view.tasks[0]["title"] = "Soak " + std::to_string(number);
            std::string text = torvi_client::view_text(view);
            payload = text.size();
            handle.emit("main", "torvi://state", std::move(text));
            sent = number;
            if (sent % kWaitEvery != 0 && sent != events) continue;
            if (!drawn(static_cast<std::int64_t>(sent), 120s)) {
                std::fprintf(stderr, "window floor: the page did not draw event %llu\n",
                             static_cast<unsigned long long>(sent));
                in_step = false;
                break;
            }
            if (sent == kBaselineAfter) baseline = quiet_window_figures(self);
            low_points.after_event(sent);
            if (sent >= next_sample) {
                next_sample += events / 10;
                samples.push_back(window_figures_once(self));
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (in_step) {
            low_points.finish();
            end = quiet_window_figures(self);
        }
        std::printf("window floor: %llu events of %zu bytes in %.1f s; the last drawn: %s\n",
                    static_cast<unsigned long long>(sent), payload, seconds, in_step ? "yes" : "no");
        std::printf("window floor: window process %ld KiB at the end, %ld KiB after the first %llu "
                    "events (%s)\n",
                    end.window_kib, baseline.window_kib,
                    static_cast<unsigned long long>(kBaselineAfter),
                    growth_text(baseline.window_kib, end.window_kib).c_str());
        std::printf("window floor: web process %ld KiB at the end, %ld KiB after the first %llu "
                    "events (%s); %zu web process(es)\n",
                    end.web_kib, baseline.web_kib, static_cast<unsigned long long>(kBaselineAfter),
                    growth_text(baseline.web_kib, end.web_kib).c_str(), end.web_processes);
        std::printf("window floor: %s\n", low_points.text().c_str());
        std::string window_curve, web_curve;
        for (const WindowFigures& sample : samples) {
            window_curve += (window_curve.empty() ? "" : ", ") + std::to_string(sample.window_kib);
            web_curve += (web_curve.empty() ? "" : ", ") + std::to_string(sample.web_kib);
        }
        std::printf("window floor: at each tenth of the run, window %s KiB; web %s KiB\n",
                    window_curve.c_str(), web_curve.c_str());
        std::fflush(stdout);
        if (!in_step || sent != events || end.web_processes != 1) failures = 1;
        handle.exit(failures);
    });
    // GLib is given the program's name alone: the floor's options are not its.
    const int status = application->run(argc > 0 ? 1 : 0, argv);
    stream.join();
    application.reset();
    end_webkit_processes();
    return status != 0 || failures != 0 ? 1 : 0;
}
