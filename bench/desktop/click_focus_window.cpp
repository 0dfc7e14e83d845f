// The click benchmark's window: the desktop layer's window with the real page from the context's
// resolver, the interface's start reads answered as the shell answers them, and the New task
// dialog open over the task index. It prints where the dialog's title and brief lie on the
// screen ("fields {…}") once the pointer has moved over the page, and runs until it is ended. A
// bench-only script from the asset origin drives the page; the product's page is unchanged.
// With --bare-page the window shows the bare baseline's page instead, the layer's own share.
//   bench-click-focus-window [--bare-page]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench/signed_in_view.h"
#include "bench_web_data.h"
#include "click_focus_page.h"
#include "interface_answers.h"
#include "interface_page.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/page_collector.h"
#include "torvi_client/client_view.h"

using namespace torvi;

namespace {

torvi_client::ClientView connected_view() {
    torvi_client::ClientView view = torvi::bench::signed_in_view("https://torvi.example.com", "Clicks");
    // A member's dialog: an owner's reads the members for its assignee choice as well.
    view.role = "member";
    view.cursor = 200;
    view.task_planning_version = 1;
    view.tasks.push_back({{"id", "3c2b1a09-8f7e-4d6c-9b5a-4c3b2a190807"}, {"workspace_id", *view.workspace_id},
                          {"title", "Write the launch notes"}, {"status", "todo"}, {"version", 1},
                          {"assignee_user_id", *view.user_id}});
    return view;
}

// The dialog opened as a person opens it, its opening motion over.
constexpr std::string_view dialog_script = R"JS(
  const until = async (check, step) => {
    for (let i = 0; i < 1200; i += 1) {
      const found = check();
      if (found) return found;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error("the page did not show " + step);
  };
  const fields = async () => {
    (await until(() => document.querySelector('button[aria-label="New task"]:not([disabled])'), "the New task button")).click();
    const title = await until(() => document.querySelector("dialog[open] .new-task-title"), "the title");
    const brief = await until(() => document.querySelector("dialog[open] textarea"), "the brief");
    await until(() => document.getAnimations().length === 0, "the dialog at rest");
    return [title, brief];
  };
)JS";

std::string page_script() {
    return "(() => { const report = (name, args = {}) => window.__TORVI__.invoke(name, args);" +
           std::string(dialog_script) + std::string(torvi::bench::click_focus_report_script) + "})();";
}

bool bare_page = false;

platform::AssetResponse assets(std::string_view target) {
    if (bare_page) {
        static const std::string page =
            torvi::bench::two_field_page("(name, args = {}) => window.__TORVI__.invoke(name, args)");
        return {200, {{"Content-Type", "text/html"}}, page};
    }
    if (target.starts_with("/bench-click-focus.js"))
        return {200, {{"Content-Type", "text/javascript"}}, page_script()};
    // After the interface's own scripts, which are modules and run first.
    return torvi::bench::interface_asset_with(target, "</body>", "<script src=\"/bench-click-focus.js\" defer></script>");
}

}  // namespace

int main(int argc, char** argv) {
    torvi::platform::collect_page_heap_whole();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--bare-page") == 0) bare_page = true;
    platform::Runtime runtime;
    platform::DesktopHandle handle;
    platform::DesktopOptions options;
    options.application_id = "dev.torvi.bench.click-focus";
    options.website_data_directory = torvi::bench::web_data_directory("torvi-bench-click-focus");
    options.runtime = &runtime;
    options.assets = assets;
    options.setup = [&handle](platform::DesktopHandle given) -> std::expected<void, std::string> {
        handle = given;
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
        return {};
    };
    options.commands = [&](platform::CommandCall call) -> platform::Task<platform::CommandResult> {
        if (call.name == "get_state")
            co_return platform::CommandResult::value(torvi_client::view_text(connected_view()));
        if (call.name == "get_pending_enrollment") co_return platform::CommandResult::value("null");
        if (auto answer = torvi::bench::start_read_answer(call.name)) co_return platform::CommandResult::value(*answer);
        if (call.name == "bench_fields") {
            std::printf("fields %s\n", std::string(call.arguments).c_str());
            std::fflush(stdout);
        } else if (call.name == "bench_failed") {
            const auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
            const std::string reason = arguments.is_object() ? arguments.value("reason", std::string()) : std::string();
            std::fprintf(stderr, "bench-click-focus-window: %s\n", reason.empty() ? "the page failed" : reason.c_str());
            handle.exit(1);
        }
        co_return platform::CommandResult::value("null");
    };
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}
