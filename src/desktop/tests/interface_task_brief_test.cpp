// The task detail and the task brief in the real window against the fake workspace: focus on
// opening, the header's details, the tab keys and the tab kept per task; the Edit task brief
// dialog's checks and a confirmed save; a save that lost a race reapplied on the newer version;
// a reassignment refused without its tick; a save whose reply was lost, retried after a
// restart under its own operation id; a save that found the disk full, pending until space
// returned; and the header's groups of a task planned in one group and deferred in another.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "own_files_on_a_small_disk.h"
#include "torvi/testing/children.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/small_disk.h"
#include "torvi_client/sentences.h"

namespace interface_task_brief_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

const std::string kOther = "7b2e4c1d-0000-4000-8000-000000000001";
const std::string kFirst = "3f0a9c2e-5b1d-4e7f-8a6b-0c1d2e3f4a51";

// The page's helpers: a dialog field by its label, and a field's value set as typing would.
const std::string kHelpers =
    "const field = (label) => [...document.querySelectorAll('dialog[open] label')]"
    "  .find((l) => l.querySelector('.field-label')?.textContent === label)"
    "  ?.querySelector('input, textarea, select');"
    "const put = (label, value) => { const f = field(label); f.value = value;"
    "  f.dispatchEvent(new Event(f.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true })); };"
    "const save = () => document.querySelector('dialog[open] button[type=submit]').click();";

class InterfaceTaskBrief : public InterfaceFixture {
  protected:
    void open(const std::string& role, int planning = 0) {
        InterfaceJourneyOptions options;
        options.workspace = {{"workspace", {{"workspace_name", "Brief team"}, {"role", role},
                                            {"task_lifecycle_version", 1}, {"task_planning_version", planning}}},
                             {"members", json::array({{{"user_id", std::string(torvi::testing::FakeWorkspace::kUserId)},
                                                       {"device_names", {"Desk"}}},
                                                      {{"user_id", kOther}, {"device_names", {"Laptop"}}}})}};
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        const std::string me = journey->workspace().user_id();
        journey->workspace().add_task({{"task_id", kFirst}, {"title", "Write the launch notes"}, {"version", 1},
                                       {"status", "todo"}, {"assignee_user_id", me}});
        journey->workspace().add_task({{"title", "Fix the login flow"}, {"version", 1}, {"status", "todo"},
                                       {"assignee_user_id", me}});
        ASSERT_NO_FATAL_FAILURE(connect());
        expect_page("document.querySelectorAll('button.task-row').length === 2");
    }

    // With the helpers above in scope.
    void run(const std::string& body) { InterfaceFixture::run(kHelpers + body); }

    void keys_to_page(std::string_view key) { InterfaceFixture::keys_to_page(Actions().press(key)); }

    void open_task(const std::string& title) {
        run("[...document.querySelectorAll('button.task-row')].find((b) => "
            "b.querySelector('.task-row-title').textContent === " + json(title).dump() + ").click();");
        expect_page("document.querySelector('.task-title')?.textContent === " + json(title).dump());
    }

    void back_to_tasks() {
        click(".back-link");
        expect_page("!!document.querySelector('button.task-row') && document.querySelector('.index-page:not([hidden])')");
    }

    void open_dialog() {
        click(".edit-brief");
        expect_page("document.activeElement?.classList.contains('brief-title')");
    }

    std::string alert() { return page("document.querySelector('dialog[open] [role=alert]')?.textContent ?? ''"); }

    // The Idempotency-Key of every edit the service received.
    std::vector<std::string> edit_keys() {
        std::vector<std::string> seen;
        for (const auto& request : journey->service().requests())
            if (request.method == "POST" && request.target.ends_with("/edit"))
                seen.push_back(request.header("Idempotency-Key").value_or(""));
        return seen;
    }

    // In the open dialog, the one saved edit, still pending, retried: it is confirmed, sent
    // again under its own `key` and applied once.
    void retry_original(const std::string& key) {
        const std::string retry = "[...document.querySelectorAll('dialog[open] button')].find((b) => "
                                  "b.textContent === 'Retry original operation')";
        expect_page("document.querySelector('dialog[open] .save-operations')?.textContent.includes('pending') && !!" +
                    retry);
        run(retry + ".click();");
        expect_page("!document.querySelector('dialog[open]') || "
                    "document.querySelector('dialog[open] [role=status]')?.textContent.includes('confirmed')");
        const auto again = edit_keys();
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[1], key);
        EXPECT_EQ(journey->workspace().effects(key), 1u);
    }

    const std::string first = kFirst;
};

const std::string kSelected = "document.querySelector('[role=tab][aria-selected=true]')?.id";

TEST_F(InterfaceTaskBrief, TheAssigneeMovesThroughTheDetailAndSavesABlockedBrief) {
    open("member");
    run("[...document.querySelectorAll('button.task-row')].find((b) => "
        "b.querySelector('.task-row-title').textContent === 'Write the launch notes').focus();");
    keys_to_page(keys::enter);
    expect_page("document.activeElement?.classList.contains('task-title') && "
                "document.activeElement.textContent === 'Write the launch notes'");

    click(".header-toggle");
    expect_page("document.querySelector('.header-toggle').getAttribute('aria-expanded') === 'true' && "
                "document.querySelector('.header-toggle').getAttribute('aria-label') === 'Collapse task header'");
    expect_page("document.querySelector('.task-full-id')?.offsetParent !== null && "
                "document.querySelector('.task-full-id').textContent === " + json(first).dump());

    run("document.querySelector('#tab-overview').focus();");
    keys_to_page(keys::arrow_right);
    expect_page(kSelected + " === 'tab-review' && document.activeElement?.id === 'tab-review'");
    keys_to_page(keys::end);
    expect_page(kSelected + " === 'tab-discussion' && document.activeElement?.id === 'tab-discussion'");
    keys_to_page(keys::home);
    expect_page(kSelected + " === 'tab-overview' && document.activeElement?.id === 'tab-overview'");
    keys_to_page(keys::arrow_right);
    expect_page(kSelected + " === 'tab-review'");

    // The tab chosen for this task is back after another task was opened.
    back_to_tasks();
    open_task("Fix the login flow");
    expect_page(kSelected + " === 'tab-overview'");
    back_to_tasks();
    open_task("Write the launch notes");
    expect_page(kSelected + " === 'tab-review'");
    journey->expect_controls_named();

    click("#tab-overview");
    open_dialog();
    journey->expect_controls_named();
    run("put('Title', ''); save();");
    expect_page("document.querySelector('dialog[open] [role=alert]')?.textContent === "
                "'Enter a title of up to 240 bytes without control characters.'");
    run("put('Title', 'Write the launch notes'); put('Status', 'blocked'); save();");
    expect_page("document.querySelector('dialog[open] [role=alert]')?.textContent === 'A blocked task needs a reason.'");
    run("put('Blocked reason', 'Waiting on the legal review');");
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("brief-dialog-" + size); });
    run("save();");
    expect_page("!document.querySelector('dialog[open]') && document.activeElement?.classList.contains('edit-brief')");
    expect_page("[...document.querySelectorAll('.task-brief dt')].some((dt) => dt.textContent === 'Blocked by' && "
                "dt.nextElementSibling.textContent === 'Waiting on the legal review')");
    EXPECT_EQ(edit_keys().size(), 1u);
    journey->expect_controls_named();
}

TEST_F(InterfaceTaskBrief, TheOwnerReappliesASaveThatLostARaceAndReassignsOnlyWithTheTick) {
    open("owner");
    open_task("Write the launch notes");
    open_dialog();
    expect_page("[...document.querySelectorAll('dialog[open] option')].some((o) => o.value === " + json(kOther).dump() + ")");
    run("put('Assignee', " + json(kOther).dump() + "); save();");
    expect_page("document.querySelector('dialog[open] [role=alert]')?.textContent === "
                "'Confirm the connection replacement before reassigning.'");
    EXPECT_TRUE(edit_keys().empty());
    run("put('Assignee', " + json(journey->workspace().user_id()).dump() + "); put('Title', 'Mine');");

    // Another device edits the task after the draft was made.
    journey->workspace().update_task(first, {{"id", first}, {"version", 2}, {"title", "Theirs"}, {"description", ""},
                                             {"acceptance_criteria", ""}, {"status", "todo"},
                                             {"assignee_user_id", journey->workspace().user_id()},
                                             {"blocked_reason", nullptr}});
    expect_page("document.querySelector('.task-title')?.textContent === 'Theirs'");
    run("save();");
    const std::string selected = "document.querySelector('dialog[open] [aria-label=\"Selected save operation\"]')";
    expect_page(selected + "?.querySelector('h3')?.textContent === 'Task changed elsewhere'");
    expect_page(selected + ".textContent.includes('Current version 2: Theirs') && " + selected +
                ".textContent.includes('Submitted version 1: Mine')");
    const std::string reapply = "[...document.querySelectorAll('dialog[open] button')].find((b) => "
                                "b.textContent === 'Reapply submitted changes')";
    expect_page(reapply + " && !" + reapply + ".disabled");
    run(reapply + ".click();");
    expect_page("!document.querySelector('dialog[open]') && document.querySelector('.task-title')?.textContent === 'Mine'");
    const auto keys = edit_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);

    open_dialog();
    expect_page("document.querySelector('dialog[open] .operation-history')?.textContent.includes("
                + json("failed (resolved locally) · " + keys[0]).dump() + ")");
    journey->expect_controls_named();
}

TEST_F(InterfaceTaskBrief, ASaveWhoseReplyWasLostIsRetriedAfterARestartUnderItsOwnId) {
    open("member");
    journey->workspace().fault_after("POST", "tasks/" + first + "/edit",
                                     [](torvi::testing::Reply) {
                                         torvi::testing::Reply dropped;
                                         dropped.drop = true;
                                         return dropped;
                                     },
                                     1);
    open_task("Write the launch notes");
    open_dialog();
    run("put('Brief', 'The outline and the dates.'); save();");
    expect_page("document.querySelector('dialog[open] [role=alert]')?.textContent.length > 0");
    expect_page("document.querySelector('dialog[open] .save-operations')?.textContent.includes('pending')");
    const auto keys = edit_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(journey->workspace().effects(keys[0]), 1u);
    run("[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Close').click();");
    expect_page("!document.querySelector('dialog[open]') && "
                "document.querySelector('.edit-brief')?.textContent === 'Edit brief (draft)'");

    // The draft lives only as long as the interface; the saved edit outlives it. The window
    // quits once its sync is back, with nothing of its own in flight.
    expect_page("document.querySelector('.app-status')?.textContent === 'Live sync'");
    auto restarted = journey->restart();
    ASSERT_TRUE(restarted) << restarted.error();
    expect_page("document.querySelector('.app-status')?.textContent === 'Live sync'");
    open_task("Write the launch notes");
    expect_page("document.querySelector('.edit-brief')?.textContent === 'Edit brief'");
    open_dialog();
    ASSERT_NO_FATAL_FAILURE(retry_original(keys[0]));
    journey->expect_controls_named();
}

TEST_F(InterfaceTaskBrief, TheHeaderShowsTheTasksGroupsAndOpensOne) {
    open("member", 1);
    // Two groups made by a teammate, the task planned in the first and deferred in the second.
    auto& workspace = journey->workspace();
    const auto create = [&](const std::string& name) {
        const json reply = workspace.release_command_elsewhere(
            {{"kind", "import_plan"}, {"source_namespace", "ops"}, {"source_key", name},
             {"name", name}, {"purpose", name + " work"}, {"task_ids", json::array({first})}});
        return reply.value("release_id", "");
    };
    const std::string launch = create("Launch");
    const std::string later = create("Later");
    ASSERT_FALSE(launch.empty());
    const json deferred = workspace.release_command_elsewhere(
        {{"kind", "update_plan"}, {"release_id", later}, {"expected_version", 1}, {"name", "Later"},
         {"purpose", "Later work"},
         {"changes", json::array({{{"task_id", first}, {"disposition", "deferred"},
                                   {"reason", "After the launch"}}})}});
    ASSERT_EQ(deferred.value("plan_version", 0), 2) << deferred.dump();

    open_task("Write the launch notes");
    const std::string chips = "[...(document.querySelector('[role=group][aria-label=\"Task groups\"]')"
                              "?.querySelectorAll('button.group-chip') ?? [])]";
    expect_page(chips + ".map((b) => b.title + '|' + b.textContent).join(',') === "
                "'Open Launch|Launch,Open Later|LaterDeferred'");
    journey->expect_controls_named();

    // The other task is in no group: no groups element.
    back_to_tasks();
    open_task("Fix the login flow");
    expect_page("!document.querySelector('[role=group][aria-label=\"Task groups\"]')");

    back_to_tasks();
    open_task("Write the launch notes");
    expect_page(chips + ".length === 2");
    run(chips + "[0].click();");
    expect_page("document.querySelector('.group-title')?.textContent === 'Launch'");
}

// The disk fills while a save is on its way: the service has the edit, the dialog says that the
// disk is full and lists the edit as pending, not failed; once space returns the window's Retry
// resumes sync and the edit's own retry confirms it, sent under the same key and applied once.
TEST_F(InterfaceTaskBrief, ASaveThatFindsTheDiskFullIsPendingAndConfirmedOnceSpaceReturns) {
    if (!torvi::testing::in_rerun_test()) {
        EXPECT_EQ(torvi::testing::rerun_test(), 0);
        return;
    }
    ASSERT_EQ(torvi::testing::own_mount_namespace(), "");
    open("member");
    interface_fixture::OwnFilesOnASmallDisk disk(journey->session().home() / ".local/share/dev.torvi.desktop");
    expect_page("document.querySelector('.app-status')?.textContent === 'Live sync'");
    auto restarted = journey->restart([&] { disk.move(); });
    ASSERT_TRUE(restarted) << restarted.error();
    expect_page("document.querySelector('.app-status')?.textContent === 'Live sync'");
    torvi::testing::DiskFiller filler(disk.data() / "filler");

    journey->workspace().hold_before("POST", "tasks/" + first + "/edit", "full", 1);
    open_task("Write the launch notes");
    open_dialog();
    run("put('Brief', 'Written as the disk filled.'); save();");
    ASSERT_TRUE(journey->service().wait_for_held("full", 1, 20s));
    ASSERT_NO_FATAL_FAILURE(disk.empty_the_cache_log());
    ASSERT_TRUE(filler.fill());
    journey->service().release("full");
    const std::string full = json(std::string(torvi_client::sentences::cache_disk_full)).dump();
    expect_page("document.querySelector('dialog[open] [role=alert]')?.textContent === " + full);
    expect_page("document.querySelector('dialog[open] .save-operations')?.textContent.includes('pending')");
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("disk-full-save-" + size); });
    const auto keys = edit_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(journey->workspace().effects(keys[0]), 1u);

    // The edit's event cannot be kept either: sync stops, and the window says why.
    run("[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Close').click();");
    expect_page("!document.querySelector('dialog[open]') && "
                "document.querySelector('[data-banner=error]')?.textContent.includes(" + full + ")");
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("disk-full-sync-" + size); });

    // Space returns: the window's Retry resumes sync, and the edit's retry confirms it.
    filler.empty();
    click_named("[data-banner=error] button", "Retry connection");
    expect_page("document.querySelector('.app-status')?.textContent === 'Live sync' && "
                "!document.querySelector('[data-banner=error]')");
    open_dialog();
    retry_original(keys[0]);
}

}  // namespace
}  // namespace interface_task_brief_test
