// Features & releases in the real window, connected as an owner to a fake workspace with three
// groups made by a teammate, one holding 30 comments: the rows' progress, a group's detail, the
// New group dialog with its name limit and its recorded import source, choosing ten tasks to
// add with the theme's check boxes, an edit that meets a plan changed elsewhere, a group created
// elsewhere held back, and the discussion's target picker with each target's place, posting,
// outdated draft and older comments.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_groups_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

// Four tests drive the groups page from the same seeded start, each in its own window. `SetUp`
// opens the window, has `seed` put tasks, groups and comments straight into the fake workspace,
// then connects and stops at the list of three groups. The page is driven mostly by script text
// that `button`, `click_button`, `type_into` and `open_group` assemble, with real clicks and keys
// where focus or submitting matters. `create` and `update_elsewhere` act as another device, and
// `release_commands` reads back what the window itself posted. Within a test the steps build on
// each other, and so do the plan versions they expect.
constexpr std::string_view kArrowDown = "\xee\x80\x95";  // U+E015

// Lower-case hyphenated UUID text of version 4.
bool random_uuid(const std::string& text) {
    // The length is checked first, so index 14 exists. It is the first digit of the third block,
    // where a UUID keeps its version: eight digits, a hyphen, four digits and a hyphen fill 0 to
    // 13.
    if (text.size() != 36 || text[14] != '4') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        // A hyphen position accepts only a hyphen, and the other positions only a lower-case hex
        // digit, so upper-case text is refused. The variant digit at index 19 is not looked at
        // beyond that.
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

class InterfaceGroups : public InterfaceFixture {
  protected:
    // Seeding sits between opening and connecting: it needs `journey`, and the ids it stores are
    // what the tests use. The last wait means each test starts with the three rows drawn.
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = {{"workspace", {{"workspace_name", "Groups team"}, {"role", "owner"},
                                            {"task_planning_version", 1}}}};
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        seed();
        ASSERT_NO_FATAL_FAILURE(connect());
        run("document.querySelector('.destination[aria-label=\"Features & releases\"]').click();");
        expect_page("document.querySelectorAll('button.group-row').length === 3");
    }

    // Twelve tasks, two of the first five done; three groups, the last with 30 comments.
    void seed() {
        // A task's index in `tasks` matches the number in its title. Tasks 0 to 4 go to Launch, 5
        // to Onboarding, 6 and 7 to Talk, and 8 to 11 to no group. Only 0 and 1 are done, so
        // Launch shows "2 of 5 done".
        for (int i = 0; i < 12; ++i) {
            const json event = journey->workspace().add_task(
                {{"title", "Task " + std::to_string(i)}, {"status", i < 2 ? "done" : "todo"}, {"version", 1},
                 {"repository_keys", json::array({"web"})}});
            tasks.push_back(event["data"]["task_id"]);
        }
        // Onboarding's id is not kept; the test that needs it reads it from the page.
        launch = create("Launch", {tasks[0], tasks[1], tasks[2], tasks[3], tasks[4]});
        create("Onboarding", {tasks[5]});
        talk = create("Talk", {tasks[6], tasks[7]});
        // The null `task_id` addresses these comments to the group as a whole. Thirty is more than
        // the 25 the page shows at first, which leaves five for "Load older comments".
        for (int i = 0; i < 30; ++i)
            journey->workspace().release_command_elsewhere(
                {{"kind", "comment"}, {"release_id", talk}, {"plan_version", 1}, {"task_id", nullptr},
                 {"task_version", nullptr}, {"body", "Comment " + std::to_string(i)}});
    }

    // The name doubles as the `source_key`, so each call here uses a different one. A reply
    // without a `release_id` gives an empty string, not a failure.
    std::string create(const std::string& name, const std::vector<std::string>& members) {
        const json reply = journey->workspace().release_command_elsewhere(
            {{"kind", "import_plan"}, {"source_namespace", "ops"}, {"source_key", name},
             {"name", name}, {"purpose", name + " work"}, {"task_ids", members}});
        return reply.value("release_id", "");
    }

    // `expected` is the plan version the change is based on: a new group is at 1, and a successful
    // update answers with `plan_version` 2. Callers check that number to know the change took
    // effect. The membership is left alone, as `changes` is empty.
    json update_elsewhere(const std::string& release, int expected, const std::string& name) {
        return journey->workspace().release_command_elsewhere(
            {{"kind", "update_plan"}, {"release_id", release}, {"expected_version", expected},
             {"name", name}, {"purpose", ""}, {"changes", json::array()}});
    }

    // Clicks the visible button whose text is exactly `label`.
    void click_button(const std::string& label) {
        // Waits until the button is there and enabled, then clicks by script. When the button is
        // missing, the expression is undefined and `&&` stops before `.disabled` is read.
        expect_page(button(label) + " && !" + button(label) + ".disabled");
        run(button(label) + ".click();");
    }

    // Gives script text that finds the button anew wherever it is used, so a redrawn page does not
    // leave an old element behind. With no match it yields undefined, which callers test for
    // directly.
    static std::string button(const std::string& label) {
        return "[...document.querySelectorAll('button')].find((b) => b.textContent === " + json(label).dump() +
               " && b.offsetParent !== null)";
    }

    // Replaces the field's whole value, unlike `send_keys`, which types. Setting `value` by script
    // raises no event, so the `input` event is sent by hand to let the page notice.
    void type_into(const std::string& css, const std::string& value) {
        run("const field = document.querySelector(" + json(css).dump() + "); field.value = " + json(value).dump() +
            "; field.dispatchEvent(new Event('input', { bubbles: true }));");
    }

    void open_group(const std::string& name) {
        // The name must match in full, and the row must exist, or the script fails on undefined. A
        // script click does not need the row to be visible, so a test can go from one group's
        // detail straight to another's.
        run("[...document.querySelectorAll('button.group-row')].find((b) => b.querySelector('.group-row-name')"
            ".textContent === " + json(name).dump() + ").click();");
        expect_page("document.querySelector('.group-title')?.textContent === " + json(name).dump());
    }

    // Holds only what the window posted: the groups and comments made through
    // `release_command_elsewhere` are not among them, which is why tests can expect exactly one
    // command after all that seeding. A body that is not JSON is kept as a discarded value.
    std::vector<json> release_commands() {
        std::vector<json> bodies;
        for (const auto& request : journey->service().requests())
            if (request.method == "POST" && request.target.ends_with("/releases/commands"))
                bodies.push_back(json::parse(request.body, nullptr, false));
        return bodies;
    }

    // Filled in order by `seed`; the tests rely on the indexes.
    std::vector<std::string> tasks;
    std::string launch;
    std::string talk;
};

TEST_F(InterfaceGroups, ListDetailDialogsAndGroupsChangedElsewhere) {
    expect_page("[...document.querySelectorAll('.group-row')].some((row) => row.textContent.includes('Launch') && "
                "row.textContent.includes('2 of 5 done'))");
    open_group("Launch");
    expect_page("document.querySelector('.group-tasks-heading')?.textContent === 'Tasks 5'");
    journey->expect_controls_named();
    click_button("All groups");
    expect_page("!!document.querySelector('.group-list:not([hidden])')");
    // The list's introduction sits below its heading, clear of the heading's focus ring.
    EXPECT_EQ(page("(() => { const heading = document.querySelector('#releases-heading').getBoundingClientRect();"
                   "const intro = document.querySelector('.group-list-header .field-help').getBoundingClientRect();"
                   "return intro.top >= heading.bottom; })()"),
              true);

    // New group: 161 bytes refused, then a valid name created under torvi/manual and opened.
    click_button("New group");
    expect_page("document.querySelector('dialog[open] .dialog-title')?.textContent === 'New group'");
    // One byte over the limit of 160. The letter is ASCII, so bytes and characters agree.
    type_into("dialog[open] .group-name", std::string(161, 'n'));
    expect_page("document.querySelector('dialog[open] .field-error')?.textContent === "
                "'Use at most 160 bytes for the name, 4096 for the description and 240 for the note.'");
    EXPECT_EQ(page("document.querySelector('dialog[open] button[type=submit]').disabled"), true);
    // Replaces the long name, which clears the error and lets the form be submitted.
    type_into("dialog[open] .group-name", "Release train");
    click("dialog[open] button[type=submit]");
    // The new group's detail opening shows the command was answered, so the request log can be
    // read.
    expect_page("!document.querySelector('dialog[open]') && "
                "document.querySelector('.group-title')?.textContent === 'Release train'");
    const auto commands = release_commands();
    // Asserted because the next lines index the first command.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].value("kind", ""), "import_plan");
    EXPECT_EQ(commands[0].value("source_namespace", ""), "torvi/manual");
    EXPECT_TRUE(random_uuid(commands[0].value("source_key", ""))) << commands[0];

    // Add existing tasks: ten chosen disable the rest.
    click_button("Add existing tasks");
    // The new group has no tasks, so all twelve are offered.
    expect_page("document.querySelectorAll('dialog[open] input[type=checkbox]').length === 12");
    // Ten of twelve are ticked, so two boxes are left to be disabled.
    run("[...document.querySelectorAll('dialog[open] input[type=checkbox]')].slice(0, 10).forEach((box) => box.click());");
    expect_page("document.querySelector('dialog[open] button[type=submit]').textContent === 'Add 10 tasks' && "
                "[...document.querySelectorAll('dialog[open] input[type=checkbox]')].filter((b) => b.disabled).length === 2");
    // Leaves without adding, so Release train stays empty.
    keys_to_page(Actions().press(keys::escape));
    expect_page("!document.querySelector('dialog[open]')");

    // Edit details while another device edits the plan.
    open_group("Onboarding");
    click_button("Edit details");
    expect_page("document.querySelector('dialog[open] .group-name')?.value === 'Onboarding'");
    // The group's id, as its detail shows it; the update below needs it.
    const std::string onboarding = page("document.querySelector('.group-identity dd.mono').textContent");
    // The dialog was opened on version 1, and this moves the plan to 2 under it.
    ASSERT_EQ(update_elsewhere(onboarding, 1, "Onboarding v2")["plan_version"], 2);
    expect_page("document.querySelector('dialog[open] .notice')?.textContent.startsWith("
                "'This group changed while you were editing. Your draft is retained.')");
    EXPECT_EQ(page("document.querySelector('dialog[open] button[type=submit]').disabled"), true);
    // Moves the draft onto the current plan, after which it can be submitted again.
    click_button("Review current group");
    type_into("dialog[open] .group-name", "Onboarding, reviewed");
    click("dialog[open] button[type=submit]");
    expect_page("!document.querySelector('dialog[open]') && "
                "document.querySelector('.group-title')?.textContent === 'Onboarding, reviewed'");
    const auto edits = release_commands();
    ASSERT_FALSE(edits.empty());
    // The log also holds the earlier "New group" command, so the edit is the last entry. An
    // expected version of 2, not 1, shows that the review took up the other device's change.
    EXPECT_EQ(edits.back().value("kind", ""), "update_plan");
    EXPECT_EQ(edits.back().value("expected_version", 0), 2);

    // A group created elsewhere waits behind "Show new groups" (the ones made here are in first).
    click_button("All groups");
    // The button may or may not be there at this point, so it is clicked only if found;
    // `click_button` would fail the test without it.
    run("const show = " + button("Show new groups") + "; if (show) show.click();");
    // Settles the list first, so that a later "Show new groups" can only stand for the group
    // created next.
    expect_page(button("Refresh") + " !== undefined && " +
                "[...document.querySelectorAll('.group-row-name')].some((n) => n.textContent === 'Release train')");
    create("Elsewhere", {});
    expect_page(button("Show new groups") + " !== undefined");
    // Read only once the button has appeared: by then the page knows of the group, so its absence
    // from the rows means it is being held back, not that the news is late.
    EXPECT_EQ(page("[...document.querySelectorAll('.group-row-name')].some((n) => n.textContent === 'Elsewhere')"), false);
    click_button("Show new groups");
    expect_page("[...document.querySelectorAll('.group-row-name')].some((n) => n.textContent === 'Elsewhere')");
}

TEST_F(InterfaceGroups, AddTasksDrawsItsCheckBoxesInTheTheme) {
    open_group("Launch");
    click_button("Add existing tasks");
    const std::string boxes = "[...document.querySelectorAll('dialog[open] input[type=checkbox]')]";
    // Launch already holds five of the twelve tasks, so seven are offered.
    expect_page(boxes + ".length === 7");
    // Ticks one box, so both the checked and unchecked looks are examined.
    run(boxes + "[0].click();");
    expect_page(boxes + "[0].checked");
    // Drawn by the theme: the field's colours, the accent when checked, never the web view's
    // own white box; and the dialog inside the window.
    const std::string inside = "(() => { const box = document.querySelector('dialog[open]').getBoundingClientRect();"
                               "return box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && "
                               "box.right <= innerWidth; })()";
    // The checks are repeated at each window size, and the size in the picture's name keeps the
    // pictures apart. An empty string from `native_control_faults` means it found nothing to
    // report.
    journey->at_window_sizes([&](const std::string& size) {
        EXPECT_EQ(journey->native_control_faults("dialog[open]"), "");
        EXPECT_EQ(page(inside), true);
        journey->screenshot("add-tasks-" + size);
    });
}

TEST_F(InterfaceGroups, TheTargetPickerNamesEachTargetsPlaceAndSearchesIt) {
    // The seeded task was at version 1, so the change carries 2. The second repository key is
    // there to show how several are listed.
    journey->workspace().update_task(tasks[7], {{"version", 2}, {"repository_keys", json::array({"web", "api"})}});
    // Takes Task 6 out of the group, which moves the plan from 1 to 2. The picker must still offer
    // it, marked as removed.
    ASSERT_EQ(journey->workspace().release_command_elsewhere(
                  {{"kind", "update_plan"}, {"release_id", talk}, {"expected_version", 1}, {"name", "Talk"},
                   {"purpose", ""},
                   {"changes", json::array({{{"task_id", tasks[6]}, {"disposition", "removed"}, {"reason", "Later"}}})}})
                  ["plan_version"],
              2);
    open_group("Talk");
    expect_page("document.querySelector('.target-trigger')?.textContent === 'Group discussionEntire group'");
    click(".target-trigger");
    // Script text that maps each option's first line, its name, to its second line, its place. The
    // tests compare this object instead of relying on the order of the options.
    const std::string contexts =
        "Object.fromEntries([...document.querySelectorAll('[role=option]')].map((o) => "
        "[o.children[0].textContent, o.children[1].textContent]))";
    const std::string key6 = tasks[6].substr(0, 8);
    const std::string key7 = tasks[7].substr(0, 8);
    // Waits for Task 7's place with both repositories, so the full comparison below is made on a
    // filled list.
    expect_page("(() => { const seen = " + contexts + "; return seen['Task 7'] === " + json(key7 + " · web, api").dump() +
                "; })()");
    // Compares the whole map, so an extra target fails as well as a missing one. Each task's place
    // starts with the first eight characters of its id.
    EXPECT_EQ(page(contexts), (json{{"Group discussion", "The whole group · no agent delivery"},
                                    {"Task 6", key6 + " · web · removed from group"},
                                    {"Task 7", key7 + " · web, api"}}));
    // With the trigger at the bottom of the detail, the picker's panel is still seen whole: in
    // the window, and its corners not hidden by the detail's edges.
    journey->at_window_sizes([&](const std::string& size) {
        run("document.querySelector('.target-trigger').scrollIntoView({ block: 'end' });");
        // The panel may still be open from the earlier click or the previous size, so the trigger
        // is clicked only when it is gone.
        if (page("!!document.querySelector('.target-popup')") != true) click(".target-trigger");
        // Being inside the window is not enough, as the detail could still cut the panel off.
        // `elementFromPoint` gives what is really on top, so two opposite corners are probed, each
        // 4 pixels in, and both must belong to the panel.
        expect_page("(() => { const popup = document.querySelector('.target-popup'); if (!popup) return false;"
                    "const box = popup.getBoundingClientRect();"
                    "if (box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth) return false;"
                    "return [[box.left + 4, box.top + 4], [box.right - 4, box.bottom - 4]].every(([x, y]) => "
                    "popup.contains(document.elementFromPoint(x, y))); })()");
        journey->screenshot("target-picker-" + size);
    });
    auto search = journey->driver().find_element("input[aria-label=\"Search comment targets\"]");
    ASSERT_TRUE(search);
    // The word appears only in Task 6's place, not in any name, so a match proves the search
    // covers places too.
    ASSERT_TRUE(journey->driver().send_keys(*search, "removed"));
    expect_page("Object.keys(" + contexts + ").join() === 'Task 6'");
    journey->expect_controls_named();
}

TEST_F(InterfaceGroups, DiscussionPickerPostingOutdatedDraftAndOlderComments) {
    open_group("Talk");
    // The newest page of the thirty comments.
    expect_page("document.querySelectorAll('.group-comment').length === 25");
    journey->expect_controls_named();

    // Older comments keep the first visible comment where it was.
    run("const frame = document.querySelector('.group-detail'); frame.scrollTop = 0;"
        "document.querySelector('.group-comments').scrollIntoView({ block: 'start' });");
    // `floor` is the top of the visible area: the detail's own edge, or the window's if the detail
    // starts above it. The first comment at or below it is returned with its id and position.
    const std::string first_in_view =
        "(() => { const floor = Math.max(0, document.querySelector('.group-detail').getBoundingClientRect().top);"
        "const first = [...document.querySelectorAll('.group-comment')].find((c) => c.getBoundingClientRect().top >= floor);"
        "return { id: first.dataset.commentId, top: first.getBoundingClientRect().top }; })()";
    // Measured in the script that presses the button, as the screen measures it: on a loaded
    // machine the page could still lay something out between a look and a later click.
    expect_page(button("Load older comments") + " && !" + button("Load older comments") + ".disabled");
    const json before = page("(() => { const seen = " + first_in_view + "; " + button("Load older comments") +
                             ".click(); return seen; })()");
    ASSERT_TRUE(before.is_object()) << before;
    // The five remaining comments have arrived.
    expect_page("document.querySelectorAll('.group-comment').length === 30");
    // Finds the same comment by its id, since the older ones have changed its place in the list.
    const json after = page("document.querySelector('[data-comment-id=\"" + before["id"].get<std::string>() +
                            "\"]').getBoundingClientRect().top");
    ASSERT_TRUE(after.is_number()) << after;
    // One pixel of tolerance allows for rounding in the scroll position.
    EXPECT_NEAR(after.get<double>(), before["top"].get<double>(), 1.0);

    // The picker: typing and ArrowDown then Enter choose a task and focus the text area.
    click(".target-trigger");
    // The focus must have reached the search field, because the next line types into whichever
    // element is active.
    expect_page("document.activeElement?.getAttribute('aria-label') === 'Search comment targets'");
    auto search = journey->driver().active_element();
    ASSERT_TRUE(search);
    ASSERT_TRUE(journey->driver().send_keys(*search, "Task 7"));
    // The search has narrowed the options; the arrow moves to the match and Enter picks it.
    keys_to_page(Actions().press(kArrowDown).press(keys::enter));
    expect_page("document.activeElement?.getAttribute('aria-label') === 'Group comment' && "
                "document.querySelector('.target-trigger').getAttribute('aria-label') === 'Comment target: Task 7'");

    // The wait above has confirmed that the focus is in the comment's text area, so this is the
    // element typed into.
    auto area = journey->driver().active_element();
    ASSERT_TRUE(area);
    ASSERT_TRUE(journey->driver().send_keys(*area, "Ready for review"));
    keys_to_page(Actions().press(keys::enter, {keys::control}));
    expect_page("document.querySelector('textarea[aria-label=\"Group comment\"]').value === '' && "
                "[...document.querySelectorAll('.comment-body')].some((b) => b.textContent === 'Ready for review')");
    const auto posted = release_commands();
    // The thirty seeded comments do not count; this is the one the window posted. Its `task_id`
    // shows that the picked target was sent, not just displayed.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].value("kind", ""), "comment");
    EXPECT_EQ(posted[0].value("task_id", ""), tasks[7]);
    EXPECT_EQ(posted[0].value("body", ""), "Ready for review");

    // The plan moves while a draft is open: outdated until "Use current group".
    type_into("textarea[aria-label=\"Group comment\"]", "A second thought");
    // Comments do not move the plan, so the group is still at version 1 here despite all those
    // posted.
    ASSERT_EQ(update_elsewhere(talk, 1, "Talk v2")["plan_version"], 2);
    // The draft was begun on revision 1, and the notice names that revision after the plan has
    // reached 2.
    expect_page("document.querySelector('.group-composer .notice')?.textContent.startsWith("
                "'Your draft targets group revision 1.')");
    click_button("Use current group");
    // Taking the current group clears the notice and makes the draft ready to post again.
    expect_page("!document.querySelector('.group-composer .notice') && " + button("Post comment") + " && !" +
                button("Post comment") + ".disabled");

}

}  // namespace
}  // namespace interface_groups_test
