// The interface's start in the desktop layer's window, next to a bare page in the same window
// and next to a static copy of the interface's first frame: each run is a process of its own,
// alternating, timed from the process's `main` to the first command that reaches the handler
// and to the page's first contentful paint (reported by a bench-only script from the asset
// origin; the product's page is unchanged), and from the page's navigation start to that
// paint: the page's own part, without the web process's start, which the load stretches most.
// The handler answers `get_state` with the default view's text and `frontend_ready` with null.
// The static copy is the interface's document as the first run painted it, without its scripts,
// served with the same style sheets, fonts and policy: the floor of painting that frame without
// building it.
//   bench-interface-start --runs N     the whole benchmark; its last line is the JSON summary
//   bench-interface-start --child interface|bare   one run, one JSON line
//   bench-interface-start --child static FILE      one run of the static copy kept in FILE
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_web_data.h"
#include "interface_page.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/page_collector.h"
#include "torvi/platform/page_painting.h"
#include "torvi_client/client_view.h"

using namespace torvi;

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reports the first contentful paint as the page's clock gives it; where the web view has no
// paint timing, the frame after the one that first drew content.
constexpr std::string_view paint_script = R"JS((() => {
  let sent = false;
  const report = (at) => {
    if (sent) return;
    sent = true;
    const copy = document.documentElement.cloneNode(true);
    for (const script of copy.querySelectorAll("script")) script.remove();
    window.__TORVI__.invoke("bench_paint", { at, origin: performance.timeOrigin, frame: "<!doctype html>" + copy.outerHTML });
  };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.name === "first-contentful-paint") report(performance.timeOrigin + entry.startTime);
      }
    }).observe({ type: "paint", buffered: true });
  } catch (_) {}
  const drawn = () => document.body && document.body.innerText.trim() !== "";
  const watch = () => {
    if (drawn()) requestAnimationFrame(() => report(performance.timeOrigin + performance.now()));
    else requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
})();)JS";

constexpr std::string_view bare_page =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Torvi</title>"
    "<script src=\"/bare.js\"></script><script src=\"/bench-paint.js\"></script></head>"
    "<body><p>Torvi</p></body></html>";
constexpr std::string_view bare_script = "window.__TORVI__.invoke(\"frontend_ready\", {});";

platform::AssetResponse script_response(std::string_view body) {
    return {200, {{"Content-Type", "text/javascript"}}, std::string(body)};
}

// The static copy of the interface's first frame, read before a static run starts.
std::string static_frame;

// The context's own answer, with the bench's script added to the page; in a static run the
// page is the static copy, under the page's own headers.
platform::AssetResponse interface_asset(std::string_view target, bool static_copy) {
    if (target.starts_with("/bench-paint.js")) return script_response(paint_script);
    return torvi::bench::interface_asset_with(target, "</head>", "<script src=\"/bench-paint.js\"></script>",
                                              static_copy ? &static_frame : nullptr);
}

platform::AssetResponse bare_asset(std::string_view target) {
    if (target.starts_with("/bench-paint.js")) return script_response(paint_script);
    if (target.starts_with("/bare.js")) return script_response(bare_script);
    return {200, {{"Content-Type", "text/html"}}, std::string(bare_page)};
}

int child(const std::string& mode, int argc, char** argv) {
    const double started = now_ms();
    std::mutex mutex;
    std::optional<double> first_command;
    const bool interface = mode == "interface";
    const bool static_copy = mode == "static";

    platform::Runtime runtime;
    platform::DesktopHandle handle;
    platform::DesktopOptions options;
    options.application_id = interface     ? "dev.torvi.bench.interfacestart"
                             : static_copy ? "dev.torvi.bench.staticstart"
                                           : "dev.torvi.bench.barestart";
    options.website_data_directory = torvi::bench::web_data_directory("torvi-bench-start-" + mode);
    options.runtime = &runtime;
    if (interface || static_copy) {
        options.assets = [static_copy](std::string_view target) { return interface_asset(target, static_copy); };
    } else {
        options.assets = bare_asset;
    }
    options.setup = [&handle](platform::DesktopHandle given) -> std::expected<void, std::string> {
        handle = given;
        return {};
    };
    options.commands = [&](platform::CommandCall call) -> platform::Task<platform::CommandResult> {
        const double at = now_ms();
        {
            std::lock_guard lock(mutex);
            if (!first_command) first_command = at;
        }
        if (call.name == "get_state") co_return platform::CommandResult::value(torvi_client::view_text({}));
        if (call.name == "bench_paint") {
            const auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
            const double painted = arguments.is_object() ? arguments.value("at", 0.0) : 0.0;
            const double navigated = arguments.is_object() ? arguments.value("origin", 0.0) : 0.0;
            const std::string frame = arguments.is_object() ? arguments.value("frame", std::string()) : "";
            std::lock_guard lock(mutex);
            std::printf("%s\n", nlohmann::ordered_json{{"first_command_ms", *first_command - started},
                                               {"first_paint_ms", painted - started},
                                               {"page_paint_ms", painted - navigated},
                                               {"frame", frame}}
                                    .dump()
                                    .c_str());
            std::fflush(stdout);
            handle.exit(0);
        }
        co_return platform::CommandResult::value("null");
    };
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::optional<nlohmann::json> run_child(const std::string& self, const std::string& mode,
                                        const std::string& frame_file) {
    std::string command = "'" + self + "' --child " + mode;
    if (mode == "static") command += " '" + frame_file + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    const auto last_line = output.rfind('\n');
    if (status != 0 || output.empty()) return std::nullopt;
    auto parsed = nlohmann::json::parse(output.substr(last_line == std::string::npos ? 0 : last_line + 1),
                                        nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace

int main(int argc, char** argv) {
    // The page's engine as the window has it, for both pages.
    torvi::platform::collect_page_heap_whole();
    torvi::platform::paint_pages_on_the_processor_without_a_gpu();
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        if (argc >= 4 && std::strcmp(argv[2], "static") == 0) {
            std::ifstream file(argv[3], std::ios::binary);
            static_frame.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            if (static_frame.empty()) return 1;
        }
        return child(argv[2], 1, argv);
    }
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::filesystem::path frame_file =
        std::filesystem::temp_directory_path() / ("torvi-bench-frame-" + std::to_string(getpid()) + ".html");
    std::vector<double> interface_command, bare_command, interface_paint, bare_paint, static_paint;
    std::vector<double> interface_page, bare_page_paints, static_page;
    for (int run = 0; run < runs; ++run) {
        for (const std::string mode : {"interface", "static", "bare"}) {
            const auto measured = run_child(self, mode, frame_file.string());
            if (!measured) {
                std::fprintf(stderr, "the %s run failed\n", mode.c_str());
                std::filesystem::remove(frame_file);
                return 1;
            }
            const double command = measured->value("first_command_ms", 0.0);
            const double paint = measured->value("first_paint_ms", 0.0);
            const double page = measured->value("page_paint_ms", 0.0);
            if (mode == "interface" && run == 0) {
                std::ofstream(frame_file, std::ios::binary) << measured->value("frame", std::string());
            }
            if (mode == "interface") {
                interface_command.push_back(command);
                interface_paint.push_back(paint);
                interface_page.push_back(page);
            } else if (mode == "bare") {
                bare_command.push_back(command);
                bare_paint.push_back(paint);
                bare_page_paints.push_back(page);
            } else {
                static_paint.push_back(paint);
                static_page.push_back(page);
            }
            std::fprintf(stderr, "%-9s first command %7.1f ms, first paint %7.1f ms (%6.1f ms after navigation)\n",
                         mode.c_str(), command, paint, page);
        }
    }
    std::filesystem::remove(frame_file);
    const double ic = median(interface_command), bc = median(bare_command);
    const double ip = median(interface_paint), bp = median(bare_paint), sp = median(static_paint);
    const double ipp = median(interface_page), bpp = median(bare_page_paints), spp = median(static_page);
    std::printf("%s\n", nlohmann::ordered_json{{"runs", runs},
                                       {"interface_first_command_ms", ic},
                                       {"bare_first_command_ms", bc},
                                       {"command_ratio", bc > 0 ? ic / bc : 0},
                                       {"interface_first_paint_ms", ip},
                                       {"bare_first_paint_ms", bp},
                                       {"paint_ratio", bp > 0 ? ip / bp : 0},
                                       {"static_first_paint_ms", sp},
                                       {"static_paint_ratio", sp > 0 ? ip / sp : 0},
                                       {"interface_page_paint_ms", ipp},
                                       {"bare_page_paint_ms", bpp},
                                       {"static_page_paint_ms", spp}}
                            .dump()
                            .c_str());
    return 0;
}
