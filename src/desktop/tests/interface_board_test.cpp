// The group task board in the real window, connected as the assignee of a group's eight planned
// tasks: a card's menu drawn as one panel inside the window at both sizes, a move through a
// card's menu by keyboard with its announcements and focus, a drag onto another column, the
// blocked dialog, quick add with its title limit, a move overtaken elsewhere and reapplied once
// the newer version arrives, a move whose reply was lost retried after a restart under its
// operation id, and a stored record of moves that cannot be read pausing moving after a reload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_board_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

class InterfaceBoard : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = {{"workspace", {{"workspace_name", "Board team"}, {"role", "owner"},
                                            {"task_lifecycle_version", 1}, {"task_planning_version", 1}}}};
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        for (int i = 0; i < 8; ++i)
            tasks.push_back(journey->workspace().add_task(
                {{"title", "Card " + std::to_string(i)}, {"status", "todo"}, {"version", 1},
                 {"assignee_user_id", journey->workspace().user_id()}})["data"]["task_id"]);
        journey->workspace().release_command_elsewhere(
            {{"kind", "import_plan"}, {"source_namespace", "ops"}, {"source_key", "board"},
             {"name", "Board"}, {"purpose", ""}, {"task_ids", tasks}});
        ASSERT_NO_FATAL_FAILURE(connect());
        open_board();
    }

    void open_board() {
        expect_page("(() => { if (document.querySelectorAll('button.group-row').length === 1) return true;"
                    "document.querySelector('.destination[aria-label=\"Features & releases\"]')?.click();"
                    "return false; })()");
        run("document.querySelector('button.group-row').click();");
        expect_page("document.querySelectorAll('.board-card').length === 8");
    }

    static std::string card(const std::string& title) {
        return "document.querySelector('.board-card[aria-label=\"" + title + "\"]')";
    }
    static std::string column_of(const std::string& title) {
        return card(title) + "?.closest('.board-column')?.dataset.status";
    }
    // Picks the card's menu item once moving is allowed (a reconcile after each move pauses it
    // for a moment), opening the menu as needed, until `done` holds. Picks again only while no
    // edit has reached the service: a second pick of a move already sent would be a second
    // move from the same version, refused as changed elsewhere.
    void choose(const std::string& title, const std::string& item, const std::string& done) {
        const auto sent = edits_sent();
        // One click per attempt, however often the page is asked within it.
        const std::string pick =
            "(() => { if (" + done + ") return true; if (window.journeyPicked) return false;"
            "if (!document.querySelector('.board-menu')) " + card(title) +
            ".querySelector('.card-menu-button').click();"
            "const b = [...document.querySelectorAll('.board-menu [role=menuitem]')].find((i) => "
            "i.textContent.endsWith(" + json(item).dump() + "));"
            "if (b && !b.disabled) { b.click(); window.journeyPicked = true; } return false; })()";
        for (int attempt = 0; attempt < 12 && edits_sent() == sent; ++attempt) {
            run("window.journeyPicked = false;");
            if (journey->wait_until(pick, std::chrono::seconds(5))) return;
        }
        expect_page(done);
    }

    std::size_t edits_sent() {
        std::size_t edits = 0;
        for (const auto& request : journey->service().requests())
            edits += request.method == "POST" && request.target.ends_with("/edit");
        return edits;
    }

    static std::string live() { return "document.querySelector('.task-board [aria-live]').textContent"; }

    // What is wrong with the open menu as a panel: the theme's raised surface, a border, a
    // shadow, one item per row inside it, the whole of it in the window; empty when nothing.
    std::string menu_faults() {
        const json faults = page(
            "(() => { const menu = document.querySelector('[role=menu]'); if (!menu) return 'no menu';"
            "const style = getComputedStyle(menu); const box = menu.getBoundingClientRect(); const faults = [];"
            "if (style.backgroundColor !== 'rgb(41, 44, 50)') faults.push('background ' + style.backgroundColor);"
            "if (style.borderTopStyle !== 'solid' || parseFloat(style.borderTopWidth) < 1) faults.push('no border');"
            "if (style.boxShadow === 'none') faults.push('no shadow');"
            "if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight)"
            "  faults.push('outside the window: ' + JSON.stringify(box) + ' in ' + innerWidth + 'x' + innerHeight);"
            "const rows = [...menu.querySelectorAll('[role=menuitem]')].map((item) => item.getBoundingClientRect());"
            "rows.forEach((row, i) => {"
            "  if (i > 0 && row.top < rows[i - 1].bottom - 0.5) faults.push('item ' + i + ' beside the one before');"
            "  if (Math.abs(row.left - rows[0].left) > 0.5) faults.push('item ' + i + ' not below the first');"
            "  if (row.left < box.left || row.right > box.right + 0.5) faults.push('item ' + i + ' outside the panel'); });"
            "return faults.join('; '); })()");
        return faults.is_string() ? faults.get<std::string>() : faults.dump();
    }

    std::vector<std::string> tasks;
};

TEST_F(InterfaceBoard, MovesByMenuDragAndBlockedDialogAndQuickAdd) {
    journey->expect_controls_named();

    // The menu by keyboard: focus on its first enabled status, Enter moves the card.
    run(card("Card 0") + ".querySelector('.card-menu-button').focus();");
    keys_to_page(Actions().press(keys::enter));
    expect_page("document.activeElement?.getAttribute('role') === 'menuitem' && "
                "document.activeElement.textContent === 'In progress'");
    keys_to_page(Actions().press(keys::enter));
    expect_page(live() + " === 'Card 0 moved to In progress.'");
    expect_page(column_of("Card 0") + " === 'in_progress' && "
                "document.activeElement?.classList.contains('card-title') && "
                "document.activeElement.textContent === 'Card 0'");

    // A drag of the grip onto In review, dispatched as the page's drag events (again while a
    // reconcile after the last move still pauses moving).
    expect_page("(() => { if (" + column_of("Card 1") + " === 'in_review') return true;"
                "const data = new DataTransfer();"
                "const grip = " + card("Card 1") + ".querySelector('.card-grip');"
                "const target = document.querySelector('.board-column[data-status=in_review]');"
                "grip.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: data }));"
                "target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data }));"
                "target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));"
                "grip.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: data }));"
                "return false; })()");

    // Blocked needs a reason.
    choose("Card 2", "Blocked",
           "document.querySelector('dialog[open] .dialog-title')?.textContent === 'What is blocking this task?'");
    const std::string mark = "[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Mark blocked')";
    EXPECT_EQ(page(mark + ".disabled"), true);
    auto reason = journey->driver().find_element("dialog[open] textarea");
    ASSERT_TRUE(reason);
    ASSERT_TRUE(journey->driver().send_keys(*reason, "Waiting on the API keys"));
    expect_page("!" + mark + ".disabled");
    run(mark + ".click();");
    expect_page(column_of("Card 2") + " === 'blocked' && " + card("Card 2") +
                ".querySelector('.card-reason')?.textContent === 'Waiting on the API keys'");
    // The move may show while the dialog still closes: focus lands on the card's title anyway.
    expect_page("document.activeElement?.classList.contains('card-title') && "
                "document.activeElement.textContent === 'Card 2'");

    // Quick add: 241 bytes refused, a valid title announced.
    run("document.querySelector('button[aria-label=\"Add a to-do\"]').click();");
    expect_page("document.activeElement?.placeholder === 'What needs doing?'");
    run("const field = document.activeElement; field.value = 'x'.repeat(241);"
        "field.dispatchEvent(new Event('input', { bubbles: true }));"
        "field.form.requestSubmit();");
    expect_page("document.querySelector('.quick-add [role=status]')?.textContent === "
                "'Use a title of up to 240 bytes without control characters.'");
    journey->at_window_sizes([&](const std::string& size) {
        run("document.querySelector('.quick-add').scrollIntoView({ block: 'center' });");
        journey->screenshot("quick-add-" + size);
    });
    run("const field = document.querySelector('.quick-add input'); field.value = 'Write the changelog';"
        "field.dispatchEvent(new Event('input', { bubbles: true })); field.form.requestSubmit();");
    expect_page(live() + " === 'Write the changelog added to To do.'");
}

TEST_F(InterfaceBoard, ACardMenuIsOnePanelInsideTheWindowAtBothSizes) {
    journey->at_window_sizes([&](const std::string& size) {
        // The last card of To do, low in the window, its menu opened by keyboard: the focus on
        // its first enabled item shows the ring. A page without the display's focus shows none,
        // and the windows of journeys beside this one take it in turn: the menu is opened and
        // its ring read again until this page held the focus all along.
        json ring;
        for (int attempt = 0; attempt < 10; ++attempt) {
            ASSERT_TRUE(journey->driver().focus_window());
            (void)journey->wait_until("document.hasFocus()", std::chrono::seconds(5));
            run("window.journeyBlurred = false;"
                "window.addEventListener('blur', () => { window.journeyBlurred = true; }, { once: true });" +
                card("Card 7") + ".scrollIntoView({ block: 'end' });" + card("Card 7") +
                ".querySelector('.card-menu-button').focus();");
            keys_to_page(Actions().press(keys::enter));
            expect_page("document.activeElement?.getAttribute('role') === 'menuitem'");
            ring = page("({ focused: document.hasFocus() && !window.journeyBlurred,"
                        "ring: getComputedStyle(document.activeElement).outlineStyle })");
            // The last attempt keeps its menu open for the reads below.
            if (ring.value("focused", false) || attempt == 9) break;
            keys_to_page(Actions().press(keys::escape));
            expect_page("!document.querySelector('[role=menu]')");
        }
        if (!ring.value("focused", false)) {
            // Other journeys' windows kept the display's focus all along: the focused item's
            // keyboard-focus rule is read from the style sheet instead.
            ring = page("({ ring: [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])"
                        ".find((rule) => rule.selectorText?.includes(':focus-visible') &&"
                        " document.activeElement.matches(rule.selectorText.replaceAll(':focus-visible', '')))"
                        "?.style.outlineStyle ?? 'none' })");
        }
        EXPECT_EQ(menu_faults(), "");
        EXPECT_EQ(ring.value("ring", ""), "solid");
        journey->screenshot("board-menu-" + size);
        keys_to_page(Actions().press(keys::escape));
        expect_page("!document.querySelector('[role=menu]')");
    });

    // The List view's menu of the last row, scrolled to the bottom of the detail, the same.
    run("[...document.querySelectorAll('[role=group] button')].find((b) => b.textContent === 'List').click();");
    const std::string last = "document.querySelector('.task-menu button[aria-label=\"Actions for Card 7\"]')";
    expect_page("!!" + last + " && " + last + ".offsetParent !== null");
    run(last + ".scrollIntoView({ block: 'end' }); " + last + ".click();");
    expect_page("!!document.querySelector('.task-menu [role=menu]')");
    EXPECT_EQ(menu_faults(), "");
    journey->screenshot("list-menu-960x700");
}

TEST_F(InterfaceBoard, AMoveOvertakenElsewhereIsReappliedOnceTheNewerVersionArrives) {
    journey->workspace().fault("POST", "tasks/*/edit",
                               torvi::testing::Reply::json(409, R"({"code":"stale_task_version"})"), 1);
    choose("Card 5", "In review", card("Card 5") + ".textContent.includes('Task changed elsewhere')");
    const std::string reapply =
        "[..." + card("Card 5") + ".querySelectorAll('button')].find((b) => b.textContent === 'Reapply move')";
    expect_page(card("Card 5") + ".textContent.includes('Task changed elsewhere') && " + reapply + "?.disabled === true");
    journey->workspace().update_task(tasks[5], {{"version", 2}, {"title", "Card 5"}});
    // The newer version starts a reconcile that pauses moving for a moment: press once it allows.
    expect_page("(() => { const button = " + reapply + "; if (button && !button.disabled) button.click();"
                "return " + column_of("Card 5") + " === 'in_review'; })()");
    std::vector<json> edits;
    for (const auto& request : journey->service().requests())
        if (request.method == "POST" && request.target.ends_with("/edit"))
            edits.push_back(json::parse(request.body, nullptr, false));
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[1].value("expected_version", 0), 2);
}

TEST_F(InterfaceBoard, AMoveLostAcrossARestartIsRetriedUnderItsOperationId) {
    // The edit applies but its reply never arrives; a held one would keep the window from quitting.
    journey->workspace().fault_after("POST", "tasks/*/edit",
                                     [](torvi::testing::Reply) {
                                         torvi::testing::Reply dropped;
                                         dropped.drop = true;
                                         return dropped;
                                     },
                                     1);
    choose("Card 6", "Done", card("Card 6") + ".textContent.includes('Retry move')");
    expect_page(card("Card 6") + ".textContent.includes('Retry move')");
    auto restarted = journey->restart();
    ASSERT_TRUE(restarted) << restarted.error();
    expect_page("document.querySelector('.app-status')?.textContent === 'Live sync'");
    open_board();
    const std::string retry =
        "[..." + card("Card 6") + ".querySelectorAll('button')].find((b) => b.textContent === 'Retry move')";
    expect_page(card("Card 6") + ".textContent.includes('Pending · Done') && " + retry + " !== undefined");
    expect_page("(() => { const button = " + retry + "; if (button && !button.disabled) button.click();"
                "return !" + card("Card 6") + ".textContent.includes('Retry move') && " + column_of("Card 6") +
                " === 'done'; })()");
    std::vector<std::string> keys;
    for (const auto& request : journey->service().requests())
        if (request.method == "POST" && request.target.ends_with("/edit"))
            keys.push_back(request.header("Idempotency-Key").value_or(""));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].empty());
    EXPECT_EQ(keys[0], keys[1]);
}

TEST_F(InterfaceBoard, AStoredRecordThatCannotBeReadPausesMoving) {
    // A first move writes the store's record; then a text that is not a list replaces it.
    choose("Card 3", "Done", column_of("Card 3") + " === 'done'");
    const std::string paused = "document.querySelector('.task-board [role=status]')?.textContent === "
                               "'Saved board changes could not be read. Moving tasks is paused to protect pending work.'";
    // The page that settles the move may write its record once more before the reload takes
    // effect; a page that read the broken record writes nothing, so breaking it again holds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        run("const key = Object.keys(localStorage).find((k) => k.startsWith('torvi-status-moves:'));"
            "localStorage.setItem(key, '{\"not\":\"a list\"}'); window.beforeReload = true; location.reload();");
        expect_page("!window.beforeReload && document.querySelector('.app-status')?.textContent === 'Live sync'");
        open_board();
        if (journey->wait_until(paused, std::chrono::seconds(10))) break;
    }
    expect_page(paused);
    EXPECT_EQ(page(card("Card 4") + ".querySelector('.card-grip').draggable"), false);
}

}  // namespace
}  // namespace interface_board_test
