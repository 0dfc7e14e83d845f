// Review requests, account decisions and thread resolutions in the real window against the fake
// workspace: published checkpoints of two repositories the task declares. The assignee asks for
// review and cannot decide; a request whose reply is dropped waits in the saved actions until it
// is retried unchanged. An owner who is not the assignee approves with a blank note, meets a
// newer decision of their own account, and resolves and reopens a feedback thread, whose dialog
// closes when the tab moves under it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/review_seed.h"
#include "torvi/testing/webdriver.h"

namespace interface_review_requests_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::FakeWorkspace;
using torvi::testing::InterfaceJourneyOptions;
using torvi::testing::Reply;
using torvi::testing::ReviewSeed;
using torvi::testing::Actions;
namespace keys = torvi::testing::keys;

// The only task in these seeds. open_tab() relies on that and opens whichever row it finds.
const std::string kTask = "3c2b1a09-8f7e-4d6c-9b5a-4c3b2a190901";
// Publisher of the checkpoints, author of the feedback and sender of the seeded request. The
// second test also makes this account the assignee, so that the signed-in owner is independent.
const std::string kOther = "7b2e4c1d-0000-4000-8000-000000000011";
const std::string kApi = "a0000000-0000-4000-8000-000000000011";
const std::string kWeb = "a0000000-0000-4000-8000-000000000012";
const std::string kApi1 = "c0000000-0000-4000-8000-000000000011";
const std::string kWeb1 = "c0000000-0000-4000-8000-000000000012";
const std::string kRequest = "e0000000-0000-4000-8000-000000000011";
const std::string kFeedback = "f0000000-0000-4000-8000-000000000011";
const std::string kApiKey = "github.com/acme/api";
const std::string kWebKey = "github.com/acme/web";

// Builds a checkpoint summary without a git repository: the base is forty times 'a' and the head
// forty times the given letter. The sequence becomes the last digit of the minute and must stay a
// single digit, so 2 gives 10:02:00Z.
json summary(const std::string& id, const std::string& repository, const std::string& key, const std::string& name,
             int sequence, char head) {
    return {{"id", id},
            {"workspace_id", std::string(FakeWorkspace::kWorkspaceId)},
            {"task_id", kTask},
            {"repository_id", repository},
            {"repository_key", key},
            {"repository_name", name},
            {"base_revision", std::string(40, 'a')},
            {"head_revision", std::string(40, head)},
            {"previous_id", nullptr},
            {"content_hash", std::string(64, '0')},
            {"created_sequence", sequence},
            {"created_at", "2026-01-05T10:0" + std::to_string(sequence) + ":00Z"},
            {"publisher_user_id", kOther},
            {"publisher_device_id", "7b2e4c1d-0000-4000-8000-000000000012"},
            {"file_count", 1},
            {"additions", 1},
            {"deletions", 0}};
}

// The task with both keys declared, assigned to `assignee`; the seed's own member is `role`.
// With `requested`, one review request of the api checkpoint stands on it already.
json seed(const std::string& role, const std::string& assignee, bool requested) {
    const std::string ws(FakeWorkspace::kWorkspaceId);
    // Used three times: as the start of the listed task, as the task snapshot inside the request
    // and as the task of the review data. One source keeps title, version, assignee and keys equal
    // in all of them.
    const json review_task = {{"id", kTask},           {"workspace_id", ws},
                              {"version", 1},          {"title", "Ship the parser"},
                              {"assignee_user_id", assignee}, {"repository_keys", {kApiKey, kWebKey}}};
    // A copy that gains the fields only the task list needs, leaving review_task as it was for its
    // other uses.
    json task = review_task;
    task["status"] = "in_progress";
    task["description"] = "";
    task["acceptance_criteria"] = "";
    task["blocked_reason"] = nullptr;
    // Stays an empty array, not null, when no request is wanted. The first test starts that way
    // and creates its own.
    json requests = json::array();
    if (requested) {
        // Repeats the ids, revisions and hashes that summary() gives the two checkpoints: head 'b'
        // for api and 'c' for web. Change one side and the other has to follow, or the request no
        // longer describes the published heads.
        const json request = {{"id", kRequest},
                              {"workspace_id", ws},
                              {"task_id", kTask},
                              {"task_version", 1},
                              {"task_snapshot", review_task},
                              {"declared_repository_keys", {kApiKey, kWebKey}},
                              {"repository_scope",
                               {{{"disposition", "checkpoint"},
                                 {"repository_id", kApi},
                                 {"repository_key", kApiKey},
                                 {"checkpoint_id", kApi1},
                                 {"base_revision", std::string(40, 'a')},
                                 {"head_revision", std::string(40, 'b')},
                                 {"content_hash", std::string(64, '0')}},
                                {{"disposition", "checkpoint"},
                                 {"repository_id", kWeb},
                                 {"repository_key", kWebKey},
                                 {"checkpoint_id", kWeb1},
                                 {"base_revision", std::string(40, 'a')},
                                 {"head_revision", std::string(40, 'c')},
                                 {"content_hash", std::string(64, '0')}}}},
                              {"unresolved_repository_keys", json::array()},
                              {"expected_heads",
                               {{{"repository_id", kApi}, {"checkpoint_id", kApi1}},
                                {{"repository_id", kWeb}, {"checkpoint_id", kWeb1}}}},
                              {"coverage_hash", ReviewSeed::kCoverage},
                              {"actor_user_id", kOther},
                              {"actor_device_id", "7b2e4c1d-0000-4000-8000-000000000012"},
                              {"actor_role", "member"},
                              {"credential_class", "user_device"},
                              {"created_sequence", 5},
                              {"created_at", "2026-01-05T10:05:00Z"}};
        // No decision stands on the request yet. The second test depends on this when it expects
        // its first decision to name no previous one.
        requests.push_back({{"request", request}, {"effective_decisions", json::array()}});
    }
    // The feedback is anchored to the task as a whole, not to a line of code, so it needs no
    // checkpoint. The role comes from the caller and, with the assignee, settles who may decide.
    return {{"workspace", {{"workspace_name", "Review team"}, {"role", role}, {"cursor", 10},
                           {"review_decision_version", 1}}},
            {"tasks", {task}},
            {"feedback", {{{"id", kFeedback}, {"workspace_id", ws}, {"task_id", kTask}, {"version", 1},
                           {"body", "Rename the parser entry"}, {"author_user_id", kOther},
                           {"created_at", "2026-01-05T11:00:00Z"}, {"created_sequence", 1},
                           {"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 1}}},
                           {"review_status", "open"}}}},
            {"reviews",
             {{"repositories",
               {{{"id", kApi}, {"workspace_id", ws}, {"key", kApiKey}, {"name", "api"}},
                {{"id", kWeb}, {"workspace_id", ws}, {"key", kWebKey}, {"name", "web"}}}},
              {"checkpoints",
               {{{"checkpoint", summary(kApi1, kApi, kApiKey, "api", 1, 'b')}, {"snapshot", ReviewSeed::checkpoint_snapshot(false)}},
                {{"checkpoint", summary(kWeb1, kWeb, kWebKey, "web", 2, 'c')}, {"snapshot", ReviewSeed::checkpoint_snapshot(false)}}}},
              {"tasks", {review_task}},
              {"requests", requests}}}};
}

const std::string kPanel = "document.querySelector('#panel-review')";
// The open review dialog, not one still playing its closing.
const std::string kOpen = "dialog.review-dialog[open]:not([data-closing])";
// kOpen is a bare selector, so press() can take it as a scope; this wraps it into a JavaScript
// expression. The selector must stay free of single quotes, which enclose it here.
const std::string kDialog = "document.querySelector('" + kOpen + "')";

// Opens no window in a SetUp() of its own, because each test needs another role, assignee and
// request. A test calls open_journey(), connects, and then calls open_tab().
class InterfaceReviewRequests : public InterfaceFixture {
  protected:
    void open_journey(json workspace) {
        InterfaceJourneyOptions options;
        options.workspace = std::move(workspace);
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    // Clicks the first shown button under `scope` whose text is `name`, once there is one.
    void press(const std::string& scope, const std::string& name) {
        // The text must match exactly after trimming. Disabled buttons are passed over, and so are
        // hidden ones, which have no client rectangles. " button" is added to the end of the
        // scope, so a scope with a comma would be narrowed in its last part only.
        const std::string find = "[...document.querySelectorAll(" + json(scope + " button").dump() +
                                 ")].find((b) => b.textContent.trim() === " + json(name).dump() +
                                 " && !b.disabled && b.getClientRects().length > 0)";
        // The button is looked up once for the check and again for the click, so a redraw between
        // the two does no harm.
        expect_page("!!" + find);
        run(find + "?.click();");
    }

    // Starts from the task list with exactly one row, opens it and returns only after the wanted
    // tab reports itself as selected. The name is the part of the element id after "tab-", such as
    // "review".
    void open_tab(const std::string& tab) {
        expect_page("document.querySelectorAll('button.task-row').length === 1");
        run("document.querySelector('button.task-row')?.click();");
        expect_page("!!document.querySelector('#tab-" + tab + "')");
        run("document.querySelector('#tab-" + tab + "').click();");
        expect_page("document.querySelector('#tab-" + tab + "').getAttribute('aria-selected') === 'true'");
    }

    // The bodies of the review commands the fake received, in order.
    json commands() {
        // Reads the record of all requests the service received, so a command whose reply was
        // dropped or replaced can be looked up as well. Review requests, decisions and thread
        // resolutions all arrive at this one address.
        json bodies = json::array();
        for (const auto& request : journey->service().requests())
            if (request.method == "POST" && request.target.ends_with("/reviews/commands"))
                bodies.push_back(json::parse(request.body, nullptr, false));
        return bodies;
    }
};

// Sends two requests. The first is answered and its content checked; the second loses its reply
// and is followed through the saved actions by its idempotency key.
TEST_F(InterfaceReviewRequests, TheAssigneeRequestsReviewAndRetriesADroppedRequestUnchanged) {
    // The signed-in user is the assignee here, and no request exists yet. That is why this account
    // may ask for a review but is not offered a decision.
    open_journey(seed("member", std::string(FakeWorkspace::kUserId), false));
    ASSERT_TRUE(journey->connect_as());
    open_tab("review");

    press("#panel-review", "Ask for code review");
    expect_page(kDialog + "?.querySelector('.dialog-title')?.textContent === 'Request review' && " + kDialog +
                ".querySelector('select[aria-label=\"Disposition for " + kApiKey + "\"]')");
    // Focus on the dialog's first enabled control: the declared repositories' boxes are fixed.
    expect_page("document.activeElement === " + kDialog + ".querySelector('select[aria-label=\"Disposition for " +
                kApiKey + "\"]')");
    // The first two boxes stand for the two declared repositories. Each must be checked and
    // disabled, so a declared repository cannot be left out of the request.
    EXPECT_EQ(page("[..." + kDialog + ".querySelectorAll('fieldset input[type=checkbox]')].slice(0, 2)"
                   ".map((b) => [b.checked, b.disabled])"),
              json::parse("[[true,true],[true,true]]"));
    // Sending is blocked until the scope statement further down in the dialog is ticked.
    EXPECT_EQ(page("[..." + kDialog + ".querySelectorAll('button')].find((b) => b.textContent === 'Request review').disabled"), true);
    journey->expect_controls_named();
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("request-review-" + size); });

    // The box is found through the text of its label. Ticking it is what enables the send button
    // that the next step presses.
    run("[..." + kDialog + ".querySelectorAll('label')].find((l) => l.textContent.includes("
        "'This is the repository scope I am submitting for review.'))?.querySelector('input').click();");
    // The scope is the open dialog, and press() passes over disabled buttons, so this cannot fire
    // before the tick has taken effect.
    press(kOpen, "Request review");
    expect_page(kPanel + ".textContent.includes('Review request recorded.')");
    const json sent = commands();
    // Fatal on purpose: the lines below index the first element, which must exist.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["kind"], "request_review");
    // Whole arrays are compared, so order and fields both count: api before web, and for each
    // entry only the disposition and the two ids. Revisions and hashes are not sent.
    EXPECT_EQ(sent[0]["repository_scope"],
              json::parse(R"([{"disposition":"checkpoint","repository_id":")" + kApi + R"(","checkpoint_id":")" + kApi1 +
                          R"("},{"disposition":"checkpoint","repository_id":")" + kWeb + R"(","checkpoint_id":")" + kWeb1 + R"("}])"));
    // The same two pairs without the disposition. They tell the service which heads the sender was
    // looking at.
    EXPECT_EQ(sent[0]["expected_heads"],
              json::parse(R"([{"repository_id":")" + kApi + R"(","checkpoint_id":")" + kApi1 +
                          R"("},{"repository_id":")" + kWeb + R"(","checkpoint_id":")" + kWeb1 + R"("}])"));
    // The request list has no id to search for, so it is found through the caption of its label.
    // The expression gives undefined as long as the list is not there.
    const std::string select = "[..." + kPanel + ".querySelectorAll('label.field')].find((l) => "
                               "l.querySelector('span')?.textContent === 'Review request')?.querySelector('select')";
    expect_page(select + "?.selectedOptions[0]?.textContent.startsWith('Task v1 · Request ')");
    expect_page(kPanel + ".textContent.includes('You are currently assigned this task. An independent account must review it.')");
    // The sentence above has already appeared, so the panel is drawn and the missing approval
    // button is a real absence.
    EXPECT_EQ(page("[..." + kPanel + ".querySelectorAll('button')].some((b) => b.textContent === 'Approve this request')"), false);

    // The next request is applied but its reply never arrives.
    journey->workspace().fault_after("POST", "reviews/commands", [](Reply reply) {
        // The command has already been applied when this runs; only the answer is lost. The window
        // cannot tell this from a request that never arrived. The last argument, 1, limits the
        // loss to one reply, so the retry gets its answer.
        reply.drop = true;
        return reply;
    }, 1);
    press("#panel-review", "Ask for code review");
    expect_page(kDialog + "?.querySelector('select[aria-label=\"Disposition for " + kApiKey + "\"]')");
    // A new dialog starts with the statement unticked, whatever was ticked last time. Were it
    // ticked already, this click would clear it and the press below would find no enabled button.
    run("[..." + kDialog + ".querySelectorAll('label')].find((l) => l.textContent.includes("
        "'This is the repository scope I am submitting for review.'))?.querySelector('input').click();");
    press(kOpen, "Request review");
    // The saved operation keeps the sentence of its lost reply, which its pending state shows.
    expect_page(kDialog + "?.textContent.includes('This action is saved or awaiting confirmation. Close this dialog to retry "
                "it unchanged in saved actions.') && " + kDialog + ".querySelector('[role=alert]')?.textContent === "
                "'Cannot reach the workspace service. Changes remain on this device.'");
    run("document.querySelector('dialog.review-dialog[open] button[aria-label=\"Close review dialog\"]')?.click();");
    // Leaves out the data-closing exception of kOpen, so a dialog that is still playing its
    // closing counts as open and the test goes on only when it is gone.
    expect_page("!document.querySelector('dialog.review-dialog[open]')");
    const std::string saved = "document.querySelector('section[aria-label=\"Saved review actions\"]')";
    expect_page(saved + "?.textContent.includes('Review request · Needs confirmation')");
    // One answered and one dropped request. The window has not sent the second one again by
    // itself.
    ASSERT_EQ(commands().size(), 2u);
    // The key of the first command, found by returning at the first match. It is read for
    // comparison with the key of the dropped one.
    const std::string key = [&] {
        for (const auto& request : journey->service().requests())
            if (request.method == "POST" && request.target.ends_with("/reviews/commands"))
                if (auto header = request.header("Idempotency-Key")) return *header;
        return std::string();
    }();
    // Every match overwrites the value, so the last command wins, which at this point is the
    // dropped one. Read it before the retry, which sends another command.
    std::string dropped;
    for (const auto& request : journey->service().requests())
        if (request.method == "POST" && request.target.ends_with("/reviews/commands"))
            dropped = request.header("Idempotency-Key").value_or("");
    // Two requests with the same content are still two actions, each with a key of its own.
    EXPECT_NE(dropped, key);
    // The service did carry out the command although its reply was lost. This is the state in
    // which a careless retry would do the work twice.
    EXPECT_EQ(journey->workspace().effects(dropped), 1u);

    press("section[aria-label=\"Saved review actions\"]", "Retry unchanged action");
    expect_page(kPanel + ".textContent.includes('Review request recorded.')");
    expect_page("!" + saved + ".textContent.includes('Needs confirmation')");
    // Again the last command wins. With commands keyed K1, K2 and K2, the first key is K1, and
    // both the dropped and the retried one are K2.
    std::string retried;
    for (const auto& request : journey->service().requests())
        if (request.method == "POST" && request.target.ends_with("/reviews/commands"))
            retried = request.header("Idempotency-Key").value_or("");
    EXPECT_EQ(retried, dropped);
    // Still one effect after the retry: the service recognized the key and did not record a second
    // request.
    EXPECT_EQ(journey->workspace().effects(dropped), 1u);
    journey->expect_controls_named();
}

// Goes through the decisions of one account and then the thread of the feedback. The order
// matters, since the refused second decision depends on the approval recorded first.
TEST_F(InterfaceReviewRequests, AnOwnerDecidesMeetsANewerDecisionAndResolvesAThread) {
    // The signed-in owner is not the assignee, and a request by the other account is waiting.
    // Together these make the decision buttons available.
    open_journey(seed("owner", kOther, true));
    ASSERT_TRUE(journey->connect_as());
    open_tab("review");

    // The newest request is selected by itself; an owner who is not the assignee may decide.
    press("#panel-review", "Approve this request");
    expect_page(kDialog + "?.querySelector('.dialog-title')?.textContent === 'Approve this request'");
    expect_page("document.activeElement === " + kDialog + ".querySelector('textarea')");
    journey->expect_controls_named();
    // Setting a value from a script raises no input event, so one is sent by hand to let the page
    // take in the three spaces. It bubbles so that listeners further up see it too.
    run("const note = " + kDialog + ".querySelector('textarea'); note.value = '   ';"
        "note.dispatchEvent(new Event('input', { bubbles: true }));");
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("review-decision-" + size); });
    press(kOpen, "Record approval");
    expect_page(kPanel + ".textContent.includes('Decision recorded by your account.')");
    const json first = commands();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["kind"], "decide_review");
    EXPECT_EQ(first[0]["decision"], "approve");
    // The three spaces were typed as a note, yet the command carries null: a blank note counts as
    // no note.
    EXPECT_TRUE(first[0]["note"].is_null());
    // The seeded request came without decisions, so there is none this one could replace.
    EXPECT_TRUE(first[0]["expected_previous_decision"].is_null());

    expect_page(kPanel + ".textContent.includes('You Approval recorded')");
    // The service answers the next decision with a newer decision of this account.
    journey->workspace().fault("POST", "reviews/commands",
                               Reply::json(409, R"({"code":"stale_review_decision"})"), 1);
    // The account already has an approval on this request, so this would be a second decision of
    // the same account, and the conflict reply prepared above meets it.
    press("#panel-review", "Request changes");
    expect_page(kDialog + "?.querySelector('.dialog-title')?.textContent === 'Request changes'");
    press(kOpen, "Record changes requested");
    // Searches the whole body and not just the panel, so the check does not depend on where the
    // message is shown.
    expect_page("document.body.textContent.includes('Your account has a newer decision. Review it before creating a new decision draft.')");
    // The refused draft leaves its dialog open. It has to be closed before the test goes on with
    // the discussion card behind it.
    run("document.querySelector('dialog.review-dialog[open] button[aria-label=\"Close review dialog\"]')?.click();");
    expect_page("!document.querySelector('dialog.review-dialog[open]')");

    // The thread of the other member's feedback, on its discussion card.
    run("document.querySelector('#tab-discussion').click();");
    // Finds the card by the id of its feedback. The expression is used for several checks and
    // looks the card up afresh each time, so it follows redraws.
    const std::string card = "document.querySelector('#panel-discussion [data-feedback-id=\"" + kFeedback + "\"]')";
    expect_page(card + "?.querySelector('.thread-bar')?.textContent.includes('Thread open')");
    // Narrowed to the thread bar of this one card, so a button with the same text elsewhere in the
    // discussion is not pressed.
    press("#panel-discussion [data-feedback-id=\"" + kFeedback + "\"] .thread-bar", "Resolve");
    expect_page(kDialog + "?.querySelector('.dialog-title')?.textContent === 'Resolve thread' && " + kDialog +
                ".querySelector('textarea')");
    journey->expect_controls_named();
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("thread-resolution-" + size); });
    press(kOpen, "Resolve thread");
    expect_page(card + "?.textContent.includes('Thread action recorded. Agent delivery and review decisions are unchanged.')");
    expect_page(card + "?.querySelector('.thread-bar')?.textContent.includes('Resolved by You')");
    // The decisions went to the same address earlier, so the thread command is the last one in the
    // list. It is copied, as the list itself is only a temporary.
    const json resolution = commands().back();
    EXPECT_EQ(resolution["kind"], "set_thread_resolution");
    EXPECT_EQ(resolution["resolved"], true);
    // The note was left untouched this time and is sent as null, the same as the blank one above.
    EXPECT_TRUE(resolution["note"].is_null());

    // A reopened dialog closed with Escape hands focus back to "Reopen".
    press("#panel-discussion [data-feedback-id=\"" + kFeedback + "\"] .thread-bar", "Reopen");
    // The text field must have the focus before the key is sent, since the key goes to whatever
    // has it.
    expect_page(kDialog + "?.querySelector('.dialog-title')?.textContent === 'Reopen thread' && " + kDialog +
                ".querySelector('textarea') && document.activeElement === " + kDialog + ".querySelector('textarea')");
    // A key pressed through the driver reaches the page as real input. An event made by a script
    // would not make the browser close a modal dialog.
    ASSERT_TRUE(journey->driver().perform(Actions().press(keys::escape)));
    // The text alone could fit a button on another card, so the focused element must also lie
    // inside this one.
    expect_page("!document.querySelector('dialog.review-dialog[open]') && document.activeElement?.textContent === 'Reopen' && " +
                card + ".contains(document.activeElement)");

    // The tab moved from outside the modal (a script's click passes its inertness): the dialog closes.
    press("#panel-discussion [data-feedback-id=\"" + kFeedback + "\"] .thread-bar", "Reopen");
    // The dialog has to be open before the tab moves. Otherwise the last check would pass without
    // having tested anything.
    expect_page(kDialog + "?.querySelector('.dialog-title')?.textContent === 'Reopen thread'");
    run("document.querySelector('#tab-overview').click();");
    // Both halves are needed: the dialog must be gone, and the tab change that closed it must have
    // gone through and show the overview.
    expect_page("!document.querySelector('dialog.review-dialog[open]') && !document.querySelector('#panel-overview').hidden");
}

}  // namespace
}  // namespace interface_review_requests_test
