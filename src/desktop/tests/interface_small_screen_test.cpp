// The frame on screens smaller than the window's usual least size, in the real window on a
// display of its own: 1600 by 1000 at GDK_SCALE=2 (800 by 500 logical pixels) and 960 by 700
// with no window manager, where the window's own frame leaves the page less than 960 by 700.
// The frame fits its window there: the page never scrolls, the top bar stays in view while the
// main pane scrolls to its end, the footer's text is whole, and the sidebar is the narrow rail.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/x_input.h"

namespace interface_small_screen_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::InterfaceJourneyOptions;
using torvi::testing::PrivateDisplay;

struct Screen {
    const char* name;
    int width;
    int height;
    const char* scale;
};

void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.name; }

class InterfaceSmallScreen : public InterfaceFixture, public ::testing::WithParamInterface<Screen> {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        const Screen& screen = GetParam();
        auto started = PrivateDisplay::start(screen.width, screen.height);
        ASSERT_TRUE(started) << started.error();
        display_ = std::move(*started);
        std::ifstream file(TORVI_DEMO_WORKSPACE);
        InterfaceJourneyOptions options;
        options.workspace = json::parse(file);
        options.environment["DISPLAY"] = display_->name();
        options.environment["GDK_SCALE"] = screen.scale;
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // The window goes before its display, which goes before the base's destructor.
    void TearDown() override { close_window(); }

    std::unique_ptr<PrivateDisplay> display_;
};

// Every region of the main pane that scrolls, scrolled to its end; how many moved.
const std::string kScrollMainPane =
    "(() => { let moved = 0; const content = document.querySelector('#root .content');"
    "for (const e of [content, ...content.querySelectorAll('*')]) {"
    "  const style = getComputedStyle(e);"
    "  if (!/(auto|scroll)/.test(style.overflowY) || e.scrollHeight <= e.clientHeight) continue;"
    "  e.scrollTop = e.scrollHeight; if (e.scrollTop > 0) moved += 1; }"
    "return moved; })()";

// Where an element is drawn wholly inside the window and is what a hit test at its middle finds.
std::string shown_whole(const std::string& css) {
    return "(() => { const e = document.querySelector(" + json(css).dump() + ");"
           "if (!e) return 'missing'; const b = e.getBoundingClientRect();"
           "if (b.top < 0 || b.left < 0 || b.bottom > innerHeight + 0.5 || b.right > innerWidth + 0.5)"
           "  return `at ${b.left},${b.top} to ${b.right},${b.bottom} of ${innerWidth}x${innerHeight}`;"
           "const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);"
           "return e.contains(hit) ? '' : 'covered by ' + (hit ? hit.tagName + '.' + hit.className : 'nothing'); })()";
}

// Every line of text in the footer lies inside the footer's own box, descenders included.
const std::string kFooterTextCut =
    "(() => { const bar = document.querySelector('#root .status-bar'); const box = bar.getBoundingClientRect();"
    "const cut = []; const walker = document.createTreeWalker(bar, NodeFilter.SHOW_TEXT);"
    "for (let n = walker.nextNode(); n; n = walker.nextNode()) {"
    "  if (n.textContent.trim() === '') continue; const range = document.createRange(); range.selectNodeContents(n);"
    "  for (const r of range.getClientRects())"
    "    if (r.bottom > Math.min(box.bottom, innerHeight) + 0.5 || r.top < box.top - 0.5) cut.push(n.textContent.trim()); }"
    "return cut.join(', '); })()";

TEST_P(InterfaceSmallScreen, TheFrameFitsItsWindowAndOnlyThePanesScroll) {
    const Screen& screen = GetParam();
    const json viewport = page("[innerWidth, innerHeight]");
    SCOPED_TRACE("viewport " + viewport.dump());
    // Smaller than the usual least size, which the frame once kept for itself.
    ASSERT_TRUE(viewport.is_array());
    EXPECT_TRUE(viewport[0].get<int>() < 960 || viewport[1].get<int>() < 700);

    // The task index, then a task's code review with a checkpoint open: both taller than the pane.
    const auto look = [&](const std::string& name) {
        SCOPED_TRACE(name);
        // The narrow form of the frame: the sidebar is the rail.
        EXPECT_LE(page("document.querySelector('#root .sidebar').getBoundingClientRect().width").get<double>(), 64.5);
        expect_page(kScrollMainPane + " > 0");
        EXPECT_EQ(journey->frame_scroll_faults(), "");
        EXPECT_EQ(page(shown_whole("#root .top-bar")), "");
        EXPECT_EQ(page(shown_whole("#root .status-bar")), "");
        EXPECT_EQ(page(kFooterTextCut), "");
        journey->screenshot("small-screen-" + std::string(screen.name) + "-" + name);
    };
    expect_page("document.querySelectorAll('button.task-row').length > 20");
    look("tasks");

    const std::string row = "[...document.querySelectorAll('button.task-row')].find((b) => "
                            "b.textContent.includes('Sync conflicts lose the newest edit'))";
    run(row + ".click();");
    expect_page("(() => { const tab = document.querySelector('#tab-review'); tab?.click();"
                " return tab?.getAttribute('aria-selected') === 'true'; })()");
    expect_page("(() => { if (document.querySelector('#panel-review button.line-number:not([disabled])'))"
                " return true; const head = document.querySelector('#panel-review .checkpoint-head');"
                " if (head && head !== window.pressedHead) { window.pressedHead = head; head.click(); }"
                " return false; })()");
    look("review");
}

std::string screen_name(const ::testing::TestParamInfo<Screen>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Screens, InterfaceSmallScreen,
                         ::testing::Values(Screen{"Scale2On1600x1000", 1600, 1000, "2"},
                                           Screen{"Own960x700", 960, 700, "1"}),
                         screen_name);

}  // namespace
}  // namespace interface_small_screen_test
