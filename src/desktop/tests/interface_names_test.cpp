// The accessible names that the journeys reckon in the page (`control_names`, which
// `expect_controls_named` checks) against the web view's own label of each control, on the
// screens where most kinds of control show: the welcome and its form, the connected frame with
// its task list, a task's detail, connection settings, and the narrow frame. They are read once
// the page is still, so that no label is asked while the page changes.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_names_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::InterfaceJourneyOptions;

class InterfaceNames : public InterfaceFixture {
  protected:
    // Every shown control's reckoned name is the web view's label of it.
    void expect_names_as_the_web_view_gives_them(const std::string& screen) {
        SCOPED_TRACE(screen);
        expect_page("document.getAnimations().length === 0");
        auto names = journey->control_names();
        ASSERT_TRUE(names) << names.error();
        EXPECT_FALSE(names->empty());
        for (std::size_t i = 0; i < names->size(); ++i) {
            const auto& control = (*names)[i];
            auto element = journey->driver().find_element("[data-control='" + std::to_string(i) + "']");
            ASSERT_TRUE(element) << element.error();
            auto label = journey->driver().computed_label(*element);
            ASSERT_TRUE(label) << label.error();
            EXPECT_EQ(control.name, *label) << control.role << " " << control.markup;
        }
    }
};

TEST_F(InterfaceNames, ThePageReckonsEachControlsNameAsTheWebViewLabelsIt) {
    InterfaceJourneyOptions options;
    options.workspace = {{"workspace", {{"workspace_name", "Names team"}, {"role", "owner"}}}};
    ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    journey->workspace().add_task({{"title", "Name the controls"}, {"status", "todo"}, {"version", 1},
                                   {"assignee_user_id", journey->workspace().user_id()}});
    expect_names_as_the_web_view_gives_them("welcome");
    run("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Join a workspace')?.click();");
    expect_page("!!document.querySelector('input[name=server]') || !!document.querySelector('form input')");
    expect_names_as_the_web_view_gives_them("connection form");

    ASSERT_NO_FATAL_FAILURE(connect());
    expect_page("document.querySelectorAll('button.task-row').length === 1");
    expect_names_as_the_web_view_gives_them("task list");
    run("document.querySelector('button.task-row').click();");
    expect_page("!!document.querySelector('#tab-discussion')");
    expect_names_as_the_web_view_gives_them("task detail");
    run("document.querySelector('#tab-discussion').click();");
    expect_page("!!document.querySelector('#panel-discussion')");
    expect_names_as_the_web_view_gives_them("discussion");

    run("[...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') ?? b.textContent).trim() === 'Connection settings').click();");
    expect_page("!!document.querySelector('dialog[open]')");
    expect_names_as_the_web_view_gives_them("connection settings");
    ASSERT_NO_FATAL_FAILURE(keys_to_page(torvi::testing::Actions().press(torvi::testing::keys::escape)));
    expect_page("!document.querySelector('dialog[open]')");

    auto rect = journey->driver().window_rect();
    ASSERT_TRUE(rect) << rect.error();
    ASSERT_TRUE(journey->driver().set_window_rect({rect->x, rect->y, 1000, 800}));
    expect_page("document.querySelector('.sidebar').getBoundingClientRect().width === 64");
    expect_names_as_the_web_view_gives_them("narrow frame");
}

}  // namespace
}  // namespace interface_names_test
