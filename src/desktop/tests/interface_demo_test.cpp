// The demo workspace in the real window, as a new user first meets it: a line comment posted in
// the Review tab, the review request's frozen brief and scope, the code review set-up dialog,
// the sidebar's tooltips, and texts cut off at the narrow size.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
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

class InterfaceDemo : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        std::ifstream file(TORVI_DEMO_WORKSPACE);
        InterfaceJourneyOptions options;
        options.workspace = json::parse(file);
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        ASSERT_NO_FATAL_FAILURE(connect());
    }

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
        expect_page("!!document.querySelector('#panel-review .checkpoint-head')");
    }

    // Opens a checkpoint and waits for its lines. The repository's heads show first, then the
    // latest request takes their place with its own heads once it has loaded: a head found in
    // one may be gone at the click, so each head that shows is pressed once until lines show.
    void open_checkpoint() {
        expect_page("(() => { if (document.querySelector('#panel-review button.line-number:not([disabled])'))"
                    " return true; const head = document.querySelector('#panel-review .checkpoint-head');"
                    " if (head && head !== window.pressedHead) { window.pressedHead = head; head.click(); }"
                    " return false; })()");
    }
};

const std::string kArea =
    "document.querySelector('#panel-review textarea[placeholder=\"What needs attention in this range?\"]')";

TEST_F(InterfaceDemo, APostedLineCommentLeavesTheFrameInPlace) {
    ASSERT_NO_FATAL_FAILURE(open_review_tab());
    ASSERT_NO_FATAL_FAILURE(open_checkpoint());
    int posted = 0;
    journey->at_window_sizes([&](const std::string& size) {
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
        EXPECT_EQ(journey->frame_scroll_faults(), "");
        // The detail's header and tabs stay where they were: only the panel scrolled.
        EXPECT_EQ(page("document.querySelector('#root .content').scrollTop"), 0);
        EXPECT_EQ(page("(() => { const tabs = document.querySelector('.task-tabs').getBoundingClientRect();"
                       "return tabs.top >= document.querySelector('#root .content').getBoundingClientRect().top; })()"),
                  true);
        journey->screenshot("review-comment-posted-" + size);
    });
    EXPECT_EQ(posted, 2);
}

TEST_F(InterfaceDemo, TheReviewRequestsTextsStandApart) {
    ASSERT_NO_FATAL_FAILURE(open_review_tab());
    // The latest request shows at once.
    const std::string frozen = "document.querySelector('#panel-review .review-request-view .frozen-intent')";
    expect_page("!!" + frozen);
    // The criteria keep their lines.
    EXPECT_EQ(page(frozen + ".innerText.includes('The newest edit wins whatever arrives first\\n- A conflict shows')"), true)
        << page(frozen + ".innerText");
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-review .requested-checkpoints li')].at(-1).textContent"),
              "github.com/skyline/sync-service · Missing · The service side lands next week");
    journey->at_window_sizes([&](const std::string& size) {
        run(frozen + ".scrollIntoView({ block: 'start' }); document.scrollingElement.scrollTop = 0;");
        journey->screenshot("review-request-" + size);
    });
}

TEST_F(InterfaceDemo, TheReviewSetUpDialogNumbersItsStepsInOrderAndNothingOverlapsThem) {
    ASSERT_NO_FATAL_FAILURE(open_review_tab());
    click_named("#panel-review button", "Code sharing settings");
    expect_page("!!document.querySelector('dialog[open] .sharing-step')");
    EXPECT_EQ(page("[...document.querySelectorAll('dialog[open] .sharing-step legend')].map((l) => l.textContent)"),
              json::array({"01", "02", "03"}));
    // A registered identity puts the saved registrations above the first step.
    click_named("dialog[open] button", "Register a repository identity");
    journey->type_into("dialog[open] input[placeholder=\"services/api\"]", "services/forecast");
    journey->type_into("dialog[open] input[placeholder=\"API\"]", "Forecast");
    click_named("dialog[open] button", "Register identity");
    expect_page("!!document.querySelector('dialog[open] details.saved-registrations')");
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
        for (const auto& [name, next] : {std::pair{"Tasks", "Repositories"}, std::pair{"Repositories", "Features & releases"}}) {
            auto item = journey->named("nav.sidebar button.destination", name);
            ASSERT_TRUE(item) << item.error();
            ASSERT_TRUE(journey->driver().perform(Actions().pointer_move(0, 0, *item)));
            expect_page("document.querySelector('.beside-tooltip:not([hidden])')?.textContent === " + json(name).dump());
            EXPECT_EQ(page("(() => { const tip = document.querySelector('.beside-tooltip').getBoundingClientRect();"
                           "const next = [...document.querySelectorAll('nav.sidebar button.destination')]"
                           "  .find((b) => b.getAttribute('aria-label') === " + json(next).dump() + ").getBoundingClientRect();"
                           "return tip.right <= next.left || tip.left >= next.right || tip.bottom <= next.top || tip.top >= next.bottom; })()"),
                      true)
                << size << ": " << name;
            journey->screenshot("sidebar-tooltip-" + size);
        }
        ASSERT_TRUE(journey->driver().perform(Actions().press(keys::escape)));
        expect_page("!document.querySelector('.beside-tooltip:not([hidden])')");
    });
}

TEST_F(InterfaceDemo, EveryClippedTextEndsInAnEllipsisAndShowsInFull) {
    journey->at_window_sizes([&](const std::string& size) {
        click_named("nav.sidebar button.destination", "Tasks");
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
            expect_page(std::string("document.querySelector('#tab-") + tab + "').getAttribute('aria-selected') === 'true'");
            EXPECT_EQ(journey->clipped_text_faults("#root"), "") << size << " in the task's " << tab;
        }
        run("document.querySelector('.back-link').click();");
    });
}

}  // namespace
}  // namespace interface_demo_test
