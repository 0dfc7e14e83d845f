// The interface's start in the real window: the page subscribes, asks for the view and says it
// is ready, and the shell's publications reach it; before its first view it shows the welcome
// only when no workspace is saved; the first screen's controls are named; keyboard focus shows the theme's outline; and
// with the toolkit's animations off a dialog shows at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/device_tokens.h"
#include "torvi/testing/interface_journey.h"

namespace interface_start_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::InterfaceJourneyOptions;

const std::string kTokenMissing = "Import your device credential again to reconnect this computer.";

class InterfaceStart : public InterfaceFixture {
  protected:
    void open(InterfaceJourneyOptions options = {}) {
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    // A dialog of the theme shown as modal, and the animations running on the page just after.
    json show_dialog() {
        auto shown = journey->script(R"JS(
            const dialog = document.createElement("dialog");
            dialog.className = "dialog";
            const heading = document.createElement("h2");
            heading.id = "probe-title";
            heading.textContent = "Probe";
            dialog.setAttribute("aria-labelledby", "probe-title");
            dialog.append(heading);
            document.body.append(dialog);
            dialog.showModal();
            requestAnimationFrame(() => done({
              open: dialog.open,
              animations: document.getAnimations().length,
              backdrop: getComputedStyle(dialog, "::backdrop").animationName,
              reduced: matchMedia("(prefers-reduced-motion: reduce)").matches,
            }));)JS");
        EXPECT_TRUE(shown) << shown.error();
        return shown ? *shown : json();
    }
};

TEST_F(InterfaceStart, ThePageAsksForTheViewSaysItIsReadyAndFollowsTheShellsPublications) {
    open();
    // The page's own calls, as the shell received them; the subscription precedes them, since
    // the page sends get_state only once it is in place.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> commands;
    while (std::chrono::steady_clock::now() < end) {
        commands = journey->session().commands();
        if (commands.size() >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The welcome's connection form reads the pending enrollment and the invitation notice the
    // inbox beside them, before or after get_state: only the start sequence's own order is fixed.
    ASSERT_EQ(commands.size(), 4u);
    const auto at = [&](std::string_view name) {
        return std::find(commands.begin(), commands.end(), name) - commands.begin();
    };
    EXPECT_LT(at("get_state"), at("frontend_ready")) << testing::PrintToString(commands);
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<std::string>{"frontend_ready", "get_pending_enrollment", "get_state",
                                                  "pending_invitation"}));
    // The view arrived and the frame shows no warning banner.
    EXPECT_TRUE(journey->wait_until(
        "document.querySelector('.app-status')?.textContent === 'Not connected'"));
    const auto alerts = journey->driver().find_elements(".banners [role=alert]");
    ASSERT_TRUE(alerts);
    EXPECT_TRUE(alerts->empty()) << journey->visible_text();

    // The page's subscription stays live: a view delivered the way the shell delivers its
    // events replaces the one shown.
    const json view = journey->session().invoke("get_state", json::object())["value"];
    ASSERT_TRUE(view.is_object());
    json offline = view;
    offline["connection"] = "offline";
    ASSERT_TRUE(journey->script("window.__TORVI_DELIVER__('torvi://state', " +
                                json(offline.dump()).dump() + "); done(true);"));
    EXPECT_TRUE(journey->wait_until(
        "document.querySelector('.app-status')?.textContent === 'Offline'"));
    // A publication of the shell itself brings its own view back.
    EXPECT_EQ(journey->session().invoke("frontend_ready", json::object()), json({{"value", nullptr}}));
    EXPECT_TRUE(journey->wait_until(
        "document.querySelector('.app-status')?.textContent === 'Not connected'"));
}

// What the window shows before its first view arrives (`get_state` held) and once it has: a
// first start the welcome; a start with a saved workspace its task index, connecting, never the
// welcome; a saved workspace whose device credential has gone the task index until the view
// says so, then the welcome with the sentence.
TEST_F(InterfaceStart, BeforeItsFirstViewThePageShowsTheWelcomeOnlyWhenNoWorkspaceIsSaved) {
    open();
    const std::string welcome = "!!document.querySelector('.welcome, .connection-form')";
    const std::string index = "document.querySelector('#tasks-heading')?.textContent === 'Tasks'";
    const std::string status = "document.querySelector('.app-status')?.textContent";
    // The sidebar's task count, then the collections'.
    const std::string counts =
        "[...document.querySelectorAll('.destination-count, .collection-count')]"
        ".map((count) => count.textContent)";
    const std::string home_dir = journey->session().home().string();
    const std::filesystem::path data = std::filesystem::path(home_dir) / ".local/share/dev.torvi.desktop";
    // The page before its first view: `get_state` is held from the window's start.
    const auto restart_held = [&] {
        journey->hold_command("get_state");
        auto restarted = journey->restart();
        ASSERT_TRUE(restarted) << restarted.error();
        journey->expect_page("document.querySelector('#root .app-frame') !== null");
    };

    // A first start (nothing saved): the welcome, before and after.
    ASSERT_NO_FATAL_FAILURE(restart_held());
    EXPECT_EQ(journey->page_value(welcome), true);
    EXPECT_EQ(journey->page_value(index), false);
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("start-first-" + size); });
    journey->release_command("get_state");
    journey->expect_page(status + " === 'Not connected'");
    EXPECT_EQ(journey->page_value(welcome), true);

    // A saved workspace: its task index under "Connecting" while the view is held, no welcome,
    // no offer of a first task and no count (its tasks are not known yet); then its tasks.
    journey->workspace().add_task({{"title", "Saved task"}});
    auto connected = journey->connect_as();
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_NO_FATAL_FAILURE(restart_held());
    EXPECT_EQ(journey->page_value(index), true);
    EXPECT_EQ(journey->page_value(welcome), false);
    EXPECT_EQ(journey->page_value("document.body.innerText.includes('Create your first task')"), false);
    // No count before a view; the restore's own publication may reach the page before the held
    // `get_state` does, and then its counts are known.
    const json held_counts = journey->page_value(counts);
    EXPECT_TRUE(held_counts == json::array({"", "", ""}) || held_counts == json::array({"1", "1", "0"}))
        << held_counts.dump();
    EXPECT_NE(journey->page_value(status), "Not connected");
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("start-saved-held-" + size); });
    journey->release_command("get_state");
    journey->expect_page(status + " === 'Live sync'");
    journey->expect_page("document.body.innerText.includes('Saved task')");
    EXPECT_EQ(journey->page_value(counts + ".slice(0, 2)"), json::array({"1", "1"}));
    EXPECT_EQ(journey->page_value(welcome), false);
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("start-saved-" + size); });

    // The saved workspace's device credential gone while Torvi was closed: once the view comes,
    // the welcome with the sentence that says what to do (before it, the task index, or already
    // the welcome when the restore's publication came first).
    journey->hold_command("get_state");
    auto restarted = journey->restart([&] { torvi::testing::forget_device_tokens(data); });
    ASSERT_TRUE(restarted) << restarted.error();
    journey->release_command("get_state");
    journey->expect_page(welcome);
    journey->expect_page("(document.querySelector('.banners [role=alert]')?.innerText ?? '').includes(" +
                         json(kTokenMissing).dump() + ")");
    EXPECT_EQ(journey->page_value(status), "Connection error");
    EXPECT_EQ(journey->page_value(index), false);
}

TEST_F(InterfaceStart, EveryControlOfTheFirstScreenIsNamedAndKeyboardFocusShowsTheOutline) {
    open();
    journey->expect_controls_named();
    auto added = journey->script(R"JS(
        const button = document.createElement("button");
        button.className = "button";
        button.textContent = "Probe";
        document.body.prepend(button);
        done(true);)JS");
    ASSERT_TRUE(added) << added.error();
    // Windows of journeys running beside this one take the display's focus in turn (a window
    // shown for an opened link too), and a page without it shows no focus ring: read the ring
    // only when this page held the focus for the whole attempt.
    json outline;
    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_TRUE(journey->driver().focus_window());
        (void)journey->wait_until("document.hasFocus()", std::chrono::seconds(5));
        ASSERT_TRUE(journey->script(R"JS(
            document.activeElement?.blur();
            window.__focusLost = false;
            window.addEventListener("blur", () => { window.__focusLost = true; }, { once: true });
            done(true);)JS"));
        EXPECT_EQ(journey->tab_sequence(1), (std::vector<std::string>{"Probe"}));
        auto read = journey->script(R"JS(
            const style = getComputedStyle(document.activeElement);
            done({ focused: document.hasFocus() && !window.__focusLost, ring: [style.outlineStyle, style.outlineWidth,
                                                        style.outlineColor, style.outlineOffset] });)JS");
        ASSERT_TRUE(read) << read.error();
        outline = (*read)["ring"];
        if ((*read)["focused"] == true) break;
    }
    EXPECT_EQ(outline, json({"solid", "2px", "rgb(185, 204, 255)", "3px"}));
    auto active = journey->driver().active_element();
    ASSERT_TRUE(active);
    EXPECT_EQ(journey->driver().computed_role(*active), "button");
}

TEST_F(InterfaceStart, WithReducedMotionADialogShowsAtOnce) {
    InterfaceJourneyOptions options;
    options.reduced_motion = true;
    open(std::move(options));
    const json shown = show_dialog();
    EXPECT_EQ(shown, (json{{"open", true}, {"animations", 0}, {"backdrop", "none"}, {"reduced", true}}));
    journey->expect_controls_named();
}

TEST_F(InterfaceStart, WithMotionTheDialogsBackdropFadesIn) {
    open();
    const json shown = show_dialog();
    EXPECT_EQ(shown.value("reduced", true), false);
    EXPECT_EQ(shown.value("backdrop", ""), "dialog-backdrop-in");
}

}  // namespace
}  // namespace interface_start_test
