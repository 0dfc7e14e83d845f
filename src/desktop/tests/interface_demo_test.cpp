// The demo workspace in the real window, as a new user first meets it: a line comment posted in
// the Review tab, the review request's frozen brief and scope, the code review set-up dialog,
// the sidebar's tooltips, texts cut off at the narrow size, a group's List view and comment
// targets, the shared invite code, a long worktree path in the set-up dialogs, the task rows'
// arrow keys, and the banners of a lost and then refused connection.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/webdriver.h"

namespace interface_demo_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

// The demo's task under review: a request of one checkpoint and one missing repository.
const std::string kReviewed = "Sync conflicts lose the newest edit";

// Each test starts with its own window on the demo workspace, already connected. The helpers build
// JavaScript expressions as strings. expect_page looks at one again until it holds, while page
// reads a value once, so a test waits with the first before it measures with the second.
class InterfaceDemo : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to stop
        // itself or it would go on to open a window for a skipped test.
        if (IsSkipped()) return;
        // A stream that failed to open makes json::parse throw, so a missing workspace file fails
        // the set-up here and no window is opened on an empty workspace.
        std::ifstream file(TORVI_DEMO_WORKSPACE);
        InterfaceJourneyOptions options;
        options.workspace = json::parse(file);
        // A fatal assertion inside a helper returns from that helper alone. The wrapper stops
        // SetUp as well, so connect never runs without a window.
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // Takes the first row whose text contains the title, so a title must not also be part of an
    // earlier row's text. Dumping the title as JSON gives a quoted and escaped JavaScript string,
    // so a quote mark in it cannot end the expression early. Returns once the task's heading shows
    // the same title.
    void open_task(const std::string& title) {
        const std::string row = "[...document.querySelectorAll('button.task-row')].find((b) => "
                                "b.textContent.includes(" + json(title).dump() + "))";
        expect_page("!!" + row);
        run("(" + row + ").click();");
        expect_page("document.querySelector('.task-title')?.textContent.includes(" + json(title).dump() + ")");
    }

    void open_review_tab() {
        ASSERT_NO_FATAL_FAILURE(open_task(kReviewed));
        // Pressed again until it takes: a press while the task's page still renders is lost.
        expect_page("(() => { const tab = document.querySelector('#tab-review'); tab?.click();"
                    " return tab?.getAttribute('aria-selected') === 'true'; })()");
        // The tab can be selected before its panel has loaded. Waiting for a checkpoint head here
        // means a caller finds the panel filled, which open_checkpoint relies on.
        expect_page("!!document.querySelector('#panel-review .checkpoint-head')");
    }

    // Opens a checkpoint and waits for its lines. The repository's heads show first, then the
    // latest request takes their place with its own heads once it has loaded: a head found in
    // one may be gone at the click, so each head that shows is pressed once until lines show.
    void open_checkpoint() {
        // The mark on window holds the pressed element itself, not its text. A head that replaces
        // the first is a new node, so it differs from the mark and gets its own press, while later
        // looks at the same node leave it alone.
        expect_page("(() => { if (document.querySelector('#panel-review button.line-number:not([disabled])'))"
                    " return true; const head = document.querySelector('#panel-review .checkpoint-head');"
                    " if (head && head !== window.pressedHead) { window.pressedHead = head; head.click(); }"
                    " return false; })()");
    }
};

// Kept as an expression and not as a found element, so each use looks the text area up again and
// still works after the page has drawn it anew.
const std::string kArea =
    "document.querySelector('#panel-review textarea[placeholder=\"What needs attention in this range?\"]')";

// Posts one comment at each window size in the same window, so the second round starts from the
// state the first one left. Clicks and keys go through the driver, not through script, because the
// focus and scrolling they cause are what is checked.
TEST_F(InterfaceDemo, APostedLineCommentLeavesTheFrameInPlace) {
    ASSERT_NO_FATAL_FAILURE(open_review_tab());
    ASSERT_NO_FATAL_FAILURE(open_checkpoint());
    // A fatal assertion in the callback leaves the callback alone. The count, compared with 2 at
    // the end, shows that both sizes got as far as posting.
    int posted = 0;
    journey->at_window_sizes([&](const std::string& size) {
        // The driver clicks with a real pointer, so the line has to be scrolled to where the
        // pointer can land on it.
        journey->bring_into_reach("document.querySelector('#panel-review button.line-number:not([disabled])')");
        auto line = journey->driver().find_element("#panel-review button.line-number:not([disabled])");
        ASSERT_TRUE(line) << line.error();
        ASSERT_TRUE(journey->driver().click(*line));
        expect_page("!!" + kArea);
        auto area = journey->driver().find_element("#panel-review .code-composer textarea");
        ASSERT_TRUE(area) << area.error();
        ASSERT_TRUE(journey->driver().click(*area));
        ASSERT_TRUE(journey->driver().send_keys(*area, "Posted at " + size));
        ASSERT_TRUE(journey->driver().perform(Actions().press(keys::enter, {keys::control})));
        ++posted;
        // Confirmed: the draft empties and the text area has its focus back, inside its region.
        expect_page(kArea + "?.value === '' && document.activeElement === " + kArea);
        // Faults come back as text, empty when there are none, so a failure prints what moved.
        EXPECT_EQ(journey->frame_scroll_faults(), "");
        // The detail's header and tabs stay where they were: only the panel scrolled.
        EXPECT_EQ(page("document.querySelector('#root .content').scrollTop"), 0);
        // A scrollTop of 0 speaks for the content box alone. Comparing the two rectangles also
        // catches tabs pushed above the top of that box by some other scrolling element.
        EXPECT_EQ(page("(() => { const tabs = document.querySelector('.task-tabs').getBoundingClientRect();"
                       "return tabs.top >= document.querySelector('#root .content').getBoundingClientRect().top; })()"),
                  true);
        journey->screenshot("review-comment-posted-" + size);
    });
    EXPECT_EQ(posted, 2);
}

// The criteria are read with innerText, which follows the line breaks as drawn. With textContent
// the check could pass even if the page ran the lines together.
TEST_F(InterfaceDemo, TheReviewRequestsTextsStandApart) {
    ASSERT_NO_FATAL_FAILURE(open_review_tab());
    // The latest request shows at once.
    const std::string frozen = "document.querySelector('#panel-review .review-request-view .frozen-intent')";
    expect_page("!!" + frozen);
    // The criteria keep their lines.
    EXPECT_EQ(page(frozen + ".innerText.includes('The newest edit wins whatever arrives first\\n- A conflict shows')"), true)
        << page(frozen + ".innerText");
    // The missing repository is the last entry of the list. The whole text is compared, so the
    // key, the state and the reason must appear in this order with these separators.
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review .requested-checkpoints li')].at(-1).textContent"),
              "github.com/skyline/sync-service · Missing · The service side lands next week");
    journey->at_window_sizes([&](const std::string& size) {
        // scrollIntoView moves every scrolling ancestor, the document included. Putting the
        // document back to 0 keeps the window's frame in place for the screenshot.
        run(frozen + ".scrollIntoView({ block: 'start' }); document.scrollingElement.scrollTop = 0;");
        journey->screenshot("review-request-" + size);
    });
}

TEST_F(InterfaceDemo, TheReviewSetUpDialogNumbersItsStepsInOrderAndNothingOverlapsThem) {
    ASSERT_NO_FATAL_FAILURE(open_review_tab());
    click_named("#panel-review button", "Code sharing settings");
    expect_page("!!document.querySelector('dialog[open] .sharing-step')");
    // The legends are read in document order, so this one comparison checks their number, their
    // text and their order.
    EXPECT_EQ(page("[...document.querySelectorAll('dialog[open] .sharing-step legend')].map((l) => l.textContent)"),
              json::array({"01", "02", "03"}));
    // A registered identity puts the saved registrations above the first step.
    click_named("dialog[open] button", "Register a repository identity");
    journey->type_into("dialog[open] input[placeholder=\"services/api\"]", "services/forecast");
    journey->type_into("dialog[open] input[placeholder=\"API\"]", "Forecast");
    click_named("dialog[open] button", "Register identity");
    expect_page("!!document.querySelector('dialog[open] details.saved-registrations')");
    // A step with nothing before it passes. For the others, half a pixel is allowed for fractional
    // layout: with a legend top of 120, a neighbour ending at 120.3 passes and one ending at 121
    // fails.
    journey->at_window_sizes([&](const std::string& size) {
        // Each step's number sits below whatever comes before it.
        EXPECT_EQ(page("(() => { const steps = [...document.querySelectorAll('dialog[open] .sharing-step')];"
                       "return steps.map((step) => { const legend = step.querySelector('legend').getBoundingClientRect();"
                       "  const before = step.previousElementSibling?.getBoundingClientRect();"
                       "  return !before || before.bottom <= legend.top + 0.5; }); })()"),
                  json::array({true, true, true}))
            << size;
        EXPECT_EQ(journey->native_control_faults("dialog[open]"), "");
        journey->screenshot("review-setup-" + size);
    });
}

TEST_F(InterfaceDemo, TheSidebarsTooltipsStandBesideTheirItems) {
    journey->at_window_sizes([&](const std::string& size) {
        // No native tooltip: the web view draws it under the pointer, over the next item.
        EXPECT_EQ(page("document.querySelectorAll('nav.sidebar [title]').length"), 0) << size;
        // Each pair is an item to hover and the item that its tooltip must not cover.
        for (const auto& [name, next] : {std::pair{"Tasks", "Repositories"}, std::pair{"Repositories", "Features & releases"}}) {
            auto item = journey->named("nav.sidebar button.destination", name);
            ASSERT_TRUE(item) << item.error();
            ASSERT_TRUE(journey->driver().perform(Actions().pointer_move(0, 0, *item)));
            // The exact text matters in the second round, when the first item's tooltip may still
            // be showing: waiting for just any visible tooltip could measure the old one.
            expect_page("document.querySelector('.beside-tooltip:not([hidden])')?.textContent === " + json(name).dump());
            // Two boxes are apart when one lies wholly to one side of the other, so one true
            // comparison out of the four is enough. Edges that touch count as apart: a tooltip
            // starting at 64 beside an item ending at 64 passes.
            EXPECT_EQ(page("(() => { const tip = document.querySelector('.beside-tooltip').getBoundingClientRect();"
                           "const next = [...document.querySelectorAll('nav.sidebar button.destination')]"
                           "  .find((b) => b.getAttribute('aria-label') === " + json(next).dump() + ").getBoundingClientRect();"
                           "return tip.right <= next.left || tip.left >= next.right || tip.bottom <= next.top || tip.top >= next.bottom; })()"),
                      true)
                << size << ": " << name;
            journey->screenshot("sidebar-tooltip-" + size);
        }
        // The pointer still rests on the last item, so it is Escape that has to hide the tooltip.
        // The next size then starts without one.
        ASSERT_TRUE(journey->driver().perform(Actions().press(keys::escape)));
        expect_page("!document.querySelector('.beside-tooltip:not([hidden])')");
    });
}

// The round ends where it began: the group is left before the task is opened, and the task is left
// at the end. Without these steps the next size would look for rows on a page that does not show
// them.
TEST_F(InterfaceDemo, EveryClippedTextEndsInAnEllipsisAndShowsInFull) {
    journey->at_window_sizes([&](const std::string& size) {
        click_named("nav.sidebar button.destination", "Tasks");
        // An index that is still empty has no text to clip and would pass unnoticed, so the rows
        // must be there first.
        expect_page("document.querySelectorAll('button.task-row').length > 5");
        EXPECT_EQ(journey->clipped_text_faults("#root"), "") << size << " in the task index";
        journey->screenshot("task-index-" + size);

        click_named("nav.sidebar button.destination", "Features & releases");
        const std::string group = "[...document.querySelectorAll('button.group-row')].find((b) => b.textContent.includes('Offline mode'))";
        expect_page("!!" + group);
        run("(" + group + ").click();");
        expect_page("!!document.querySelector('.card-reason')");
        run("document.querySelector('.card-reason').scrollIntoView({ block: 'center' });"
            "document.scrollingElement.scrollTop = 0;");
        EXPECT_EQ(journey->clipped_text_faults("#root"), "") << size << " on the board";
        journey->screenshot("blocked-card-" + size);
        run("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'All groups')?.click();");

        click_named("nav.sidebar button.destination", "Tasks");
        ASSERT_NO_FATAL_FAILURE(open_task(kReviewed));
        for (const char* tab : {"overview", "review", "discussion"}) {
            run(std::string("document.querySelector('#tab-") + tab + "').click();");
            // The tab has to be selected before the check, or the panel of the previous tab could
            // be measured under this tab's name.
            expect_page(std::string("document.querySelector('#tab-") + tab + "').getAttribute('aria-selected') === 'true'");
            EXPECT_EQ(journey->clipped_text_faults("#root"), "") << size << " in the task's " << tab;
        }
        run("document.querySelector('.back-link').click();");
    });
}


// Where each of the selector's elements starts, rounded: one value when they share a column.
std::string lefts(const std::string& selector) {
    // Elements without a box are dropped, since they would report a left of 0 and look like
    // another column. Rounding joins tiny differences: 239.8 and 240.2 both give 240, one value,
    // while 240 and 252 stay two. A selector that matches nothing gives an empty list, so a caller
    // expecting a length of 1 fails on it.
    return "[...new Set([...document.querySelectorAll(" + json(selector).dump() +
           ")].filter((e) => e.getClientRects().length > 0).map((e) => Math.round(e.getBoundingClientRect().left)))]";
}

// The shown elements inside the dialog that reach past its right edge.
const std::string kPastTheDialog =
    "(() => { const box = document.querySelector('dialog[open]').getBoundingClientRect();"
    " return [...document.querySelectorAll('dialog[open] *')].filter((e) => {"
    "  const r = e.getBoundingClientRect(); return r.width > 0 && r.right > box.right + 0.5; })"
    "  .map((e) => e.tagName + '.' + e.className); })()";

TEST_F(InterfaceDemo, TheGroupsListKeepsItsColumnsAndTheCommentTargetsTakeTwoLinesEach) {
    journey->at_window_sizes([&](const std::string& size) {
        click_named("nav.sidebar button.destination", "Features & releases");
        const std::string group = "[...document.querySelectorAll('button.group-row')].find((b) => b.textContent.includes('Offline mode'))";
        expect_page("!!" + group);
        run("(" + group + ").click();");
        // Pressed again until it takes: a press while the group still loads is lost.
        expect_page("(() => { [...document.querySelectorAll('.segmented button')].find((b) => b.textContent.trim().startsWith('List'))"
                    "?.click(); return [...document.querySelectorAll('.group-tasks .group-task-row')]"
                    ".filter((row) => row.getClientRects().length > 0).length > 5; })()");
        // Status, owner and repositories each start at one place in every row, and nothing of a
        // row runs into the cell after it.
        for (const char* cell : {".group-task-status", ".group-task-owner", ".group-task-keys"}) {
            EXPECT_EQ(page(lefts(std::string(".group-tasks > .group-task-rows .group-task-row > ") + cell) + ".length"), 1)
                << size << " " << cell;
        }
        // The cells are listed from left to right, and absent or hidden ones are removed, so each
        // is compared with the shown cell before it. A title ending at 410 beside a status
        // starting at 404 counts its row as a fault; the number of such rows must be 0.
        EXPECT_EQ(page("[...document.querySelectorAll('.group-tasks .group-task-row')].filter((row) => {"
                       " const cells = ['.group-task-title', '.group-task-status', '.group-task-owner', '.group-task-keys']"
                       "  .map((c) => row.querySelector(c)).filter((e) => e && e.getClientRects().length > 0);"
                       " return cells.some((e, i) => i > 0 && cells[i - 1].getBoundingClientRect().right > e.getBoundingClientRect().left); }).length"),
                  0)
            << size;
        run("document.querySelector('.group-tasks').scrollIntoView({ block: 'start' });");
        EXPECT_EQ(journey->clipped_text_faults(".group-tasks"), "") << size;
        journey->screenshot("group-list-" + size);

        run("document.querySelector('.group-composer').scrollIntoView({ block: 'center' });");
        // The gap runs from the label's right edge to the trigger's left: a label ending at 92 and
        // a trigger at 100 leave 8 pixels and just pass.
        EXPECT_EQ(page("(() => { const label = document.querySelector('.composer-target .field-label').getBoundingClientRect();"
                       " return document.querySelector('.target-trigger').getBoundingClientRect().left - label.right >= 8; })()"),
                  true)
            << size;
        run("document.querySelector('.target-trigger').click();");
        // The wait also gives the height check below something to compare. With no options,
        // Math.max gives minus infinity and Math.min infinity, and their difference would count as
        // less than 1.
        expect_page("document.querySelectorAll('.target-popup [role=option]').length > 5");
        // Each target is its title over its context, one line each: as tall as the whole
        // group's two short lines, however long its title and repositories.
        EXPECT_EQ(page("(() => { const heights = [...document.querySelectorAll('.target-popup [role=option]')]"
                       "  .map((option) => option.getBoundingClientRect().height);"
                       " return Math.max(...heights) - Math.min(...heights) < 1; })()"),
                  true)
            << size;
        EXPECT_EQ(journey->clipped_text_faults(".target-popup"), "") << size;
        journey->screenshot("comment-targets-" + size);
        keys_to_page(Actions().press(keys::escape));
        expect_page("!document.querySelector('.target-popup')");
        run("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'All groups')?.click();");
    });
}

TEST_F(InterfaceDemo, TheSharedInviteCodesHelpSitsBelowItsFieldAndFocusRing) {
    click("nav.sidebar .connection-control");
    // While the panel is absent the expression compares undefined with 'false' and does not hold,
    // so this waits both for the panel and for the end of its loading.
    expect_page("document.querySelector('dialog[open] .invitation-panel')?.getAttribute('aria-busy') === 'false'");
    click_named("dialog[open] button", "Create invitation");
    // The field takes focus as it shows, with its 2 px ring 3 px outside it.
    expect_page("document.activeElement?.closest('.invitation-share') !== null");
    journey->at_window_sizes([&](const std::string& size) {
        // The 5 is the ring's 3 px distance plus its 2 px width. A field ending at 300 needs its
        // help at 305 or lower, or the ring would be drawn over the text.
        EXPECT_EQ(page("(() => { const field = document.querySelector('.invitation-share .field input').getBoundingClientRect();"
                       " const help = document.querySelector('.invitation-share > .field-help').getBoundingClientRect();"
                       " return help.top >= field.bottom + 5; })()"),
                  true)
            << size;
        journey->screenshot("invite-code-" + size);
    });
}

TEST_F(InterfaceDemo, ALongWorktreePathStaysInsideTheDialogsAndTheirStepsAreNumberedAlike) {
    torvi::testing::GitFixture git;
    git.repository("clients/skyline-weather/mobile-apps/android/feature-modules/offline-sync/forecast-cache-service");
    // The picker's answer has to be set before the command that asks for it. It names the
    // fixture's root, and the repository with the long path lies below that folder.
    journey->answer_picker({{"paths", {git.root().string()}}});
    const json chosen = journey->session().invoke("choose_repository_folder", json::object());
    ASSERT_TRUE(chosen.contains("value")) << chosen.dump();

    ASSERT_NO_FATAL_FAILURE(open_review_tab());
    // Declared outside the callback because the second dialog is compared with it. Each size
    // overwrites it, so the second loop uses the style read at the last size.
    json legend;
    journey->at_window_sizes([&](const std::string& size) {
        click_named("#panel-review button", "Code sharing settings");
        expect_page("!!document.querySelector('dialog[open] select[data-sharing=repository] option:nth-child(2)')");
        // Setting selectedIndex from script fires no event, so the change is sent by hand, and it
        // bubbles so that a listener higher in the page hears it. Index 1 is the second option,
        // which is why the line above waits for that one.
        run("const s = document.querySelector('dialog[open] select[data-sharing=repository]'); s.selectedIndex = 1;"
            " s.dispatchEvent(new Event('change', { bubbles: true }));");
        const std::string worktree = "[...document.querySelectorAll('dialog[open] .sharing-step select')][1]";
        // The second select is filled separately from the first. Until it exists the comparison is
        // undefined > 1, which is false, so the wait goes on.
        expect_page(worktree + "?.options.length > 1");
        run("const s = " + worktree + "; s.selectedIndex = 1; s.dispatchEvent(new Event('change', { bubbles: true }));");
        expect_page("!!document.querySelector('dialog[open] .sharing-worktree')");
        // Comparing with an empty list makes a failure print the tag and class of the elements
        // that stick out.
        EXPECT_EQ(page(kPastTheDialog), json::array()) << size;
        journey->screenshot("review-setup-long-path-" + size);
        legend = page("(() => { const s = getComputedStyle(document.querySelector('dialog[open] .sharing-step legend'));"
                      " return [s.fontFamily, s.fontSize, s.color]; })()");
        keys_to_page(Actions().press(keys::escape));
        expect_page("!document.querySelector('dialog[open]')");
    });

    run("document.querySelector('#tab-overview').click();");
    expect_page("!!document.querySelector('.agent-panel')");
    journey->at_window_sizes([&](const std::string& size) {
        click_named(".agent-panel button", "Attach conversation ↗");
        expect_page("!!document.querySelector('dialog.agent-dialog[open] .worktree-choices input')");
        run("document.querySelector('dialog[open] .worktree-choices input').click();");
        run("document.querySelector('dialog[open] .worktree-choices').scrollIntoView({ block: 'center' });");
        EXPECT_EQ(page(kPastTheDialog), json::array()) << size;
        EXPECT_EQ(page("[...document.querySelectorAll('dialog[open] .step-number')].map((n) => n.textContent)"),
                  json::array({"1", "2"}));
        // Computed styles are compared, so the two dialogs may use different rules as long as the
        // font, size and colour come out the same.
        EXPECT_EQ(page("(() => { const s = getComputedStyle(document.querySelector('dialog[open] .step-number'));"
                       " return [s.fontFamily, s.fontSize, s.color]; })()"),
                  legend)
            << size;
        journey->screenshot("agent-setup-long-path-" + size);
        click_named("dialog[open] button", "Close attachment setup");
        expect_page("!document.querySelector('dialog[open]')");
    });
}

TEST_F(InterfaceDemo, DownAndUpMoveThroughTheTaskRowsAndTheListFollows) {
    // Fourteen presses from the first row end at index 14, so more than 20 rows leave room to move
    // without reaching the end of the list.
    expect_page("document.querySelectorAll('button.task-row').length > 20");
    // indexOf gives -1 when the focus is not on a task row, so lost focus cannot pass for a
    // position.
    const std::string focused = "[...document.querySelectorAll('button.task-row')].indexOf(document.activeElement)";
    journey->at_window_sizes([&](const std::string& size) {
        // Each size starts again at the top with the first row focused. Without this the second
        // size would begin at row 13, where the first one ended, and its count would be off.
        run("const results = document.querySelector('.task-results'); results.scrollTop = 0;"
            " document.querySelector('button.task-row').focus();");
        for (int i = 0; i < 14; ++i) keys_to_page(Actions().press(keys::arrow_down));
        expect_page(focused + " === 14");
        // The row moved to is in view inside the results; nothing around them scrolled.
        EXPECT_EQ(page("(() => { const box = document.querySelector('.task-results').getBoundingClientRect();"
                       " const row = document.activeElement.getBoundingClientRect();"
                       " return row.top >= box.top - 0.5 && row.bottom <= box.bottom + 0.5; })()"),
                  true)
            << size;
        EXPECT_EQ(journey->frame_scroll_faults(), "") << size;
        journey->screenshot("task-index-down-" + size);
        keys_to_page(Actions().press(keys::arrow_up));
        expect_page(focused + " === 13");
    });
}

TEST_F(InterfaceDemo, OfflineThenRefusedSaysEachReasonOnce) {
    const std::string unreachable = "Cannot reach the workspace service. Changes remain on this device.";
    const std::string revoked =
        "Workspace access was revoked or the device credential expired. Import a valid credential to reconnect.";
    // Counts how often the text is shown: a text found twice splits the page into three pieces,
    // and 3 - 1 gives 2. innerText leaves out what is not drawn, so a hidden copy does not count.
    const auto said = [&](const std::string& text) {
        return page("document.body.innerText.split(" + json(text).dump() + ").length - 1");
    };
    ASSERT_NO_FATAL_FAILURE(open_task("Keep edits made offline and send them on reconnect"));
    // The groups must have loaded while the service still answers, since the later steps expect a
    // saved copy of them.
    expect_page("document.querySelector('.task-groups')?.textContent.includes('Offline mode')");
    // The service stops answering: the stream is refused and the groups' query dropped, so the
    // header's groups come from the saved copy, with the same reason as the banner's.
    torvi::testing::Reply dropped;
    dropped.drop = true;
    // The query's fault and the stream's refusal are set before the stream is closed. In the other
    // order the window could reconnect in between and never show that it is offline.
    journey->workspace().fault("POST", "releases/query", dropped);
    journey->workspace().refuse_stream(503);
    journey->workspace().stream_close();
    expect_page("document.querySelector('[data-banner=offline]')?.textContent.includes(" + json(unreachable).dump() + ")");
    expect_page("document.querySelector('.task-groups')?.textContent.includes('Saved groups')");
    journey->at_window_sizes([&](const std::string& size) {
        EXPECT_EQ(said(unreachable), 1) << size;
        journey->screenshot("offline-task-" + size);
    });

    // It comes back refusing this device.
    journey->workspace().clear_faults();
    // Access is revoked before the 503 on the stream is replaced, so no reconnect can meet a
    // service that still accepts this device.
    journey->workspace().revoke();
    journey->workspace().refuse_stream(0);
    // The press asks for a new attempt from the banner. If the banner has already gone, the
    // optional call does nothing and the wait below decides.
    run("document.querySelector('[data-banner=offline] button')?.click();");
    expect_page("!!document.querySelector('[data-banner=unauthorized]')");
    journey->at_window_sizes([&](const std::string& size) {
        // The whole list of banners is compared, so an offline banner left standing beside the new
        // one fails.
        EXPECT_EQ(page("[...document.querySelectorAll('[data-banner]')].map((b) => b.dataset.banner)"),
                  json::array({"unauthorized"}))
            << size;
        EXPECT_EQ(said(unreachable), 0) << size;
        // This sentence must not appear in the drawn text at all; the refusal is recognised by the
        // banner's data value instead.
        EXPECT_EQ(said(revoked), 0) << size;
        EXPECT_EQ(page("!!document.querySelector('.task-groups')"), false) << size;
        journey->screenshot("refused-task-" + size);
    });
}

}  // namespace
}  // namespace interface_demo_test
