// A group's workspace in the real window, connected as an owner to a fake workspace with a group
// of one planned task and a Claude Code session attached to the group: the Board, List and Flow
// switch with its pressed state, Flow's task context, the agent sessions, a message sent with
// Ctrl+Enter that the fake records under the binding's generation and the group's revision, its
// delivery states as the stream brings them, a binding moved on behind the window's back, and a
// refused message edited as a new one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_group_workspace_test {
namespace {

using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::InterfaceJourneyOptions;
using torvi::testing::Reply;
namespace keys = torvi::testing::keys;

// Drives one long journey through a single group, checking the page against both the requests the
// fake service logged and the events the test emits. `SetUp` fills the fake workspace before the
// window connects, and leaves the page on the group's detail. The three ids below tie everything
// together: the seeded session and binding, the bodies the window posts, and the delivery events
// all name them. `binding` builds the binding record for both generations, and `message_posts`
// reads back what was sent. The test's steps depend on order, because each starts from the page
// and workspace state the previous one left.
const std::string kSession = "5e55a0c1-7d2b-4c3e-9f10-2a3b4c5d6e7f";
const std::string kBinding = "b1d1a2b3-c4d5-4e6f-8a7b-9c0d1e2f3a4b";
const std::string kDelivery = "de11e7e2-0a1b-4c2d-8e3f-4a5b6c7d8e9f";

class InterfaceGroupWorkspace : public InterfaceFixture {
  protected:
    // The window has to be open before `journey` exists to seed, and the seeding comes before
    // `connect`. A fatal failure in either step ends the set-up here through
    // `ASSERT_NO_FATAL_FAILURE`.
    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = {{"workspace", {{"workspace_name", "Workspace team"}, {"role", "owner"},
                                            {"task_lifecycle_version", 1}, {"task_planning_version", 1},
                                            {"group_connection_version", 1}}}};
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        auto& workspace = journey->workspace();
        // The task comes first because the group's `task_ids` needs its id. Its title, description
        // and repository key are the words Flow's task context is searched for later.
        const std::string task =
            workspace.add_task({{"title", "Wire the API"}, {"status", "in_progress"}, {"version", 1},
                                {"description", "The retry handler."}, {"repository_keys", {"api"}},
                                {"assignee_user_id", workspace.user_id()}})["data"]["task_id"];
        // The reply's `release_id` is the group's id. It must be stored before `binding(1)` runs
        // below, since `binding` reads the member.
        group = workspace.release_command_elsewhere(
            {{"kind", "import_plan"}, {"source_namespace", "ops"}, {"source_key", "launch"},
             {"name", "Launch"}, {"purpose", "Ship it"}, {"task_ids", {task}}})["release_id"];
        // Registers the session that the binding then names. The page later shows this provider as
        // "Claude Code".
        workspace.emit("session.registered", {{"session_id", kSession}, {"provider", "claude_code"},
                                              {"device_id", workspace.device_id()},
                                              {"worktree_ids", json::array()}});
        workspace.attach_group_binding(binding(1));
        ASSERT_NO_FATAL_FAILURE(connect());
        // A check that also acts: while there is not exactly one row it clicks the destination, if
        // that is drawn yet, and answers false, so a later look can find the row.
        expect_page("(() => { if (document.querySelectorAll('button.group-row').length === 1) return true;"
                    "document.querySelector('.destination[aria-label=\"Features & releases\"]')?.click();"
                    "return false; })()");
        run("document.querySelector('button.group-row').click();");
        expect_page("document.querySelector('.group-title')?.textContent === 'Launch'");
    }

    // Reads `group`, so it is valid only once the plan is imported. The id stays the same whatever
    // the generation, so `binding(1)` and `binding(2)` describe one binding at two moments.
    json binding(int generation) const {
        return {{"id", kBinding},       {"group_id", group},    {"session_id", kSession},
                {"generation", generation}, {"plan_version", 1}, {"active", true},
                {"worktree_ids", {"w1"}}};
    }

    // The composer sits at the foot of the group's scrolling detail: brought into view first.
    void type_message(const std::string& text) {
        run("document.querySelector('textarea.session-composer-body').scrollIntoView({ block: 'center' });");
        journey->type_into("textarea.session-composer-body", text);
    }

    // The assertions return from this helper only. A missing element fails the test, but the test
    // body goes on to its next line unless the call is wrapped.
    void click_named(const std::string& selector, const std::string& name) {
        auto element = journey->named(selector, name);
        ASSERT_TRUE(element) << element.error();
        ASSERT_TRUE(journey->driver().click(*element)) << name;
    }

    // The view switch's buttons with their pressed state, as "Board:true,List:false,…".
    std::string switch_state() {
        // `join()` without an argument separates with commas, and the buttons come in document
        // order. A button lacking the attribute would read as "null" and fail the comparison. The
        // state is read once, without waiting.
        return page("[...document.querySelectorAll('[role=group][aria-label=\"Group view\"] button')]"
                    ".map((b) => b.textContent + ':' + b.getAttribute('aria-pressed')).join()");
    }

    // Returns the text of a script expression, not elements, so callers append to it, as in
    // `.length === 1`. Dumping the selector as JSON quotes and escapes it for the script. An
    // element under `display: none` has no `offsetParent` and is left out.
    static std::string shown(const std::string& css) {
        return "[...document.querySelectorAll(" + json(css).dump() + ")].filter((e) => e.offsetParent !== null)";
    }

    // Reads the whole request log on each call, so the count grows over the test: one after the
    // first send, two after the refused one. A body that is not JSON becomes a discarded value
    // instead of throwing, and still counts.
    std::vector<json> message_posts() {
        std::vector<json> bodies;
        for (const auto& request : journey->service().requests())
            if (request.method == "POST" && request.target.ends_with("/groups/feedback"))
                bodies.push_back(json::parse(request.body, nullptr, false));
        return bodies;
    }

    std::string group;
};

TEST_F(InterfaceGroupWorkspace, ViewsFlowAgentSessionsAndMessagesToOneSession) {
    // The switch: Board first, the board kept while List and Flow show.
    EXPECT_EQ(switch_state(), "Board:true,List:false,Flow:false");
    click_named("[role=group] button", "List");
    // Waits for the list to lose `hidden`, so the single reads that follow see the switched view.
    expect_page("document.querySelector('.workspace-list:not([hidden]) .group-tasks-heading')?.textContent === 'Tasks 1'");
    EXPECT_EQ(switch_state(), "Board:false,List:true,Flow:false");
    // The board's columns are still in the document under a hidden parent: the board was hidden,
    // not removed.
    EXPECT_EQ(page("!!document.querySelector('.workspace-board[hidden] .board-columns')"), true);
    click_named("[role=group] button", "Flow");
    EXPECT_EQ(switch_state(), "Board:false,List:false,Flow:true");

    // Flow: the linked task and its context.
    expect_page("document.querySelector('.group-flow-header')?.textContent === "
                "'Launch1 linked task · 1 group-context session'");
    EXPECT_EQ(page("document.querySelector('.flow-task').getAttribute('aria-pressed')"), "true");
    const std::string aside = "document.querySelector('aside[aria-label=\"Selected task context\"]')";
    // The `?.` lets the check answer false while the panel is not there yet. Once the title
    // matches, the panel's text is read once and searched four times.
    expect_page(aside + "?.querySelector('.flow-context-title')?.textContent === 'Wire the API'");
    const std::string context = page(aside + ".textContent");
    EXPECT_NE(context.find("TASK CONTEXT"), std::string::npos) << context;
    EXPECT_NE(context.find("The retry handler."), std::string::npos) << context;
    EXPECT_NE(context.find("api"), std::string::npos) << context;
    EXPECT_NE(context.find("No local task connection recorded."), std::string::npos) << context;

    // The agent sessions, and a message to the attached session.
    EXPECT_EQ(page("document.querySelector('.agent-sessions-count')?.textContent"), "1 attached");
    // The name is the summary's label and count run together without a space.
    click_named("summary", "Agent sessions1 attached");
    expect_page(shown(".group-session") + ".length === 1");
    EXPECT_EQ(page("document.querySelector('.group-session-label').textContent"),
              "Claude Code · " + kSession.substr(0, 8));
    click_named(".group-session button", "Message Claude Code");
    // Focus reaching the text area shows that the composer has opened for this session.
    expect_page("document.activeElement?.getAttribute('aria-label') === 'Message to session'");
    journey->expect_controls_named();
    type_message("Please check the retry path");
    // The keys go to whatever has the focus, which is the text area just typed into.
    auto sent = journey->driver().perform(Actions().press(keys::enter, {keys::control}));
    ASSERT_TRUE(sent) << sent.error();
    // The emptied text area is the sign that the send went through; only then is the request log
    // read.
    expect_page("document.querySelector('textarea.session-composer-body')?.value === ''");
    const auto posts = message_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].value("binding_id", ""), kBinding);
    // The default of 0 makes a missing field fail here, as no expected generation or revision is
    // 0.
    EXPECT_EQ(posts[0].value("binding_generation", 0), 1);
    EXPECT_EQ(posts[0].value("plan_version", 0), 1);
    EXPECT_EQ(posts[0].value("group_id", ""), group);
    EXPECT_EQ(posts[0].value("body", ""), "Please check the retry path");
    const json recorded = journey->workspace().group_feedback();
    ASSERT_EQ(recorded.size(), 1u);

    // The stream brings the message, then its delivery.
    const std::string feedback = recorded[0]["feedback_id"];
    // Uses the id the fake gave the message, so the event speaks of the message just posted. It
    // also introduces `kDelivery`, which the later change event names alone.
    journey->workspace().emit(
        "group.feedback.created",
        {{"feedback_id", feedback}, {"group_id", group}, {"author_user_id", journey->workspace().user_id()},
         {"body", "Please check the retry path"}, {"binding_id", kBinding},
         {"anchor", {{"kind", "group"}, {"plan_version", 1}}},
         {"delivery", {{"delivery_id", kDelivery}, {"feedback_id", feedback}, {"binding_id", kBinding},
                       {"binding_generation", 1}, {"session_id", kSession}, {"state", "pending"}}}});
    const std::string state = "document.querySelector('.session-message[data-feedback-id] .session-message-state')";
    expect_page(state + "?.textContent === 'Recorded'");
    const std::string line = page("document.querySelector('.session-message[data-feedback-id]').textContent");
    // `textContent` joins the parts without spaces, hence "YouRecordedPlease". A search is used
    // instead of equality because more text may follow the last separator.
    EXPECT_NE(line.find("YouRecordedPlease check the retry pathTo Claude Code · " + kSession.substr(0, 8) +
                        " · Group revision 1 · "), std::string::npos) << line;
    journey->workspace().emit("group.delivery.changed", {{"delivery_id", kDelivery}, {"state", "provided"}});
    expect_page(state + "?.textContent === 'Context provided'");

    // The binding moves on: the draft stays, sending stops until the session is chosen again.
    type_message("Second thought");
    // Proves sending was possible before the binding moves, so the disabled button below is due to
    // the change.
    expect_page("!document.querySelector('.session-composer .button.primary').disabled");
    // Moves the fake's own record first, then tells the page, so both stand at generation 2 when
    // the next message is posted.
    journey->workspace().bump_group_binding(kBinding);
    // The event names the binding as `binding_id` where the record has `id`, carries no
    // `plan_version`, and adds a list of deliveries, empty here.
    json moved = binding(2);
    moved.erase("id");
    moved.erase("plan_version");
    moved["binding_id"] = kBinding;
    moved["deliveries"] = json::array();
    journey->workspace().emit("group.binding.changed", moved);
    expect_page("document.querySelector('.session-composer [role=status]')?.textContent === "
                "'This session context changed. Select its Message action again to confirm the recipient. "
                "Your draft is retained.'");
    EXPECT_EQ(page("document.querySelector('.session-composer .button.primary').disabled"), true);
    EXPECT_EQ(page("document.querySelector('textarea.session-composer-body').value"), "Second thought");

    // A refused message needs attention and comes back as a new draft.
    click_named(".group-session button", "Message Claude Code");
    // Choosing the session again clears the notice and allows sending, with the draft untouched.
    expect_page("!document.querySelector('.session-composer [role=status]') && "
                "!document.querySelector('.session-composer .button.primary').disabled");
    // Set before the click, so that the next post meets the refusal.
    journey->workspace().fault("POST", "groups/feedback", Reply::json(422, R"({"code":"invalid_command"})"), 1);
    click_named(".session-composer button", "Send to session");
    expect_page("document.querySelector('.session-message.saved .session-message-state')?.textContent === "
                "'Message needs attention'");
    // The refused request is in the log too, after the accepted one. Its generation of 2 shows
    // that choosing the session again took up the moved binding.
    ASSERT_EQ(message_posts().size(), 2u);
    EXPECT_EQ(message_posts()[1].value("binding_generation", 0), 2);
    EXPECT_EQ(page("document.querySelector('textarea.session-composer-body').disabled"), true);
    click_named(".session-message.saved button", "Edit as new message");
    // The refused text returns to the text area, focused and ready to send.
    expect_page("document.querySelector('textarea.session-composer-body')?.value === 'Second thought' && "
                "document.activeElement === document.querySelector('textarea.session-composer-body') && "
                "!document.querySelector('.session-composer .button.primary').disabled");
    journey->expect_controls_named();
}

}  // namespace
}  // namespace interface_group_workspace_test
