// The typing benchmark's window: the desktop layer's window with the real page from the
// context's resolver, the interface's start reads answered as the shell answers them, and one
// field readied for typing: the task discussion's composer on a task with --comments N
// comments ("composer"), the join form's server field ("join"), or the line-comment composer on
// a published checkpoint ("line-comment"). It prints where the field lies on the screen
// ("field {…}") once the pointer has moved over the page, and runs until it is ended. A
// bench-only script from the asset origin drives the page; the product's page is unchanged.
//   bench-typing-window --scenario composer|join|line-comment [--comments N]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench/signed_in_view.h"
#include "bench_web_data.h"
#include "checkpoint_fixture.h"
#include "interface_answers.h"
#include "interface_page.h"
#include "torvi/platform/desktop_application.h"
#include "torvi/platform/page_collector.h"
#include "torvi_client/client_view.h"
#include "typing_page.h"

using namespace torvi;

namespace {

const std::string task = "3c2b1a09-8f7e-4d6c-9b5a-4c3b2a190807";
const std::string checkpoint = "c0000000-0000-4000-8000-000000000001";
std::string scenario = "composer";
int comments = 0;

torvi_client::ClientView connected_view() {
    torvi_client::ClientView view = torvi::bench::signed_in_view("https://torvi.example.com", "Typing");
    view.cursor = 200;
    view.tasks.push_back({{"id", task}, {"workspace_id", *view.workspace_id}, {"title", "Write the launch notes"},
                          {"status", "in_review"}, {"version", 1}, {"assignee_user_id", *view.user_id},
                          {"repository_keys", nlohmann::json::array({"api"})}});
    for (int i = 0; i < comments; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "f0000000-0000-4000-8000-%012d", i);
        view.feedback.push_back({{"id", id}, {"workspace_id", *view.workspace_id}, {"task_id", task}, {"version", 1},
                                 {"body", "A note on the launch, number " + std::to_string(i) +
                                              ", with enough words to wrap once in the discussion's column."},
                                 {"author_user_id", i % 2 ? *view.user_id : std::string("7b2e4c1d-0000-4000-8000-000000000001")},
                                 {"created_at", "2026-01-05T10:00:00Z"}, {"created_sequence", i + 1},
                                 {"anchor", {{"kind", "task"}, {"task_id", task}, {"task_version", 1}}},
                                 {"review_status", "open"}});
    }
    return view;
}

nlohmann::json summary() { return torvi::bench::checkpoint_summary(checkpoint, task, 20); }

nlohmann::json snapshot() {
    return torvi::bench::checkpoint_snapshot(
        200, [](int i) { return "    const value_" + std::to_string(i) + " = compute(input);"; });
}

// The field each scenario types into, readied as a person would ready it.
constexpr std::string_view scenario_script = R"JS(
  const until = async (check, step) => {
    for (let i = 0; i < 1200; i += 1) {
      const found = check();
      if (found) return found;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error("the page did not show " + step);
  };
  const field = async () => {
    const scenario = (await report("bench_scenario")).scenario;
    if (scenario === "join") return until(() => document.querySelector("input[name=server]:not([disabled])"), "the server field");
    (await until(() => document.querySelector("button.task-row"), "the task row")).click();
    if (scenario === "line-comment") {
      (await until(() => document.querySelector("#tab-review"), "the Review tab")).click();
      (await until(() => document.querySelector("#panel-review:not([hidden]) .checkpoint-head"), "the checkpoint")).click();
      (await until(() => document.querySelector('#panel-review button.line-number[aria-label="New line 4"]'), "line 4")).click();
      return until(() => document.querySelector("#panel-review .code-composer textarea:not([disabled])"), "the composer");
    }
    (await until(() => document.querySelector("#tab-discussion"), "the Discussion tab")).click();
    return until(() => document.querySelector("#panel-discussion textarea.composer-text:not([disabled])"), "the composer");
  };
)JS";

std::string page_script() {
    return "(() => { const report = (name, args = {}) => window.__TORVI__.invoke(name, args);" +
           std::string(scenario_script) + std::string(torvi::bench::typing_report_script) + "})();";
}

platform::AssetResponse assets(std::string_view target) {
    if (target.starts_with("/bench-typing.js"))
        return {200, {{"Content-Type", "text/javascript"}}, page_script()};
    // After the interface's own scripts, which are modules and run first.
    return torvi::bench::interface_asset_with(target, "</body>", "<script src=\"/bench-typing.js\" defer></script>");
}

}  // namespace

int main(int argc, char** argv) {
    torvi::platform::collect_page_heap_whole();
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--scenario") == 0) scenario = argv[i + 1];
        if (std::strcmp(argv[i], "--comments") == 0) comments = std::atoi(argv[i + 1]);
    }
    if (scenario != "composer" && scenario != "join" && scenario != "line-comment") {
        std::fprintf(stderr, "unknown scenario %s (known: composer, join, line-comment)\n", scenario.c_str());
        return 2;
    }
    platform::Runtime runtime;
    platform::DesktopHandle handle;
    platform::DesktopOptions options;
    options.application_id = "dev.torvi.bench.typing";
    options.website_data_directory = torvi::bench::web_data_directory("torvi-bench-typing");
    options.runtime = &runtime;
    options.assets = assets;
    options.setup = [&handle](platform::DesktopHandle given) -> std::expected<void, std::string> {
        handle = given;
        // A caret that blinks would change the field's pixels between keys.
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
        return {};
    };
    options.commands = [&](platform::CommandCall call) -> platform::Task<platform::CommandResult> {
        const auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
        if (call.name == "get_state") {
            if (scenario == "join") {
                torvi_client::ClientView view;
                view.connection = "disconnected";
                co_return platform::CommandResult::value(torvi_client::view_text(view));
            }
            co_return platform::CommandResult::value(torvi_client::view_text(connected_view()));
        }
        if (call.name == "get_pending_enrollment") co_return platform::CommandResult::value("null");
        if (auto answer = torvi::bench::start_read_answer(call.name)) co_return platform::CommandResult::value(*answer);
        if (call.name == "review_query" && torvi::bench::review_query_kind(arguments) == "checkpoint")
            co_return platform::CommandResult::value(torvi::bench::checkpoint_answer(summary(), snapshot()));
        if (auto answer = torvi::bench::review_read_answer(call.name, arguments, summary()))
            co_return platform::CommandResult::value(*answer);
        if (call.name == "bench_scenario")
            co_return platform::CommandResult::value(nlohmann::json{{"scenario", scenario}}.dump());
        if (call.name == "bench_field") {
            std::printf("field %s\n", std::string(call.arguments).c_str());
            std::fflush(stdout);
        } else if (call.name == "bench_failed") {
            std::fprintf(stderr, "bench-typing-window: %s\n", arguments.value("reason", std::string("the page failed")).c_str());
            handle.exit(1);
        }
        co_return platform::CommandResult::value("null");
    };
    platform::DesktopApplication application(std::move(options));
    return application.run(argc, argv);
}
