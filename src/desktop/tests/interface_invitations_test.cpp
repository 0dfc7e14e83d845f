// Invitations in the real window, against the fake workspace service: the owner's invitation
// panel in connection settings, and links opened with a second `torvi` that hands them to the
// running window, previewed and joined there. Wherever the journeys look, the invitation code
// is in neither the page nor its storage.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"

namespace interface_invitations_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::InterfaceJourneyOptions;
using torvi::testing::WebElement;
namespace keys = torvi::testing::keys;

// The name the fake gives its workspace. Several checks below spell it out as 'Studio', so
// changing it here means changing them too.
constexpr const char* kWorkspaceName = "Studio";
// Requires the `open` attribute, so a dialog that is in the page but closed does not count as
// showing.
const std::string kInvitationDialog = "document.querySelector('dialog.invitation-dialog[open]')";
// Built from the constant above and so must stay below it, as these are initialized in order. With
// no dialog it evaluates to undefined and comparisons are false.
const std::string kDialogTitle = kInvitationDialog + "?.querySelector('h2')?.textContent";
const std::string kDeviceField = "document.querySelector('input[name=invitation-device]')";

// Helpers for the invitation journeys. A link test opens the window with open_for_links(), gets a
// code from the fake with invitation_code(), hands it over with open_link() and then waits with
// checked() before using the dialog. What was sent is judged from the fake service's request log,
// through requests_to() and redeem_bodies().
class InterfaceInvitations : public InterfaceFixture {
  protected:
    // `https` decides whether links to the fake's own origin can be accepted: the journeys that
    // join pass true, and the one that wants a refusal passes false.
    void open(bool https, json workspace) {
        InterfaceJourneyOptions options;
        options.https = https;
        options.workspace = std::move(workspace);
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    // Not connected, the fake on HTTPS so that its links are accepted.
    void open_for_links() { open(true, {{"workspace", {{"workspace_name", kWorkspaceName}}}}); }

    // Fatal assertions need a function returning void, so a failed search is recorded here without
    // stopping and an empty element is returned. press_in() then asserts on the click itself.
    WebElement named(const std::string& selector, const std::string& name) {
        auto element = journey->named(selector, name);
        EXPECT_TRUE(element) << element.error();
        return element ? *element : WebElement{};
    }

    // Searches the buttons of the whole page, so use it only where the name is unique; otherwise
    // name a scope with press_in().
    void press(const std::string& name) { press_in("", name); }

    // A button inside `scope`: the welcome behind the invitation dialog has buttons of the same
    // names, which the modal dialog keeps from being clicked.
    void press_in(const std::string& scope, const std::string& name) {
        // A scope of "dialog.invitation-dialog" becomes the selector "dialog.invitation-dialog
        // button"; an empty scope becomes plain "button".
        auto clicked = journey->driver().click(named(scope.empty() ? "button" : scope + " button", name));
        ASSERT_TRUE(clicked) << clicked.error();
    }

    void escape() { ASSERT_TRUE(journey->driver().perform(torvi::testing::Actions().press(keys::escape))); }

    void type(const std::string& css, const std::string& text) { journey->type_into(css, text); }

    // An open dialog may still be moving into place. With no animation left in the document, later
    // clicks and position checks meet the dialog where it will stay.
    void dialog_settled() {
        expect_page("!!document.querySelector('dialog[open]') && document.getAnimations().length === 0");
    }

    // Opens the link with a second `torvi`, which hands it to the running window.
    void open_link(const std::string& code) {
        // The server goes in the query and the code in the fragment after "#". A status of 0
        // speaks only for the second process, so callers go on to check the page for the effect.
        const auto launched = journey->session().launch(
            {"torvi://join?server=" + journey->service().origin() + "#invite=" + code});
        EXPECT_EQ(launched.status, 0) << launched.standard_error;
    }

    // The invitation dialog has checked its invitation.
    void checked() {
        // Call this after opening a link: until the check has finished, the dialog still has its
        // progress text and not yet its final content.
        expect_page(kInvitationDialog + " && !" + kInvitationDialog + ".textContent.includes('Checking invitation…')");
    }

    // The code in neither the page's markup, its fields, its text nor its local or session storage.
    void expect_code_absent(const std::string& code) {
        // Dumping the code as JSON gives a quoted and escaped string that is also a valid script
        // literal. The fields are read separately because a value typed or set by script is not
        // part of the markup, and the visible text is read as well because there a code split over
        // several elements would show up joined.
        const json found = page(
            "(() => { const c = " + json(code).dump() + ";"
            " const fields = [...document.querySelectorAll('input, textarea')].map((e) => e.value).join(' ');"
            " const stored = [localStorage, sessionStorage].map((s) => Object.keys(s)"
            "   .map((k) => k + '=' + s.getItem(k)).join(' ')).join(' ');"
            " return [document.documentElement.outerHTML.includes(c), fields.includes(c),"
            "   document.body.innerText.includes(c), stored.includes(c)]; })()");
        // The four results come in the order markup, fields, text, storage, so the position of a
        // true in a failure tells where the code was found.
        EXPECT_EQ(found, json::array({false, false, false, false})) << "markup, fields, text, storage";
    }

    // Matches the end of the request's target, so callers give the path's tail and need not know
    // what precedes it. A target with a query after the path would not be counted.
    std::size_t requests_to(const std::string& suffix) {
        std::size_t count = 0;
        for (const auto& request : journey->service().requests())
            if (request.target.ends_with(suffix)) ++count;
        return count;
    }

    // Parsing with exceptions turned off yields a discarded value for a malformed body. Such a
    // request still counts as a redemption and the test fails on its checks, not with an
    // exception.
    std::vector<json> redeem_bodies() {
        std::vector<json> bodies;
        for (const auto& request : journey->service().requests())
            if (request.target.ends_with("/v1/enrollment/redeem"))
                bodies.push_back(json::parse(request.body, nullptr, false));
        return bodies;
    }

    // Every call adds a new invitation to the fake and returns its code, so a test that needs the
    // code again must keep it.
    std::string invitation_code() { return journey->workspace().enrollment().add_invitations(1).at(0); }
};

// Follows one invitation from creation to revocation. The code is on the page while the link is
// being shared, so its absence is checked only after "Done sharing".
TEST_F(InterfaceInvitations, AnOwnerCreatesSharesAndRevokesAnInvitation) {
    // The public origin differs from the address the fake really listens on, which lets the test
    // see which of the two the link is built from.
    ASSERT_NO_FATAL_FAILURE(open(false, {{"workspace",
                                          {{"workspace_name", kWorkspaceName},
                                           {"role", "owner"},
                                           {"public_origin", "https://torvi.example.com"}}}}));
    ASSERT_TRUE(journey->connect_as());
    press("Connection settings");
    dialog_settled();
    expect_page("document.querySelector('dialog[open] .invitation-heading')?.textContent === 'Invite your team'");

    // While the fake holds the creation the dialog stays: no disconnect, and Escape keeps it.
    journey->workspace().hold_before("POST", "invites", "create", 1);
    // The panel must have finished loading before the button is pressed.
    expect_page("document.querySelector('dialog[open] .invitation-panel')?.getAttribute('aria-busy') === 'false'");
    press("Create invitation");
    // Waits up to 20 seconds for the request to arrive and be held, so the checks that follow run
    // while the creation is really unanswered.
    ASSERT_TRUE(journey->service().wait_for_held("create", 1, 20s));
    // Found by its text, and undefined if absent; the `?.` in the check then makes a missing
    // button fail rather than throw.
    const std::string disconnect =
        "[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Disconnect workspace')";
    expect_page(disconnect + "?.disabled === true");
    escape();
    // Leaves time for a wrongly accepted Escape to take effect. The selector below leaves out a
    // dialog marked `data-closing`, so one that is only fading away does not pass as open.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(page("!!document.querySelector('dialog.connection-dialog[open]:not([data-closing])')"), true);
    journey->service().release("create");

    // The link, focused in its field with its whole text selected.
    const std::string field = "document.activeElement";
    expect_page("document.activeElement?.closest('label')?.textContent.startsWith('Private invitation link')");
    // A selection from 0 to the length of the value covers the whole link, ready to be copied.
    expect_page(field + ".selectionStart === 0 && " + field + ".selectionEnd === " + field + ".value.length");
    const std::string link = page(field + ".value").get<std::string>();
    const auto marker = link.find("#invite=");
    ASSERT_NE(marker, std::string::npos) << link;
    // "#invite=" is eight characters long, so the code starts eight after the marker. The
    // comparison below then proves that nothing but the public origin stands before it.
    const std::string code = link.substr(marker + 8);
    EXPECT_EQ(link, "https://torvi.example.com/#invite=" + code);

    // Copied, or refused with the field selected for a copy by hand.
    press("Copy invitation link");
    // Whether the clipboard may be written depends on the system running the test, so either
    // outcome passes. A refusal must leave the link focused and fully selected, so that Ctrl+C
    // works.
    expect_page("[...document.querySelectorAll('dialog[open] button')].some((b) => b.textContent === 'Copied') || "
                "(document.querySelector('.invitation-panel .error-line')?.textContent === "
                "'Select and copy the link with Ctrl+C.' && " + field + ".value === " + json(link).dump() +
                " && " + field + ".selectionStart === 0 && " + field + ".selectionEnd === " + field + ".value.length)");

    ASSERT_TRUE(journey->driver().click(named("summary", "Use a code instead")));
    // The same code as in the link, shown by itself for someone who cannot use the link.
    expect_page("[...document.querySelectorAll('.invitation-code label')].some((l) => "
                "l.textContent.startsWith('Single-use invite code') && l.querySelector('input')?.value === " +
                json(code).dump() + ")");
    journey->expect_controls_named();

    press("Done sharing");
    // The focused link field is gone, so the focus must move to a sensible place: the button that
    // starts the next invitation.
    expect_page("document.activeElement?.textContent === 'Create invitation'");
    expect_code_absent(code);

    // The page names an invitation by the first eight characters of its id and not by its code, so
    // the fake is asked which id belongs to this code.
    const auto invite = journey->workspace().enrollment().invite_id(code);
    ASSERT_TRUE(invite);
    const std::string short_id = invite->substr(0, 8);
    press("Revoke invitation " + short_id);
    // The row's status and short id are joined without a space in textContent, so a revoked row
    // begins with "revoked" followed directly by the eight characters.
    expect_page("[...document.querySelectorAll('.invitation-row')].some((r) => r.textContent.startsWith(" +
                json("revoked" + short_id).dump() + "))");
    // The request carries the full id, and exactly one is expected.
    EXPECT_EQ(requests_to("/invites/" + *invite + "/revoke"), 1u);
    expect_code_absent(code);
}

// The whole way from a link to a joined workspace, starting with a window that has no connection.
TEST_F(InterfaceInvitations, ALinkHandedToTheRunningWindowIsPreviewedAndJoined) {
    ASSERT_NO_FATAL_FAILURE(open_for_links());
    const std::string code = invitation_code();
    open_link(code);
    expect_page(kDialogTitle + " === 'Studio'");
    checked();
    // The person joining sees which server the link names before agreeing to anything.
    expect_page(kInvitationDialog + ".textContent.includes('Workspace server') && " + kInvitationDialog +
                ".textContent.includes(" + json(journey->service().origin()).dump() + ")");
    // The field comes filled with a default name, which is replaced below to show that the typed
    // one is sent.
    EXPECT_EQ(page(kDeviceField + "?.value"), "My computer");
    EXPECT_EQ(page("document.activeElement?.getAttribute('aria-label')"), "Close invitation");
    expect_code_absent(code);
    journey->expect_controls_named();

    type("input[name=invitation-device]", "Dana's desk");
    press_in("dialog.invitation-dialog", "Join workspace ↗");
    expect_page("!" + kInvitationDialog);
    expect_page("document.querySelector('.workspace-name')?.textContent === 'Studio'");
    // The join is complete at this point, so its request is already in the log.
    const auto bodies = redeem_bodies();
    // Exactly one redemption, as the code is for a single use. This is fatal because the next line
    // reads the first entry.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["device_name"], "Dana's desk");
    expect_code_absent(code);
}

TEST_F(InterfaceInvitations, ALinkArrivingDuringConnectionSettingsWaitsForThatDialog) {
    ASSERT_NO_FATAL_FAILURE(open_for_links());
    press("Connection settings");
    // The settings dialog must be fully open before the link arrives, or the link would not find a
    // dialog to wait for.
    dialog_settled();
    open_link(invitation_code());
    // Drawn inside the dialog that holds it back, above its backdrop.
    expect_page("document.querySelector('dialog.connection-dialog[open] .dialog-notices [role=status]')?.textContent === "
                "'Invitation received. Finish this dialog to review it.'");
    // The notice alone is shown; the invitation's own dialog must not open on top of this one.
    EXPECT_EQ(page("!!" + kInvitationDialog), false);
    // Closing the settings is all it takes: the link is not opened a second time, so the dialog
    // that follows comes from the invitation kept waiting.
    press("Close dialog");
    expect_page(kDialogTitle + " === 'Studio'");
    EXPECT_EQ(page("!!document.querySelector('dialog.connection-dialog[open]')"), false);
}

// A link refused while the connection's dialog is open: its notice is drawn inside that dialog,
// above the backdrop, where a click reaches its Dismiss; once dismissed the dialog stays open.
TEST_F(InterfaceInvitations, ANoticeRaisedWhileADialogIsOpenIsDrawnInsideIt) {
    // Opened on HTTP on purpose, so the link made from the fake's origin is refused and raises the
    // notice.
    ASSERT_NO_FATAL_FAILURE(open(false, {{"workspace", {{"workspace_name", kWorkspaceName}}}}));
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string alert = "document.querySelector('dialog.connection-dialog[open] .dialog-notices [role=alert]')";
    // What a hit test finds at the middle of the notice's text: the notice, not the backdrop.
    const std::string on_top = "(() => { const a = " + alert + "; if (!a) return false;"
                               " const b = a.querySelector('span').getBoundingClientRect();"
                               " return a.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)); })()";
    // Each size runs the full round, from opening the settings to closing them, so the next size
    // starts from the same plain page. A new link is needed each time because the notice is
    // dismissed in every round.
    journey->at_window_sizes([&](const std::string& size) {
        press("Connection settings");
        dialog_settled();
        // The demo's server is on HTTP, which a link may not name.
        open_link(invitation_code());
        expect_page(alert + "?.textContent.startsWith('This invitation link is incomplete or unsupported.')");
        // Counted over the whole page, so the notice is not also drawn a second time behind the
        // dialog.
        EXPECT_EQ(page("document.querySelectorAll('[role=alert]').length"), 1);
        // Being in the page is not enough, as the backdrop could cover it; the hit test shows that
        // a click would reach the notice.
        expect_page(on_top);
        journey->screenshot("notice-over-dialog-" + size);
        press_in("dialog.connection-dialog[open] .dialog-notices", "Dismiss");
        expect_page("!document.querySelector('[role=alert]')");
        EXPECT_EQ(page("!!document.querySelector('dialog.connection-dialog[open]')"), true);
        // Dismiss removed only the notice, so the dialog still has to be closed for the next
        // round.
        escape();
        expect_page("!document.querySelector('dialog[open]')");
    });
}

TEST_F(InterfaceInvitations, AComputerAlreadyInTheWorkspaceIsToldSoAndEscapeDismisses) {
    ASSERT_NO_FATAL_FAILURE(open_for_links());
    // Connecting first is the point here: the link then names the workspace this computer is
    // already in.
    ASSERT_TRUE(journey->connect_as());
    open_link(invitation_code());
    expect_page(kDialogTitle + " === 'You’re already here'");
    checked();
    // Prefers a button's aria-label to its text, since the close button is known by its label. The
    // exact list below also shows that there is no button for joining.
    const std::string labels = "[...document.querySelectorAll('dialog.invitation-dialog button')]"
                               ".map((b) => b.getAttribute('aria-label') ?? b.textContent.trim())";
    EXPECT_EQ(page(labels), json::array({"Close invitation", "Back to workspace"}));
    EXPECT_EQ(page(kInvitationDialog + ".textContent.includes('This computer is already connected to this workspace.')"),
              true);
    escape();
    expect_page("!" + kInvitationDialog);
    // Asks the app and not the page, to show that Escape discarded the invitation rather than
    // merely hiding its dialog.
    const json inbox = journey->session().invoke("pending_invitation", json::object());
    ASSERT_TRUE(inbox.contains("value")) << inbox.dump();
    EXPECT_TRUE(inbox["value"]["invitation"].is_null()) << inbox.dump();
    EXPECT_TRUE(redeem_bodies().empty());
}

// The service refuses the redemption once with a 409. The dialog must stay, explain the refusal
// and keep what was typed.
TEST_F(InterfaceInvitations, ARefusedRedemptionIsShownAndTheInvitationCheckedAgain) {
    ASSERT_NO_FATAL_FAILURE(open_for_links());
    journey->workspace().fault("POST", "/v1/enrollment/redeem",
                               torvi::testing::Reply::json(409, R"({"code":"invite_already_used"})"), 1);
    const std::string code = invitation_code();
    open_link(code);
    expect_page(kDialogTitle + " === 'Studio'");
    checked();
    type("input[name=invitation-device]", "Studio desk");
    press_in("dialog.invitation-dialog", "Join workspace ↗");
    // Takes the last alert in the dialog; with none, the result is undefined and the check for
    // text is false.
    const std::string error = "[...document.querySelectorAll('dialog.invitation-dialog [role=alert]')].at(-1)?.textContent";
    expect_page(error + "?.length > 0");
    // The progress message has gone and the typed device name is still in its field, so trying
    // again does not mean typing it again.
    expect_page("document.querySelector('dialog.invitation-dialog [role=status]') === null && " + kDeviceField +
                "?.value === 'Studio desk'");
    // One preview when the link was opened and a second after the refusal, which is how the dialog
    // learns the invitation's present state.
    EXPECT_EQ(requests_to("/v1/enrollment/preview"), 2u);
    EXPECT_EQ(page("!!" + kInvitationDialog), true);
    // The window still shows the name it uses without a connection, so the refused attempt has
    // joined nothing.
    EXPECT_EQ(page("document.querySelector('.workspace-name')?.textContent"), "Your workspace");
    expect_code_absent(code);
    journey->expect_controls_named();
}

}  // namespace
}  // namespace interface_invitations_test
