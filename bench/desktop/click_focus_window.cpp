// The click benchmark's window: the desktop layer's window with the real page, the New task
// dialog open over the task index. It prints where the dialog's title and brief lie on the
// screen ("fields {…}") once the pointer has moved over the page, and runs until it is ended.
// With --bare-page the window shows the bare baseline's page instead, the layer's own share.
//   bench-click-focus-window [--bare-page]
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "bench/signed_in_view.h"
#include "click_focus_page.h"
#include "interface_window.h"
#include "torvi_client/client_view.h"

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
  const fields = async () => {
    (await until(() => document.querySelector('button[aria-label="New task"]:not([disabled])'), "the New task button")).click();
    const title = await until(() => document.querySelector("dialog[open] .new-task-title"), "the title");
    const brief = await until(() => document.querySelector("dialog[open] textarea"), "the brief");
    await until(() => document.getAnimations().length === 0, "the dialog at rest");
    return [title, brief];
  };
)JS";

}  // namespace

int main(int argc, char** argv) {
    torvi::bench::InterfaceWindow window;
    window.name = "click-focus";
    window.script = std::string(dialog_script) + torvi::bench::click_focus_report_script;
    window.line = "fields";
    window.state = [] { return torvi_client::view_text(connected_view()); };
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--bare-page") == 0)
            window.page_instead =
                torvi::bench::two_field_page("(name, args = {}) => window.__TORVI__.invoke(name, args)");
    return torvi::bench::run_interface_window(std::move(window), argc, argv);
}
