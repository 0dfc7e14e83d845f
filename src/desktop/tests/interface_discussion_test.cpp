// The task discussion in the real window against the fake workspace: the cards in the view's
// order with their delivery state, a comment posted with Ctrl+Enter arriving trimmed and with
// line feeds only, the 16 KiB limit, the code anchor opening the Review tab; comments queued
// while the service is away or refusing, and a reader scrolled up kept in place while new
// comments arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_discussion_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::FakeWorkspace;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

// The ids tie the seed together and are reused by the tests: kTask is also part of the path on
// which the second test makes posting fail, so the rows and the fault have to name the same task.
const std::string kTask = "5d4c3b2a-1908-4f7e-8d6c-5b4a39281706";
const std::string kOther = "7b2e4c1d-0000-4000-8000-000000000001";
const std::string kBinding = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::string kSession = "0f1e2d3c-4b5a-4968-8776-655443322110";

// The sequence number doubles as the minute of created_at, so 2 gives "2026-01-05T10:02:00Z" and
// time and sequence agree on the order. It must stay a single digit: 10 would give "10:010:00Z",
// which is no valid time.
json feedback_row(const std::string& id, int sequence, const std::string& author, const std::string& body,
                  json anchor) {
    return {{"id", id},
            {"workspace_id", std::string(FakeWorkspace::kWorkspaceId)},
            {"task_id", kTask},
            {"version", 1},
            {"body", body},
            {"author_user_id", author},
            {"created_at", "2026-01-05T10:0" + std::to_string(sequence) + ":00Z"},
            {"created_sequence", sequence},
            {"anchor", std::move(anchor)},
            {"review_status", "open"}};
}

// The rows point at one another by id and version: the delivery names the third comment at version
// 1 and the binding at generation 1, and the binding names the task and the session. Change an id,
// version or generation in one row and the rows that refer to it have to follow. The explicit
// json::array calls keep one-row tables arrays instead of leaving that to the deduction from
// nested braces.
json seed() {
    const std::string ws(FakeWorkspace::kWorkspaceId);
    const std::string me(FakeWorkspace::kUserId);
    const json task_anchor = {{"kind", "task"}, {"task_id", kTask}, {"task_version", 1}};
    // No checkpoint is seeded for the checkpoint_id here. The first test relies on that when it
    // follows this anchor and expects the message that the original code is unavailable.
    const json code_anchor = {{"kind", "code"}, {"task_id", kTask}, {"task_version", 1},
                              {"checkpoint_id", "c0ffee00-0000-4000-8000-000000000001"},
                              {"repository_id", "r0000000-0000-4000-8000-000000000001"},
                              {"comparison", "base"}, {"base_revision", std::string(40, 'a')},
                              {"head_revision", std::string(40, 'b')}, {"file_index", 0},
                              {"old_path", "src/app.ts"}, {"new_path", "src/app.ts"}, {"side", "new"},
                              {"line_start", 3}, {"line_end", 5}};
    // The seed's rows come before the events of the journey (cursor 10 on).
    return {{"workspace", {{"workspace_name", "Discussion team"}, {"role", "member"}, {"cursor", 10}}},
            {"tasks", json::array({{{"id", kTask}, {"workspace_id", ws}, {"version", 1},
                                    {"title", "Write the launch notes"}, {"status", "todo"},
                                    {"assignee_user_id", me}}})},
            {"sessions", json::array({{{"id", kSession}, {"workspace_id", ws}, {"provider", "claude_code"}}})},
            {"bindings", json::array({{{"id", kBinding}, {"workspace_id", ws}, {"task_id", kTask},
                                       {"generation", 1}, {"session_id", kSession}, {"active", true}}})},
            {"feedback", json::array({
                feedback_row("f0000000-0000-4000-8000-000000000001", 1, kOther, "Can we ship on Friday?", task_anchor),
                feedback_row("f0000000-0000-4000-8000-000000000002", 2, me, "This loop runs twice.", code_anchor),
                feedback_row("f0000000-0000-4000-8000-000000000003", 3, me, "Please add the dates.", task_anchor)})},
            {"deliveries", json::array({{{"id", "d0000000-0000-4000-8000-000000000003"},
                                         {"delivery_id", "d0000000-0000-4000-8000-000000000003"},
                                         {"workspace_id", ws},
                                         {"feedback_id", "f0000000-0000-4000-8000-000000000003"},
                                         {"feedback_version", 1}, {"binding_id", kBinding},
                                         {"binding_generation", 1}, {"session_id", kSession},
                                         {"state", "acknowledged"}}})}};
}

// These strings are JavaScript expressions that the tests join into longer ones. The spread makes
// a real array of the node list, so .map, .some and an index can follow directly, and the page is
// queried afresh at each use.
const std::string kCards = "[...document.querySelectorAll('#panel-discussion .feedback-card')]";
const std::string kArea = "document.querySelector('#panel-discussion textarea')";
const std::string kSend = "document.querySelector('#panel-discussion button[type=submit]')";
// True when at most 32 pixels of the list lie below the visible part. With a scrollHeight of 1000
// and a clientHeight of 400, a scrollTop of 570 leaves 30 and counts as the end; 560 leaves 40 and
// does not.
const std::string kAtEnd =
    "(() => { const l = document.querySelector('#panel-discussion .feedback-list');"
    " return l.scrollHeight - l.scrollTop - l.clientHeight <= 32; })()";

class InterfaceDiscussion : public InterfaceFixture {
  protected:
    void SetUp() override {
        InterfaceFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // window would still be opened for a skipped test.
        if (IsSkipped()) return;
        InterfaceJourneyOptions options;
        options.workspace = seed();
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    // Open comments on the task, "Earlier note 0" onwards, added at the service.
    void add_earlier_notes(int count) {
        // The tests call this before connect_and_open, so the notes add to the three seeded
        // comments by the time the cards are counted: 9 notes make 12 cards, 30 make 33.
        for (int i = 0; i < count; ++i)
            journey->workspace().add_feedback({{"task_id", kTask}, {"version", 1}, {"body", "Earlier note " + std::to_string(i)},
                                               {"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 1}}},
                                               {"review_status", "open"}});
    }

    // Each click waits for its target, because the task row, the tab and the text field appear
    // only as the page catches up. The wait for exactly one row matches the single seeded task.
    void connect_and_open() {
        ASSERT_NO_FATAL_FAILURE(connect());
        expect_page("document.querySelectorAll('button.task-row').length === 1");
        run("document.querySelector('button.task-row').click();");
        expect_page("!!document.querySelector('#tab-discussion')");
        click("#tab-discussion");
        // The field must be enabled as well as present, since callers may type as soon as this
        // returns.
        expect_page("document.querySelector('#tab-discussion').getAttribute('aria-selected') === 'true' && " +
                    kArea + " && !" + kArea + ".disabled");
    }

    // Uses real input, so the page's own key handling is exercised. An Enter inside the text is
    // pressed without Control and breaks the line; only the final chord posts. It returns without
    // waiting for the result, so callers wait for the card they expect.
    void type_and_post(const std::string& text) {
        auto area = journey->driver().find_element("#panel-discussion textarea");
        ASSERT_TRUE(area);
        ASSERT_TRUE(journey->driver().click(*area));
        ASSERT_TRUE(journey->driver().send_keys(*area, text));
        auto performed = journey->driver().perform(Actions().press(keys::enter, {keys::control}));
        ASSERT_TRUE(performed) << performed.error();
    }
};

TEST_F(InterfaceDiscussion, CardsInOrderAPostedCommentAndTheLimits) {
    connect_and_open();
    expect_page(kCards + ".length === 3");
    EXPECT_EQ(page(kCards + ".map((c) => c.querySelector('.card-body').textContent)"),
              json::array({"Can we ship on Friday?", "This loop runs twice.", "Please add the dates."}));
    // A foreign author is shown by the first eight characters of the id, so kOther becomes
    // "Account 7b2e4c1d", while the user's own id becomes "You".
    EXPECT_EQ(page(kCards + ".map((c) => c.querySelector('.card-author').textContent)"),
              json::array({"Account 7b2e4c1d", "You", "You"}));
    // Index 2 is the third comment, the one the seeded delivery refers to; its state
    // "acknowledged" appears as this text.
    EXPECT_EQ(page(kCards + "[2].querySelector('summary').textContent"), "Model acknowledged");
    journey->expect_controls_named();

    // "Posting…" shows while the command runs, however briefly.
    run("window.__posting = false; new MutationObserver(() => { if (" + kSend +
        "?.textContent === 'Posting…') window.__posting = true; })"
        ".observe(document.querySelector('#panel-discussion'), { subtree: true, childList: true, characterData: true });");
    // The observer has to be in place before the post: it latches the flag on a label that a later
    // poll could miss. The text carries three spaces at each end and an Enter in the middle, to be
    // trimmed and turned into one line feed.
    type_and_post("   Ship the notes" + std::string(keys::enter) + "then the dates   ");
    // The doubled backslash leaves \n for JavaScript to read as a line feed; a single one would
    // put a raw line break inside the quoted string, which is a syntax error.
    expect_page(kCards + ".length === 4 && " + kCards +
                "[3].querySelector('.card-body').textContent === 'Ship the notes\\nthen the dates'");
    EXPECT_EQ(page("window.__posting"), true);
    expect_page("document.activeElement === " + kArea + " && " + kArea + ".value === ''");
    // The card shows what the page displays; this looks at what was posted. The size is asserted
    // because the next lines index the first entry.
    const auto bodies = posted_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "Ship the notes\nthen the dates");
    EXPECT_EQ(bodies[0].find('\r'), std::string::npos);

    // The field takes 16,384 characters and no more; 6,000 "€" are over 16 KiB.
    run("const area = " + kArea + "; area.value = 'a'.repeat(16384);"
        "area.dispatchEvent(new Event('input', { bubbles: true }));");
    // A value set by script is not held to a field's length limit, so a real key press is needed
    // to show that character 16,385 is refused.
    auto area = journey->driver().find_element("#panel-discussion textarea");
    ASSERT_TRUE(area);
    ASSERT_TRUE(journey->driver().send_keys(*area, "b"));
    EXPECT_EQ(page(kArea + ".value.length"), 16384);
    // 16,384 ASCII letters are exactly 16 KiB in UTF-8, so the largest allowed comment can still
    // be sent.
    EXPECT_EQ(page(kSend + ".disabled"), false);
    // The byte limit is separate from the character limit: "€" takes three bytes in UTF-8, so
    // 6,000 of them fit the field but make 18,000 bytes against 16,384. The input event is
    // dispatched by hand because assigning value fires none.
    run("const area = " + kArea + "; area.value = '€'.repeat(6000);"
        "area.dispatchEvent(new Event('input', { bubbles: true }));");
    expect_page("document.querySelector('#panel-discussion [role=alert]')?.textContent === "
                "'Feedback must be no more than 16 KiB.' && " + kSend + ".disabled");
    run("const area = " + kArea + "; area.value = '';"
        "area.dispatchEvent(new Event('input', { bubbles: true }));");

    // The code anchor's button opens its original code on the Review tab; the service has no
    // such checkpoint, so the panel says its code is unavailable and may take focus to say so.
    run(kCards + "[1].querySelector('.code-anchor').click();");
    // Only the start of the message is compared, so more text may follow it. Focus must rest on
    // the tab or on the message's panel; if it fell back to the document body when the clicked
    // button went out of view, the wait would not pass.
    expect_page("document.querySelector('#tab-review').getAttribute('aria-selected') === 'true' && "
                "document.querySelector('#panel-review .original-checkpoint [role=alert]')?.textContent.startsWith("
                "'Original code is unavailable. The stored target is retained.') && "
                "(document.activeElement?.id === 'tab-review' || "
                "document.activeElement === document.querySelector('#panel-review .original-checkpoint'))");
    journey->expect_controls_named();
}

TEST_F(InterfaceDiscussion, QueuedCommentsAndAReaderKeptInPlace) {
    // Enough comments for the list to scroll.
    add_earlier_notes(9);
    connect_and_open();
    expect_page(kCards + ".length === 12");

    // The stream is closed and the service refuses: the comment waits on this computer, then is
    // saved when the service returns.
    auto& workspace = journey->workspace();
    // Both refusals are set before the stream is closed. The other way round, the page could
    // reconnect in between and never be seen offline.
    workspace.refuse_stream(503);
    workspace.fault("POST", "tasks/" + kTask + "/feedback", torvi::testing::Reply::json(503, "{}"));
    workspace.stream_close();
    // Typing starts only once the page has noticed the loss, so the comment is written in the
    // offline state.
    expect_page("document.querySelector('.app-status')?.textContent !== 'Live sync'");
    type_and_post("Written while away");
    expect_page("[...document.querySelectorAll('#panel-discussion .queued-card')].some((c) => "
                "c.textContent.includes('Pending sync') && c.textContent.includes('Written while away'))");
    // Posting is restored first, then the stream; 0 in place of a status ends the refusal. Nothing
    // is clicked afterwards, so the page has to resend by itself, which is why the next wait
    // allows 60 seconds.
    workspace.clear_faults();
    workspace.refuse_stream(0);
    auto saved = journey->wait_until("!document.querySelector('#panel-discussion .queued-card') && " + kCards +
                                     ".some((c) => c.querySelector('.card-body').textContent === 'Written while away')",
                                     60s);
    EXPECT_TRUE(saved) << saved.error();
    // The stream must be live again before the next step, so that the refused post there is the
    // only thing going wrong.
    expect_page("document.querySelector('.app-status')?.textContent === 'Live sync'");

    // A refusal leaves it failed until Retry sync sends it again.
    journey->workspace().fault("POST", "tasks/" + kTask + "/feedback",
                               torvi::testing::Reply::json(422, R"({"code":"invalid_command"})"), 1);
    // The 422 gives "Sync failed" and waits for the reader, unlike the 503 above, which left the
    // comment pending and was retried unprompted. The fault is set for one use, so the retry below
    // succeeds without clearing it.
    type_and_post("Refused once");
    expect_page("[...document.querySelectorAll('#panel-discussion .queued-card')].some((c) => "
                "c.textContent.includes('Sync failed'))");
    // The failed card grew below a reader at the end, who stays at the end.
    expect_page(kAtEnd);
    // The button is found by its text, so other buttons on the card do not matter.
    run("[...document.querySelectorAll('#panel-discussion .queued-card button')].find((b) => "
        "b.textContent === 'Retry sync').click();");
    expect_page("!document.querySelector('#panel-discussion .queued-card') && " + kCards +
                ".some((c) => c.querySelector('.card-body').textContent === 'Refused once')");
    // Checked again because the queued card has now given way to a saved one, which changes the
    // height of the list.
    expect_page(kAtEnd);
    EXPECT_EQ(page("document.querySelector('#panel-discussion .new-comments') === null"), true)
        << "the reader's own comment is not new to them";
    journey->expect_controls_named();

    // A reader scrolled to the top keeps the same card in place while two comments arrive.
    run("document.querySelector('#panel-discussion .feedback-list').scrollTop = 0;");
    expect_page("document.querySelector('#panel-discussion .feedback-list').scrollTop === 0");
    // The position is measured against the window, not the list, so it stays the same only if the
    // card does not move on screen. It is taken after the scroll has settled and before anything
    // arrives.
    run("window.__before = " + kCards + "[0].getBoundingClientRect().top;");
    // The count is read from the page because the earlier steps added to it: 12 cards and two
    // posted comments make 14, so the condition below reads "length === 14 + 2".
    const std::string count = page(kCards + ".length").dump();
    for (const char* body : {"Pushed one", "Pushed two"})
        journey->workspace().add_feedback({{"task_id", kTask}, {"version", 1}, {"body", body},
                                           {"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 1}}},
                                           {"review_status", "open"}});
    expect_page(kCards + ".length === " + count + " + 2");
    expect_page("document.querySelector('#panel-discussion .new-comments')?.textContent === '2 new comments'");
    // One pixel of tolerance allows for fractional layout positions. The check follows the wait
    // for both cards, so it measures the finished list.
    EXPECT_EQ(page("Math.abs(" + kCards + "[0].getBoundingClientRect().top - window.__before) <= 1"), true);
    click("#panel-discussion .new-comments");
    // The button leads to the first unread comment, not the latest, so the reader goes on from
    // where the new ones begin.
    expect_page("document.activeElement?.querySelector?.('.card-body')?.textContent === 'Pushed one'");
    expect_page("!document.querySelector('#panel-discussion .new-comments')");
    journey->expect_controls_named();
}

TEST_F(InterfaceDiscussion, ThePostButtonIsWholeInViewWithALongThread) {
    add_earlier_notes(30);
    connect_and_open();
    expect_page(kCards + ".length === 33");
    // Gives the form something to post, since a disabled button could not take the focus that the
    // check below gives it.
    run("const area = " + kArea + "; area.value = 'Ready to post'; area.dispatchEvent(new Event('input', { bubbles: true }));");
    journey->at_window_sizes([&](const std::string& size) {
        // The button with its focus ring lies inside the content region, above the status bar,
        // and a hit test at its corners finds it: nothing covers it and nothing needs a scroll.
        run(kSend + ".focus();");
        // The ring adds 5 pixels on each side: a button from 700 to 732 needs the content to start
        // at 695 or above and to reach 737 before the status bar. The hit test looks 2 pixels
        // inside two opposite corners; contains accepts a child of the button, and a point outside
        // the window yields null and fails.
        const std::string whole =
            "(() => { const b = " + kSend + ".getBoundingClientRect();"
            " const content = document.querySelector('.content').getBoundingClientRect();"
            " const bar = document.querySelector('.status-bar').getBoundingClientRect();"
            " const ring = 5;"
            " const inside = b.top - ring >= content.top && b.bottom + ring <= Math.min(content.bottom, bar.top) &&"
            "   b.left - ring >= content.left && b.right + ring <= content.right;"
            " const hit = [[b.left + 2, b.top + 2], [b.right - 2, b.bottom - 2]].every(([x, y]) =>"
            "   " + kSend + ".contains(document.elementFromPoint(x, y)));"
            " return inside && hit; })()";
        // Waited for instead of read once, as the layout may still be settling after the change of
        // size.
        expect_page(whole);
        EXPECT_EQ(journey->frame_scroll_faults(), "");
        journey->screenshot("discussion-composer-" + size);
    });
}

}  // namespace
}  // namespace interface_discussion_test
