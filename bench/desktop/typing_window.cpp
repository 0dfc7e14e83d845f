// The typing benchmark's window: the desktop layer's window with the real page from the
// context's resolver, the interface's start reads answered as the shell answers them, and one
// field readied for typing: the task discussion's composer on a task with --comments N
// comments ("composer"), the join form's server field ("join"), the line-comment composer on
// a published checkpoint ("line-comment"), the caption of an image staged in the composer
// ("caption"), the New task dialog's title and brief ("new-task-title", "new-task-brief"), the
// task brief editor's brief ("brief"), or the task index's search beside --tasks N tasks
// ("index-search"). It prints where the field lies on the screen ("field {…}") once the pointer
// has moved over the page, and runs until it is ended.
//   bench-typing-window --scenario NAME [--comments N] [--tasks N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bench/signed_in_view.h"
#include "checkpoint_fixture.h"
#include "generated_tasks.h"
#include "interface_answers.h"
#include "interface_window.h"
#include "torvi_client/client_view.h"
#include "typing_page.h"

namespace {

const std::string task = "3c2b1a09-8f7e-4d6c-9b5a-4c3b2a190807";
const std::string checkpoint = "c0000000-0000-4000-8000-000000000001";
std::string scenario = "composer";
int comments = 0;
int tasks = 2000;
constexpr std::string_view scenarios[] = {"composer", "join", "line-comment", "caption", "new-task-title",
                                          "new-task-brief", "brief", "index-search"};

// A 1 × 1 PNG, the staged image's preview.
constexpr std::string_view tiny_png =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

torvi_client::ClientView connected_view() {
    torvi_client::ClientView view = torvi::bench::signed_in_view("https://torvi.example.com", "Typing");
    view.cursor = 200;
    // The service plans tasks and edits their briefs: the New task dialog shows its brief, and the
    // brief editor opens.
    view.task_planning_version = 1;
    view.task_lifecycle_version = 1;
    if (scenario == "index-search") torvi::bench::add_generated_tasks(view, tasks);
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
  const field = async () => {
    const scenario = (await report("bench_scenario")).scenario;
    if (scenario === "join") return until(() => document.querySelector("input[name=server]:not([disabled])"), "the server field");
    if (scenario === "index-search") {
      await until(() => document.querySelectorAll("button.task-row").length > 20, "the task rows");
      return until(() => document.querySelector('input[aria-label="Search tasks"]:not([disabled])'), "the search field");
    }
    if (scenario.startsWith("new-task")) {
      (await until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "New task"),
        "the New task button")).click();
      if (scenario === "new-task-title")
        return until(() => document.querySelector(".new-task-dialog input.new-task-title:not([disabled])"), "the title");
      return until(() => document.querySelector(".new-task-dialog textarea:not([disabled])"), "the brief");
    }
    (await until(() => document.querySelector("button.task-row"), "the task row")).click();
    if (scenario === "brief") {
      (await until(() => document.querySelector("button.edit-brief:not([disabled])"), "Edit brief")).click();
      return until(() => document.querySelector(".brief-dialog textarea:not([disabled])"), "the brief");
    }
    if (scenario === "line-comment") {
      (await until(() => document.querySelector("#tab-review"), "the Review tab")).click();
      (await until(() => document.querySelector("#panel-review:not([hidden]) .checkpoint-head"), "the checkpoint")).click();
      (await until(() => document.querySelector('#panel-review button.line-number[aria-label="New line 4"]'), "line 4")).click();
      return until(() => document.querySelector("#panel-review .code-composer textarea:not([disabled])"), "the composer");
    }
    (await until(() => document.querySelector("#tab-discussion"), "the Discussion tab")).click();
    if (scenario === "caption")
      return until(() => document.querySelector("#panel-discussion textarea.image-caption:not([disabled])"), "the caption");
    return until(() => document.querySelector("#panel-discussion textarea.composer-text:not([disabled])"), "the composer");
  };
)JS";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--scenario") == 0) scenario = argv[i + 1];
        if (std::strcmp(argv[i], "--comments") == 0) comments = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--tasks") == 0) tasks = std::atoi(argv[i + 1]);
    }
    if (std::ranges::find(scenarios, scenario) == std::end(scenarios)) {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    torvi::bench::InterfaceWindow window;
    window.name = "typing";
    window.script = std::string(scenario_script) + torvi::bench::typing_report_script;
    window.line = "field";
    window.state = [] {
        if (scenario == "join") {
            torvi_client::ClientView view;
            view.connection = "disconnected";
            return torvi_client::view_text(view);
        }
        return torvi_client::view_text(connected_view());
    };
    window.answer = [](std::string_view command, const nlohmann::json& arguments) -> std::optional<std::string> {
        if (command == "image_stages" && scenario == "caption") {
            const nlohmann::json stage = {
                {"id", "s1"}, {"task_id", task},
                {"image", {{"id", "img-1"}, {"media_version", 1}, {"sha256", std::string(64, '0')},
                           {"mime_type", "image/png"}, {"byte_length", 70}, {"width", 1}, {"height", 1}, {"caption", ""}}},
                {"preview_data_url", "data:image/png;base64," + std::string(tiny_png)}};
            return nlohmann::json::array({stage}).dump();
        }
        if (command == "review_query" && torvi::bench::review_query_kind(arguments) == "checkpoint")
            return torvi::bench::checkpoint_answer(summary(), snapshot());
        if (auto answer = torvi::bench::review_read_answer(command, arguments, summary())) return answer;
        if (command == "bench_scenario") return nlohmann::json{{"scenario", scenario}}.dump();
        return std::nullopt;
    };
    return torvi::bench::run_interface_window(std::move(window), argc, argv);
}
