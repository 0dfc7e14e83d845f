// The task index and task creation in the real window, connected to a fake workspace seeded with
// 30 tasks: the collections and their counts, search and the status filter, opening a row and
// coming back to it, a list of 300 that renders only its rows near the viewport, a long title in
// the sidebar's recent list and the top bar's task select, Ctrl+N and the New task dialog
// with its brief limit, the new task taking focus, and a creation whose reply was lost confirmed
// again from its banner.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_task_index_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

// Drives a real window's task list and its New task dialog from the page's side and checks the
// requests that reach the fake service. SetUp opens the window, seeds the workspace, connects and
// waits for 30 rows, so a test starts from a filled list. A test then acts through driver clicks,
// key presses or script, waits with expect_page for the page to catch up, and reads single values
// with page. The counts the tests expect follow from the index arithmetic in seed, so a change
// there changes them too.
class InterfaceTaskIndex : public InterfaceFixture {
  protected:
    // The order matters: seed works on the journey's workspace, so the window is opened first, and
    // connecting comes last so that the page finds the tasks already there.
    void SetUp() override {
        InterfaceFixture::SetUp();
        // A skip in the base's SetUp returns only from the base, so it has to be checked here
        // before the window is opened.
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = {{"workspace", {{"workspace_name", "Index team"}, {"role", "owner"},
                                            {"task_planning_version", 1}}}};
        // A fatal failure inside a helper ends only that helper; the macro ends SetUp as well, so
        // seed does not run without a window.
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        seed();
        ASSERT_NO_FATAL_FAILURE(connect());
        expect_page("document.querySelectorAll('button.task-row').length === 30");
    }

    // 30 tasks: every status, three owners and unassigned ones, repository keys, labels, three
    // titled "Alpha …", blocked ones with reasons and one imported key.
    void seed() {
        // The status goes by i % 5, the owner by i % 3 and the Alpha titles by i % 10. Task 13,
        // for example, is blocked, belongs to the second owner and is titled "Task 13".
        const std::vector<std::string> statuses = {"todo", "in_progress", "in_review", "blocked", "done"};
        const std::string me = journey->workspace().user_id();
        // The null entry stands for no owner. It is tested below and the assignee field is then
        // left out of the task altogether, rather than sent as null.
        const std::vector<json> owners = {me, "7b2e4c1d-0000-4000-8000-000000000001", nullptr};
        for (int i = 0; i < 30; ++i) {
            json task = {{"title", (i % 10 == 0 ? "Alpha " : "Task ") + std::to_string(i)},
                         {"status", statuses[i % 5]},
                         {"repository_keys", i % 3 == 0 ? json::array({"web", "api", "infra"}) : json::array({"api"})},
                         {"labels", json::array({i % 2 == 0 ? "even" : "odd"})}};
            if (!owners[i % 3].is_null()) task["assignee_user_id"] = owners[i % 3];
            // The reason ends up in the row's accessible name, where the status filter test looks
            // for it.
            if (statuses[i % 5] == "blocked") task["blocked_reason"] = "Waiting on review " + std::to_string(i);
            if (i == 7) task["import_source"] = {{"key", "JIRA-7"}, {"namespace", "ops"}};
            journey->workspace().add_task(task);
            // Counted as the tasks are made: i = 0, 3, ... 27 belong to the signed-in user, which
            // gives 10.
            if (owners[i % 3] == me) ++mine;
        }
    }

    void ctrl_n() { keys_to_page(Actions().press("n", {keys::control})); }

    // Gives the bodies of the creation requests the service recorded. Matching the end of the
    // target leaves out POSTs to longer paths below a task. With exceptions off, a body that is
    // not JSON becomes a discarded value in the list instead of throwing.
    std::vector<json> task_posts() {
        std::vector<json> bodies;
        for (const auto& request : journey->service().requests())
            if (request.method == "POST" && request.target.ends_with("/tasks"))
                bodies.push_back(json::parse(request.body, nullptr, false));
        return bodies;
    }

    int mine = 0;
};

// The optional chaining makes a missing count compare as undefined, so a wait on it goes on
// instead of failing with a script error.
const std::string kCount = "document.querySelector('.results-count')?.textContent";

// Each step narrows or widens the same list, so a filter left over from one step would spoil the
// count the next one waits for.
TEST_F(InterfaceTaskIndex, CollectionsSearchFiltersAndOpeningARow) {
    expect_page("document.querySelector('.collection[aria-pressed]').textContent === 'All tasks 30'");
    // The button's text is its label followed by its count, here "My tasks 10".
    EXPECT_EQ(page("document.querySelectorAll('.collection')[1].textContent"), "My tasks " + std::to_string(mine));
    journey->expect_controls_named();

    auto search = journey->driver().find_element("input[type=search]");
    ASSERT_TRUE(search);
    // Typed in lower case against "Alpha 0", "Alpha 10" and "Alpha 20", so the three matches also
    // show that the search ignores case.
    ASSERT_TRUE(journey->driver().send_keys(*search, "alpha"));
    expect_page(kCount + " === '3 tasks of 30'");
    journey->screenshot("task-index-search");
    ASSERT_TRUE(journey->driver().clear(*search));
    run("const s = document.querySelector('input[type=search]'); s.value = '';"
        "s.dispatchEvent(new Event('input', { bubbles: true }));"
        "const status = document.querySelector('select[aria-label=Status]'); status.value = 'blocked';"
        "status.dispatchEvent(new Event('change', { bubbles: true }));");
    // Tasks 3, 8, 13, 18, 23 and 28 are the ones with i % 5 == 3.
    expect_page(kCount + " === '6 tasks of 30'");
    const json names = page("[...document.querySelectorAll('button.task-row')].map((b) => b.getAttribute('aria-label'))");
    // Checked before the loop, which would pass without testing anything on an empty list.
    ASSERT_EQ(names.size(), 6u);
    for (const auto& name : names) EXPECT_NE(name.get<std::string>().find(". Waiting on review "), std::string::npos) << name;
    auto clear = journey->driver().find_element(".results-bar .text-button");
    ASSERT_TRUE(clear);
    ASSERT_TRUE(journey->driver().click(*clear));
    // With no filter in force the text drops its "of 30" part, so this shows that the button
    // cleared the status.
    expect_page(kCount + " === '30 tasks'");

    // Tab from the last select reaches the first row; Enter opens it.
    const std::string first = page("document.querySelector('button.task-row .task-row-title').textContent");
    run("document.querySelector('select[aria-label=Repository]').focus();");
    const auto reached = journey->tab_sequence(1);
    ASSERT_EQ(reached.size(), 1u);
    // rfind from position 0 is a test for a prefix. The full stop after the title keeps "Task 1"
    // from matching a row named "Task 10".
    EXPECT_EQ(reached[0].rfind("Open task: " + first + ".", 0), 0u) << reached[0];
    keys_to_page(Actions().press(keys::enter));
    // Dumping the title as JSON gives a quoted and escaped string that can stand as a literal in
    // the script.
    expect_page("document.activeElement?.classList.contains('task-title') && "
                "document.activeElement.textContent === " + json(first).dump());
    auto back = journey->driver().find_element(".back-link");
    ASSERT_TRUE(back);
    ASSERT_TRUE(journey->driver().click(*back));
    expect_page("document.activeElement?.getAttribute('aria-label')?.startsWith(" +
                json("Open task: " + first + ".").dump() + ")");
}

// A list too long to render whole shows the rows near its viewport: scrolling reaches its last
// row, search finds a row far down, and a row opened far down takes focus again on the way back
// with the list where it was.
TEST_F(InterfaceTaskIndex, ALongListShowsEveryRowWhereItIsScrolledTo) {
    // Adds 270 tasks to the 30 seeded ones while the window is connected, so they have to reach
    // the page without a reload.
    for (int i = 30; i < 300; ++i) journey->workspace().add_task({{"title", "Deep " + std::to_string(i)}, {"status", "todo"}});
    expect_page(kCount + " === '300 tasks'");
    EXPECT_LT(page("document.querySelectorAll('button.task-row').length").get<int>(), 300);
    const std::string region = "document.querySelector('.task-results')";
    // find gives undefined when no rendered row has the title, while the querySelector used for
    // places gives null; the waits below compare with the matching one.
    const auto row = [](const std::string& title) {
        return "[...document.querySelectorAll('button.task-row')].find((b) => "
               "b.querySelector('.task-row-title')?.textContent === " + json(title).dump() + ")";
    };

    // The rows in the list's order (of first appearance), by their place in it.
    const auto at = [](int place) { return "document.querySelector('[aria-posinset=\"" + std::to_string(place) + "\"] button')"; };

    // scrollHeight is more than scrollTop can reach, so the browser stops at the very end of the
    // list.
    run(region + ".scrollTop = " + region + ".scrollHeight;");
    expect_page(at(300) + " !== null");
    // The last row must be fully inside the list and not merely rendered; the extra pixel allows
    // for fractional layout positions.
    expect_page(at(300) + ".getBoundingClientRect().bottom <= " + region + ".getBoundingClientRect().bottom + 1");
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("task-index-long-end-" + size); });

    // Back to the top, so that the row found next is brought up by the search and not by the
    // scroll just made.
    run(region + ".scrollTop = 0;");
    auto search = journey->driver().find_element("input[type=search]");
    ASSERT_TRUE(search);
    ASSERT_TRUE(journey->driver().send_keys(*search, "Deep 287"));
    expect_page(kCount + " === '1 task of 300'");
    expect_page(row("Deep 287") + " !== undefined");
    ASSERT_TRUE(journey->driver().clear(*search));
    run("const s = document.querySelector('input[type=search]'); s.value = '';"
        "s.dispatchEvent(new Event('input', { bubbles: true }));");
    expect_page(kCount + " === '300 tasks'");

    // 13750 pixels down, where the row at place 260 has to be among those rendered.
    run(region + ".scrollTop = 250 * 55;");
    expect_page(at(260) + " !== null");
    const std::string title = page(at(260) + ".querySelector('.task-row-title').textContent");
    // Focusing can itself scroll the row into view, so the offset to compare with later is read
    // only after it.
    run(at(260) + ".focus();");
    const int offset = page(region + ".scrollTop").get<int>();
    keys_to_page(Actions().press(keys::enter));
    expect_page("document.activeElement?.classList.contains('task-title') && document.activeElement.textContent === " +
                json(title).dump());
    auto back = journey->driver().find_element(".back-link");
    ASSERT_TRUE(back);
    ASSERT_TRUE(journey->driver().click(*back));
    expect_page("document.activeElement?.getAttribute('aria-label')?.startsWith(" + json("Open task: " + title + ".").dump() + ")");
    EXPECT_EQ(page(region + ".scrollTop").get<int>(), offset);
    // Tab goes on row by row past the rows first rendered.
    std::vector<int> places, expected;
    // Starting from place 260, thirty Tabs must land on 261 to 290 in turn. A row skipped,
    // repeated or not rendered in time breaks the sequence, and comparing whole lists shows where.
    for (int k = 1; k <= 30; ++k) {
        keys_to_page(Actions().press(keys::tab));
        places.push_back(page("Number(document.activeElement?.closest('[aria-posinset]')?.getAttribute('aria-posinset'))"));
        expected.push_back(260 + k);
    }
    EXPECT_EQ(places, expected);
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("task-index-long-focused-" + size); });
}

// The same title is checked in two places that cut it differently: an element in the sidebar,
// whose overflow can be read directly, and a native select, whose text has to be measured.
TEST_F(InterfaceTaskIndex, ALongTitleEndsInAnEllipsisInsideTheSidebarAndTheTopBar) {
    std::string title = "Write the migration guide for every workspace that still runs the old sync protocol, "
                        "then check each step on a clean device";
    // The text above has 123 characters, so this cuts it to 120, ending in "a clean dev". A text
    // shorter than 120 would be padded with null characters instead.
    title.resize(120);
    journey->workspace().add_task({{"title", title}, {"status", "todo"}});
    const std::string row = "[...document.querySelectorAll('button.task-row')].find((b) => "
                            "b.querySelector('.task-row-title')?.textContent === " + json(title).dump() + ")";
    expect_page(row + " !== undefined");
    run(row + ".click();");
    const std::string recent = "document.querySelector('.recent-task[aria-current=page]')";
    // The ellipsis is only drawn, so textContent still holds the whole title.
    expect_page(recent + "?.querySelector('.recent-title')?.textContent === " + json(title).dump());

    // Whatever is wrong: the sidebar scrolling sideways, the title cut without an ellipsis or
    // running past the sidebar, the current row's highlight leaving it.
    const std::string faults =
        "(() => { const bar = document.querySelector('.sidebar'); const side = bar.getBoundingClientRect();"
        "const faults = []; if (bar.scrollWidth > bar.clientWidth) faults.push('scrolls sideways by ' +"
        "  (bar.scrollWidth - bar.clientWidth));"
        "const row = " + recent + "; if (!row || row.getClientRects().length === 0) return faults.join('; ');"
        "const name = row.querySelector('.recent-title'); const box = name.getBoundingClientRect();"
        "if (name.scrollWidth <= name.clientWidth) faults.push('title not cut');"
        "if (getComputedStyle(name).textOverflow !== 'ellipsis') faults.push('no ellipsis');"
        "if (box.right > side.right) faults.push('title past the sidebar');"
        "const mark = row.getBoundingClientRect();"
        "if (mark.left < side.left || mark.right > side.right) faults.push('highlight past the sidebar');"
        "return faults.join('; '); })()";
    // The top bar's task select, shown in the narrow window only: the title cut with an
    // ellipsis inside the bar.
    const std::string select_faults =
        "(() => { const select = document.querySelector('select[aria-label=\"Selected task\"]');"
        "if (!select || select.getClientRects().length === 0) return 'not shown';"
        "const bar = document.querySelector('.top-bar').getBoundingClientRect();"
        "const box = select.getBoundingClientRect(); const faults = [];"
        "if (select.selectedOptions[0]?.textContent !== " + json(title).dump() + ") faults.push('another task');"
        "const text = document.createElement('canvas').getContext('2d'); text.font = getComputedStyle(select).font;"
        "if (text.measureText(select.selectedOptions[0].textContent).width <= select.clientWidth)"
        "  faults.push('title not cut');"
        "if (getComputedStyle(select).textOverflow !== 'ellipsis') faults.push('no ellipsis');"
        "if (box.right > bar.right || box.left < bar.left) faults.push('select past the top bar');"
        "return faults.join('; '); })()";
    journey->at_window_sizes([&](const std::string& size) {
        // An empty string means no fault; otherwise the failure prints what was found. Where the
        // recent row is not displayed, only the sidebar's sideways scrolling is checked.
        EXPECT_EQ(page(faults), "");
        // In the other sizes the select must be hidden, so "not shown" is the expected answer
        // there. Where it shows, the title's width is measured on a canvas in the select's own
        // font and must exceed the room inside the select.
        EXPECT_EQ(page(select_faults), size == "960x700" ? "" : "not shown");
        journey->screenshot("sidebar-recent-" + size);
    });
}

// Follows one creation from the shortcut to the stored request, then opens the dialog once more
// from its button to check where focus returns.
TEST_F(InterfaceTaskIndex, CtrlNCreatesATaskWithinTheBriefLimitAndItsTitleTakesFocus) {
    run("document.querySelector('#tasks-heading').focus();");
    ctrl_n();
    expect_page("document.querySelector('dialog[open] .dialog-title')?.textContent === 'New task' && "
                "document.activeElement?.classList.contains('new-task-title')");
    // While the dialog is open Ctrl+N opens nothing more.
    ctrl_n();
    EXPECT_EQ(page("document.querySelectorAll('dialog[open]').length"), 1);
    // The wait above has established that the title field has focus, so the active element is that
    // field.
    auto title = journey->driver().active_element();
    ASSERT_TRUE(title);
    ASSERT_TRUE(journey->driver().send_keys(*title, "Write the launch notes"));
    // 4097 one-byte characters are one more than 4 KB (4096 bytes), the smallest text over the
    // limit. It is set by script, so the input event has to be sent by hand.
    run("const brief = document.querySelector('dialog[open] textarea'); brief.value = 'b'.repeat(4097);"
        "brief.dispatchEvent(new Event('input', { bubbles: true }));");
    expect_page("document.querySelector('dialog[open] [role=alert]')?.textContent === "
                "'Shorten the brief before creating this task. It exceeds the 4 KB text limit.'");
    EXPECT_EQ(page("document.querySelector('dialog[open] button[type=submit]').disabled"), true);
    run("const brief = document.querySelector('dialog[open] textarea'); brief.value = 'The outline and the dates.';"
        "brief.dispatchEvent(new Event('input', { bubbles: true }));");
    expect_page("!document.querySelector('dialog[open] button[type=submit]').disabled");
    // With its brief drawn taller than the window (the grip dragged down), the dialog stays
    // within the window and scrolls down to its buttons, which a click then reaches.
    const std::string scrolls_to_create =
        "(() => { const dialog = document.querySelector('dialog[open]'), box = dialog.getBoundingClientRect();"
        " if (box.top < 0 || box.bottom > innerHeight) return false;"
        " const create = dialog.querySelector('button[type=submit]');"
        " create.scrollIntoView({ block: 'nearest', behavior: 'instant' });"
        " const at = create.getBoundingClientRect();"
        " return at.top >= box.top && at.bottom <= box.bottom &&"
        " document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2) === create; })()";
    // The expression scrolls the button into view and then asks which element lies at its centre,
    // so something covering the button fails it too. It can be evaluated repeatedly while waiting,
    // since scrolling again changes nothing.
    journey->at_window_sizes([&](const std::string& size) {
        journey->screenshot("new-task-dialog-" + size);
        run("document.querySelector('dialog[open] textarea').style.height = '900px';");
        journey->screenshot("new-task-dialog-tall-" + size);
        expect_page(scrolls_to_create);
        journey->screenshot("new-task-dialog-tall-scrolled-" + size);
        // Removes the inline height, so the next window size starts from the dialog's normal
        // layout.
        run("document.querySelector('dialog[open] textarea').style.height = '';");
    });
    // Set before the click, so the request cannot slip past it. The name "create" ties together
    // the hold, the wait and the release.
    journey->workspace().hold_before("POST", "tasks", "create");
    auto create = journey->driver().find_element("dialog[open] button[type=submit]");
    ASSERT_TRUE(create);
    ASSERT_TRUE(journey->driver().click(*create));
    // Not an ASSERT, so the release below still runs if the request did not arrive in time.
    EXPECT_TRUE(journey->service().wait_for_held("create", 1, 20s));
    journey->service().release("create");
    expect_page("document.activeElement?.classList.contains('task-title') && "
                "document.activeElement.textContent === 'Write the launch notes'");
    const auto posts = task_posts();
    // One request in all: neither the second Ctrl+N nor the wait for the held reply led to another
    // creation.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["title"], "Write the launch notes");
    EXPECT_EQ(posts[0]["description"], "The outline and the dates.");

    // Escape on a reopened dialog brings focus back to its opener.
    auto opener = journey->driver().find_element(".task-header .button");
    ASSERT_TRUE(opener);
    ASSERT_TRUE(journey->driver().click(*opener));
    expect_page("!!document.querySelector('dialog[open]')");
    keys_to_page(Actions().press(keys::escape));
    // The opener is recognised by its text, "New task"; the dialog must be gone as well.
    expect_page("!document.querySelector('dialog[open]') && document.activeElement?.textContent === 'New task'");
}

// The page cannot tell whether the task was created, so it keeps the attempt and offers it again.
// The test follows that attempt through the dialog, the banner and the retry.
TEST_F(InterfaceTaskIndex, ALostCreationReplyIsConfirmedFromItsBanner) {
    // The replacement acts on the reply, after the workspace has answered the POST. It covers the
    // first creation only, since the retry below has to get its reply.
    journey->workspace().fault_after("POST", "tasks",
                                     [](torvi::testing::Reply) {
                                         // A fresh reply marked as dropped takes the place of the
                                         // real one, which is thrown away.
                                         torvi::testing::Reply dropped;
                                         dropped.drop = true;
                                         return dropped;
                                     },
                                     1);
    ctrl_n();
    expect_page("!!document.querySelector('dialog[open] .new-task-title')");
    auto title = journey->driver().find_element("dialog[open] .new-task-title");
    ASSERT_TRUE(title);
    ASSERT_TRUE(journey->driver().send_keys(*title, "Lost reply"));
    auto create = journey->driver().find_element("dialog[open] button[type=submit]");
    ASSERT_TRUE(create);
    ASSERT_TRUE(journey->driver().click(*create));
    // The alert shows that the page has noticed the loss; closing the dialog before that would not
    // leave an unconfirmed creation behind.
    expect_page("!!document.querySelector('dialog[open] [role=alert]')");
    run("document.querySelector('dialog[open] button[type=button].quiet').click();");
    // The closing dialog still covers the page while its motion plays, and would take the click.
    expect_page("document.querySelector('[data-banner=creation]')?.textContent.startsWith('Task creation needs confirmation') && "
                "!document.querySelector('dialog[open]')");
    auto review = journey->driver().find_element("[data-banner=creation] button");
    ASSERT_TRUE(review);
    ASSERT_TRUE(journey->driver().click(*review));
    // The title is read-only here, so the retry cannot be turned into a different task.
    expect_page("document.querySelector('dialog[open] .new-task-title')?.readOnly === true && "
                "document.querySelector('dialog[open] button[type=submit]').textContent === 'Retry task creation'");
    auto retry = journey->driver().find_element("dialog[open] button[type=submit]");
    ASSERT_TRUE(retry);
    ASSERT_TRUE(journey->driver().click(*retry));
    expect_page("!document.querySelector('[data-banner=creation]') && !document.querySelector('dialog[open]')");
    expect_page("document.querySelector('.task-title')?.textContent === 'Lost reply'");
    const auto posts = task_posts();
    ASSERT_EQ(posts.size(), 2u);
    // Whole bodies are compared, so a retry that changed any field, even one the user does not
    // see, would fail.
    EXPECT_EQ(posts[0], posts[1]);
}

// Checks that something does not happen, so it first makes sure of the offline state and then
// allows time for a dialog to appear.
TEST_F(InterfaceTaskIndex, CtrlNDoesNothingWhileOffline) {
    // Refusing comes before closing: with the order reversed, the page could reconnect in between
    // and never show "Offline".
    journey->workspace().refuse_stream(503);
    journey->workspace().stream_close();
    expect_page("document.querySelector('.app-status')?.textContent === 'Offline'");
    ctrl_n();
    // There is no event to wait for when nothing should open, hence a fixed pause before the count
    // is read.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page("document.querySelectorAll('dialog[open]').length"), 0);
}

}  // namespace
}  // namespace interface_task_index_test
