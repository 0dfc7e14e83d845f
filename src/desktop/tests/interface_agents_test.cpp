// The agent connection panel and its setup dialog in the real window, connected as the assignee
// of one task, with two repositories discovered in a project folder and stand-in Claude Code and
// Codex programs in the window's HOME that report sessions of that folder. Choosing a session
// with the keyboard, the folder check against the selected worktrees, preparing through the real
// connector engine, copying the prompt, the launch's command as the native side wrote it, and
// disconnecting; and the gate on a task assigned to someone else.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/agent_stand_ins.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/temp_directory.h"

namespace interface_agents_test {
namespace {

namespace fs = std::filesystem;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::GitFixture;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

// The workspace's second member. One task is assigned to this id, which gives the gate test a task
// whose assignee is not the connected user.
const std::string kOther = "7b2e4c1d-0000-4000-8000-000000000002";
const std::string kMine = "3f0a9c2e-5b1d-4e7f-8a6b-0c1d2e3f4a61";
const std::string kTheirs = "3f0a9c2e-5b1d-4e7f-8a6b-0c1d2e3f4a62";
const std::string kClaudeLive = "11111111-2222-4333-8444-000000000001";
const std::string kCodexLive = "11111111-2222-4333-8444-000000000002";
const std::string kCodexRecent = "11111111-2222-4333-8444-000000000003";

// The dialog's controls by their accessible text.
const std::string kHelpers =
    "const box = () => document.querySelector('dialog.agent-dialog[open]');"
    "const named = (selector, name) => [...(box()?.querySelectorAll(selector) ?? [])]"
    "  .find((e) => (e.getAttribute('aria-label') ?? e.textContent).trim() === name);"
    "const rows = () => [...(box()?.querySelectorAll('[role=radio]') ?? [])];";

// Connects a window to a workspace with two tasks, one per member, and gives it two repositories
// and four reported sessions. The tests then act through page scripts, keys and driver clicks, and
// compare what the page shows with what the native commands return.
class InterfaceAgents : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before the window is opened.
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = {
            {"members", json::array({{{"user_id", std::string(torvi::testing::FakeWorkspace::kUserId)},
                                      {"device_names", {"Desk"}}},
                                     {{"user_id", kOther}, {"device_names", {"Laptop"}}}})}};
        // An ASSERT inside a helper leaves only that helper; this wrapper stops SetUp as well.
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        const std::string me = journey->workspace().user_id();
        // Both tasks are added before connect(), and the wait for two rows below then shows that
        // the page has received them.
        journey->workspace().add_task({{"task_id", kMine}, {"title", "Attach the agent"}, {"version", 1},
                                       {"status", "todo"}, {"assignee_user_id", me}});
        journey->workspace().add_task({{"task_id", kTheirs}, {"title", "Someone else's work"}, {"version", 1},
                                       {"status", "todo"}, {"assignee_user_id", kOther}});
        ASSERT_NO_FATAL_FAILURE(connect());
        expect_page("document.querySelectorAll('button.task-row').length === 2");

        project = git.root() / "project";
        git.repository("project/api");
        const fs::path web = git.repository("project/web");
        fs::create_directories(web / "src");
        project = fs::canonical(project);
        // Needs the resolved project path, since the reported session folders are written from it.
        write_stand_ins();
        // The answer is queued before the command that opens the picker; it names the common
        // parent, so one choice discovers both api and web.
        journey->answer_picker({{"paths", {project.string()}}});
        const json chosen = journey->session().invoke("choose_repository_folder", json::object());
        ASSERT_TRUE(chosen.contains("value")) << chosen.dump();
        for (const json& entry : chosen["value"]["discovery"]["repositories"])
            ids[entry["name"].get<std::string>()] = entry["worktree_id"].get<std::string>();
        // The tests look worktree ids up by repository name. Since operator[] on the map would
        // quietly insert an empty id for a missing name, both are required here.
        ASSERT_TRUE(ids.contains("api") && ids.contains("web")) << chosen.dump();
    }

    // Claude Code reports a live session in web/src and one without an id; Codex, through its
    // app server, a live one in api and a recent one.
    void write_stand_ins() {
        const fs::path bin = journey->session().home() / ".local/bin";
        torvi::testing::write_program(bin / "claude", torvi::testing::claude_script(control.path(), "journey"));
        torvi::testing::write_program(bin / "codex", torvi::testing::codex_script(control.path(), "journey"));
        // The first entry's folder is a subfolder of the web worktree, so matching it takes
        // containment, not equality. The second has no sessionId and becomes the row that cannot
        // be chosen.
        const json claude = json::array(
            {{{"kind", "interactive"}, {"cwd", (project / "web/src").string()}, {"sessionId", kClaudeLive},
              {"name", "Fix the parser"}, {"status", "idle"}, {"pid", 4242}},
             {{"kind", "background"}, {"cwd", (project / "api").string()}, {"name", "Unnamed background"},
              {"status", "idle"}}});
        torvi::testing::write_file(control.path() / "claude.output", claude.dump());
        fs::create_directories(control.path() / "proxy");
        torvi::testing::write_file(control.path() / "proxy/1", R"({"id":1,"result":{"userAgent":"stand-in"}})");
        // The reply to request 2, although it is stored as proxy/3. An idle thread is shown as
        // "Idle" and a notLoaded one as "Recent"; the null nextCursor marks the last page.
        const json threads = {
            {"id", 2},
            {"result",
             {{"data", json::array({{{"id", kCodexLive}, {"cwd", (project / "api").string()}, {"name", "Codex chat"},
                                     {"status", {{"type", "idle"}}}, {"updatedAt", 5}},
                                    {{"id", kCodexRecent}, {"cwd", (project / "api").string()},
                                     {"name", "Older Codex chat"}, {"status", {{"type", "notLoaded"}}}}})},
              {"nextCursor", nullptr}}}};
        torvi::testing::write_file(control.path() / "proxy/3", threads.dump());
    }

    // With the helpers above in scope.
    void run(const std::string& body) { InterfaceFixture::run(kHelpers + body); }

    // Goes to the page as key input, not as a script call, so whichever element has the focus
    // handles it.
    void press_key(std::string_view key) { keys_to_page(Actions().press(key)); }

    void open_task(const std::string& title) {
        // dump() turns the title into a quoted, escaped JavaScript string. The apostrophe in
        // "Someone else's work" would end a single-quoted literal early.
        run("[...document.querySelectorAll('button.task-row')].find((b) => "
            "b.querySelector('.task-row-title').textContent === " + json(title).dump() + ").click();");
        expect_page("document.querySelector('.task-title')?.textContent === " + json(title).dump());
    }

    // Wraps the helpers' declarations and one expression in a function called at once, so the
    // whole can stand where a single expression is expected and its constants stay out of the
    // page's scope. With no dialog open, rows() is empty and named() is undefined, so a condition
    // can be tried before the dialog appears.
    static std::string helpers(const std::string& expression) { return "(() => { " + kHelpers + " return " + expression + "; })()"; }

    // The title of the chosen session, or an empty string when no row is checked.
    std::string checked_row() {
        return page(helpers("rows().find((r) => r.getAttribute('aria-checked') === 'true')?.querySelector('.session-title')?.textContent ?? ''"));
    }

    json agent_view() {
        const json view = journey->session().invoke("get_agent_connections", json::object());
        // A failed command is recorded without ending the test here, and the caller gets an empty
        // object.
        EXPECT_TRUE(view.contains("value")) << view.dump();
        return view.value("value", json::object());
    }

    GitFixture git;
    torvi::testing::TempDirectory control;
    fs::path project;
    // Worktree ids by repository name, as the discovery reported them.
    std::map<std::string, std::string> ids;
};

// Follows one connection from choice to disconnection. Each step relies on the dialog state left
// by the one before, and the native view is read after preparing and again after disconnecting, so
// the page's wording alone cannot pass the test.
TEST_F(InterfaceAgents, ChoosingASessionPreparingCopyingAndDisconnecting) {
    open_task("Attach the agent");
    click_named(".agent-panel button", "Attach conversation ↗");
    expect_page(helpers("box()?.querySelector('.dialog-title')?.textContent === 'Attach a conversation'"));
    expect_page("document.activeElement?.getAttribute('aria-label') === 'Find a coding session'");

    // Both clients' sessions, live first; the one without an id cannot be chosen.
    expect_page(helpers("rows().map((r) => r.querySelector('.session-title').textContent).join('|') === "
                        "'Codex chat|Fix the parser|Unnamed background|Older Codex chat'"));
    EXPECT_EQ(page(helpers("rows().map((r) => r.querySelector('.session-state').textContent).join('|')")),
              "Idle|Idle|Idle|Recent");
    // Row 2, "Unnamed background", is the session without an id.
    EXPECT_EQ(page(helpers("rows()[2].getAttribute('aria-disabled')")), "true");

    // The api worktree first, then the sessions by keyboard: each arrow chooses at once.
    run("[...box().querySelectorAll('.worktree-choices label')].find((l) => "
        "l.querySelector('.worktree-name').textContent === 'api').querySelector('input').click();");
    expect_page(helpers("box().textContent.includes('Primary')"));
    // A scripted click() does not move the focus, so the row is focused separately; the arrow keys
    // below start from it.
    run("rows()[0].click(); rows()[0].focus();");
    expect_page("document.activeElement?.getAttribute('aria-checked') === 'true'");
    press_key(keys::arrow_down);
    expect_page(helpers("document.activeElement === rows()[1] && rows()[1].getAttribute('aria-checked') === 'true'"));
    // From row 1 the next choice is row 3: the disabled row 2 is passed over, and the arrow up
    // below skips it again on the way back to row 1.
    press_key(keys::arrow_down);
    expect_page(helpers("document.activeElement === rows()[3] && rows()[3].getAttribute('aria-checked') === 'true'"));
    press_key(keys::arrow_up);
    expect_page(helpers("document.activeElement === rows()[1]"));
    EXPECT_EQ(checked_row(), "Fix the parser");

    // Its folder lies in web, which is not selected yet.
    expect_page(helpers("box().textContent.includes(\"Select this conversation's repository below, or open its "
                        "project folder in Repositories.\")"));
    // Only api is selected, while the chosen session's folder is web/src, so preparing stays
    // blocked until web is ticked too.
    EXPECT_EQ(page(helpers("box().querySelector('button[data-role=prepare]').disabled")), true);
    run("[...box().querySelectorAll('.worktree-choices label')].find((l) => "
        "l.querySelector('.worktree-name').textContent === 'web').querySelector('input').click();");
    expect_page(helpers("!box().querySelector('button[data-role=prepare]').disabled"));
    journey->expect_controls_named();

    auto prepare = journey->named("dialog.agent-dialog[open] button", "Prepare connection ↗");
    ASSERT_TRUE(prepare) << prepare.error();
    ASSERT_TRUE(journey->driver().click(*prepare));
    expect_page(helpers("box()?.querySelector('.dialog-title')?.textContent === 'Activate your connection'"));
    expect_page("document.activeElement?.textContent === 'Copy setup prompt'");

    // What the preparation sent is what the connector engine registered.
    const json view = agent_view();
    // Fatal, because the checks below index the first connection.
    ASSERT_EQ(view["connections"].size(), 1u) << view.dump();
    const json& connection = view["connections"][0];
    EXPECT_EQ(connection["task_id"], kMine);
    EXPECT_EQ(connection["provider_session_id"], kClaudeLive);
    EXPECT_EQ(connection["session_cwd"], (project / "web/src").string());
    // In the order they were ticked, api before web, though the session itself lies in web.
    EXPECT_EQ(connection["worktree_ids"], json::array({ids["api"], ids["web"]}));
    // Both texts are taken from the native side, then compared with what the page selects and
    // shows.
    const std::string prompt = view["setup_instructions"];
    const std::string command = view["launch"]["command"];
    ASSERT_FALSE(command.empty());

    // Copying: either the clipboard takes it, or exactly the prompt is selected for Ctrl+C.
    auto copy = journey->named("dialog.agent-dialog[open] button", "Copy setup prompt");
    ASSERT_TRUE(copy) << copy.error();
    ASSERT_TRUE(journey->driver().click(*copy));
    expect_page(helpers("named('button', 'Prompt copied') || box().querySelector('[role=alert]')?.textContent === "
                        "'Clipboard access is unavailable. The prompt is selected. Press Ctrl+C to copy manually.'"));
    // Which branch runs depends on whether the page may write to the clipboard in this
    // environment; either outcome is accepted, but each has its own message to check.
    if (page(helpers("!!named('button', 'Prompt copied')")) == true) {
        EXPECT_EQ(page(helpers("box().textContent.includes('Setup prompt copied')")), true);
    } else {
        EXPECT_EQ(page("document.activeElement?.getAttribute('aria-label')"), "Setup prompt");
        // Compares the selected range, not the field's whole value, so a partial or missing
        // selection fails even when the prompt is displayed in full.
        EXPECT_EQ(page("document.activeElement.value.slice(document.activeElement.selectionStart, "
                       "document.activeElement.selectionEnd)"),
                  prompt);
    }

    // The terminal command is the launch's own, shown as text.
    click_named("dialog.agent-dialog[open] button", "Use terminal command");
    expect_page(helpers("!!named('textarea', 'Terminal command')"));
    EXPECT_EQ(page(helpers("named('textarea', 'Terminal command').value")), command);
    journey->expect_controls_named();

    click_named("dialog.agent-dialog[open] button", "Disconnect locally");
    expect_page(helpers("box().querySelector('.agent-status-title')?.textContent === 'Disconnected locally'"));
    expect_page("document.activeElement?.classList.contains('dialog-title')");
    // The connection stays in the native list with its state changed; it is not removed.
    EXPECT_EQ(agent_view()["connections"][0]["state"], "revoked");
}

// The session and the worktree are chosen so that they match, which leaves the assignee as the
// reason that keeps the button disabled.
TEST_F(InterfaceAgents, ATaskAssignedToSomeoneElseCannotBePrepared) {
    open_task("Someone else's work");
    click_named(".agent-panel button", "Attach conversation ↗");
    expect_page(helpers("rows().length === 4"));
    // Row 0 is "Codex chat", whose folder is the api worktree ticked next, so the folder check is
    // met.
    run("rows()[0].click();");
    run("[...box().querySelectorAll('.worktree-choices label')].find((l) => "
        "l.querySelector('.worktree-name').textContent === 'api').querySelector('input').click();");
    expect_page(helpers("box().textContent.includes('An agent connection can be prepared only for a task assigned to you.')"));
    EXPECT_EQ(page(helpers("box().querySelector('button[data-role=prepare]').disabled")), true);
    journey->expect_controls_named();

    // Its manual setup: the client's radios and the check boxes are the theme's.
    click_named("dialog.agent-dialog[open] button", "Manual session setup");
    // Counts real radio inputs, one per client; the session rows only carry the radio role and are
    // not matched.
    expect_page(helpers("box().querySelectorAll('input[type=radio]').length === 2"));
    // An empty string means no control was reported.
    EXPECT_EQ(journey->native_control_faults("dialog.agent-dialog[open]"), "");
    // Brings the client choice into view for the screenshot.
    run("box().querySelector('fieldset.agent-client').scrollIntoView({ block: 'center' });");
    journey->screenshot("agent-dialog-manual-setup");
}

}  // namespace
}  // namespace interface_agents_test
