/*
 * Runs one benchmark script inside the interface in a real desktop window. The asset handler adds
 * the script to the interface's page, and the script talks back through commands: its result goes
 * to stdout as one line, its failure to stderr with exit code 1. The other commands get canned
 * answers, so the interface can start without a backend.
 */
#include "interface_window.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <expected>
#include <string>
#include <utility>

#include "bench_web_data.h"
#include "interface_answers.h"
#include "interface_page.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/page_collector.h"
#include "torvi/platform/page_painting.h"

namespace torvi::bench {

namespace {

// Tries `check` up to 1200 times, 25 ms apart, so it gives up after 30 seconds or a little more.
// `check` is not awaited: it must return a plain value, since a promise would count as found at
// once.
constexpr std::string_view until_script = R"JS(
  const until = async (check, step) => {
    for (let i = 0; i < 1200; i += 1) {
      const found = check();
      if (found) return found;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error("the page did not show " + step);
  };
)JS";

// `report` and `until` are in scope for `window.script`. The enclosing function is not async, so
// the script needs an async function of its own to await `until`, and has to catch its error to
// send `bench_failed`.
std::string page_script(const InterfaceWindow& window) {
    return "(() => { const report = (name, args = {}) => window.__TORVI__.invoke(name, args);" +
           std::string(until_script) + window.script + "})();";
}

}  // namespace

int run_interface_window(InterfaceWindow window, int argc, char** argv) {
    torvi::platform::collect_page_heap_whole();
    torvi::platform::paint_pages_on_the_processor_without_a_gpu();
    const std::string script_path = "/bench-" + window.name + ".js";
    const std::string script = page_script(window);
    const std::string failed = "bench-" + window.name + "-window: ";
    const std::string reported = "bench_" + window.line;
    platform::Runtime runtime;
    platform::DesktopHandle handle;
    platform::DesktopOptions options;
    options.application_id = "dev.torvi.bench." + window.name;
    options.website_data_directory = web_data_directory("torvi-bench-" + window.name);
    options.runtime = &runtime;
    options.assets = [&](std::string_view target) -> platform::AssetResponse {
        // A replacement page answers every target, the script's path included, so it has to carry
        // its own script inline.
        if (window.page_instead) return {200, {{"Content-Type", "text/html"}}, *window.page_instead};
        if (target.starts_with(script_path)) return {200, {{"Content-Type", "text/javascript"}}, script};
        // After the interface's own scripts, which are modules and run first.
        return interface_asset_with(target, "</body>", "<script src=\"" + script_path + "\" defer></script>");
    };
    options.setup = [&handle](platform::DesktopHandle given) -> std::expected<void, std::string> {
        handle = given;
        // A caret that blinks would change the field's pixels between keys.
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
        return {};
    };
    options.commands = [&](platform::CommandCall call) -> platform::Task<platform::CommandResult> {
        const auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
        if (call.name == "get_state") co_return platform::CommandResult::value(window.state());
        if (call.name == "get_pending_enrollment") co_return platform::CommandResult::value("null");
        // The window's answers come before the shared ones but cannot replace the two above.
        // Malformed arguments arrive as a discarded JSON value, not an exception.
        if (window.answer)
            if (auto answer = window.answer(call.name, arguments)) co_return platform::CommandResult::value(*answer);
        if (auto answer = start_read_answer(call.name)) co_return platform::CommandResult::value(*answer);
        if (call.name == reported) {
            // With `line` as "keys", the command `bench_keys` prints "keys" and its raw JSON
            // arguments. The window stays open afterwards.
            std::printf("%s %s\n", window.line.c_str(), std::string(call.arguments).c_str());
            std::fflush(stdout);
        } else if (call.name == "bench_failed") {
            const std::string reason = arguments.is_object() ? arguments.value("reason", std::string()) : std::string();
            std::fprintf(stderr, "%s%s\n", failed.c_str(), reason.empty() ? "the page failed" : reason.c_str());
            handle.exit(1);
        }
        co_return platform::CommandResult::value("null");
    };
    // The handlers hold references to this function's locals, which therefore have to outlive
    // `run`.
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}

}  // namespace torvi::bench
