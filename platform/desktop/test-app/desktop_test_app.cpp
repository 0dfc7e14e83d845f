// A small desktop application on the window layer, for tests that need a process of their own:
// single instance and links, exit requests and signals, a missing session bus. It reports on
// standard output, one line per fact: "ready" when its page has called, "link <text>" for each
// link in order, "exit-requested <n> <held|proceed>" for each exit request, and with
// --report-geometry, after "ready", "geometry X Y W H in X Y W H": the window with its frame as
// the display has it, and the work area of the monitor it is on.
//
//   desktop-test-app --id=APPLICATION-ID --data=DIRECTORY [--hold-first-exit=STATUS]
//                    [--report-geometry] [links…]
//
// With --hold-first-exit the first exit request is held and the application then ends itself
// with STATUS, as an orderly shutdown would; without it the first request is held and a
// later one goes through.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gui_leak_suppressions.h"
#include "torvi/platform/desktop_application.h"

using namespace torvi::platform;

namespace {

void report(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The window as the display has it, on the main thread where GTK lives.
gboolean report_geometry(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        if (!gtk_widget_get_mapped(window)) continue;
        GdkWindow* surface = gtk_widget_get_window(window);
        GdkRectangle frame;
        gdk_window_get_frame_extents(surface, &frame);
        GdkRectangle area;
        gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface),
                                 &area);
        char line[160];
        std::snprintf(line, sizeof line, "geometry %d %d %d %d in %d %d %d %d", frame.x, frame.y, frame.width,
                      frame.height, area.x, area.y, area.width, area.height);
        report(line);
    }
    g_list_free(windows);
    return G_SOURCE_REMOVE;
}

constexpr std::string_view page = R"HTML(<!doctype html><html><head><title>Test</title>
<script src="/ready.js"></script></head><body></body></html>)HTML";
constexpr std::string_view ready_js = R"JS(window.__TORVI__.invoke("page_ready", {});)JS";

}  // namespace

int main(int argc, char** argv) {
    std::string id;
    std::string data;
    int release_status = -1;
    bool geometry = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--id=")) id = argument.substr(5);
        if (argument.starts_with("--data=")) data = argument.substr(7);
        if (argument == "--report-geometry") geometry = true;
        if (argument.starts_with("--hold-first-exit=")) {
            release_status = std::atoi(std::string(argument.substr(18)).c_str());
        }
    }

    Runtime runtime;
    DesktopOptions options;
    options.application_id = id;
    options.website_data_directory = data;
    options.runtime = &runtime;
    options.assets = [](std::string_view target) -> AssetResponse {
        if (target.starts_with("/ready.js")) {
            return {200, {{"Content-Type", "text/javascript"}}, std::string(ready_js)};
        }
        return {200, {{"Content-Type", "text/html"}}, std::string(page)};
    };
    options.commands = [geometry](CommandCall call) -> Task<CommandResult> {
        if (call.name == "page_ready") {
            report("ready");
            if (geometry) g_idle_add(report_geometry, nullptr);
        }
        co_return CommandResult::value("null");
    };
    options.open_links = [](std::vector<std::string> links) {
        for (const auto& link : links) report("link " + link);
    };
    DesktopHandle handle;
    options.setup = [&handle](DesktopHandle given) -> std::expected<void, std::string> {
        handle = given;
        return {};
    };
    int requests = 0;
    options.exit_requested = [&]() {
        ++requests;
        const bool hold = requests == 1;
        report("exit-requested " + std::to_string(requests) + (hold ? " held" : " proceed"));
        if (hold && release_status >= 0) handle.exit(release_status);
        return hold ? ExitDecision::hold : ExitDecision::proceed;
    };
    DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}
