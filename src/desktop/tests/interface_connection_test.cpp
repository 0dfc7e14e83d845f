// A new user's way into a workspace in the real window, against the fake workspace service: the
// welcome and its connection form, setup, recovery of a dropped enrollment across a restart,
// discarding it, importing a credential file, the frame's banners, disconnecting, the narrow
// form of the frame, and a joined device whose cache cannot be opened at start. Each journey
// starts from a fresh private HOME with the session's real keyring.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "own_files_on_a_small_disk.h"
#include "torvi/testing/children.h"
#include "torvi/testing/interface_journey.h"
#include "torvi_client/enrollment_codes.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/database.h"

namespace interface_connection_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::InterfaceJourneyOptions;
using torvi::testing::WebElement;
namespace keys = torvi::testing::keys;

// The default name `open` seeds, and the one the joined frame is later expected to show.
constexpr const char* kWorkspaceName = "Platform team";

// Helpers shared by the journeys. Actions go through the driver as a user's would, while checks
// read the page, the session's native commands or the fake's request log, so a test can compare
// what the window says with what was really sent.
class InterfaceConnection : public InterfaceFixture {
  protected:
    // An empty seed is replaced by the default workspace with the owner role. A non-empty one is
    // used as it stands, not merged, so a test with its own tasks must repeat the workspace entry.
    // Callers wrap the call in ASSERT_NO_FATAL_FAILURE because a fatal assertion in here leaves
    // this function and not the test.
    void open(json workspace = json::object()) {
        InterfaceJourneyOptions options;
        if (workspace.empty()) workspace = {{"workspace", {{"workspace_name", kWorkspaceName}, {"role", "owner"}}}};
        options.workspace = std::move(workspace);
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    // The trailing slash is an address the form accepts. Adding "v1" to it gives the path "/v1",
    // which the form refuses.
    std::string server() { return journey->service().origin() + "/"; }

    // The first shown element matching the selector whose accessible text (its label, else its
    // text) is `name`, marked so the driver can find it.
    WebElement named(const std::string& selector, const std::string& name) {
        // Each call takes a new mark (j1, j2 and so on), so the lookup below cannot land on an
        // element marked by an earlier call. Finding the same element again overwrites its mark.
        const std::string mark = "j" + std::to_string(++marks);
        // `json(...).dump()` turns the selector and the name into quoted, escaped JavaScript
        // strings, so a name with an apostrophe or a quote does not break the script. Elements
        // without client rects are skipped, which passes over a control in a closed dialog or a
        // collapsed section. The name must match the whole trimmed text, and an aria-label takes
        // precedence over the text.
        auto found = journey->wait_until(
            "(() => { const e = [...document.querySelectorAll(" + json(selector).dump() + ")].find((e) => "
            "e.getClientRects().length > 0 && ((e.getAttribute('aria-label') ?? e.textContent).trim() === " +
            json(name).dump() + ")); if (e) e.setAttribute('data-journey', " + json(mark).dump() +
            "); return !!e; })()");
        // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal
        // form. On failure the caller gets an empty element, and the click or assertion that
        // follows reports it.
        EXPECT_TRUE(found) << found.error() << "\n" << journey->visible_text();
        auto element = journey->driver().find_element("[data-journey='" + mark + "']");
        EXPECT_TRUE(element) << element.error();
        return element ? *element : WebElement{};
    }

    // Only an enabled one: the form keeps its buttons disabled while it reads the pending
    // enrollment, and a click on a disabled button is lost.
    WebElement button(const std::string& name) { return named("button:not(:disabled)", name); }

    // Waits through `button` until the named button is shown and enabled, then clicks it. A button
    // that stays disabled therefore fails here as not found.
    void press(const std::string& name) {
        auto clicked = journey->driver().click(button(name));
        ASSERT_TRUE(clicked) << clicked.error();
    }

    // The text replaces what the field held: the first journey types a short code and then a full
    // one into the same field, and expects the full one alone in the redeem body.
    void type(const std::string& css, const std::string& text) { journey->type_into(css, text); }

    // A dialog is open and its opening has ended, so a click lands where its controls rest.
    void dialog_settled() {
        // `getAnimations` covers the whole document, so an animation running anywhere in the page
        // holds this back, not just the dialog's own.
        expect_page("!!document.querySelector('dialog[open]') && document.getAnimations().length === 0");
    }

    // Counts over the whole life of the fake, whatever the method, so callers compare two counts
    // or take one before acting. The match is on the end of the target, so a target with a query
    // string after the suffix is not counted.
    std::size_t requests_to(const std::string& suffix) {
        std::size_t count = 0;
        for (const auto& request : journey->service().requests())
            if (request.target.ends_with(suffix)) ++count;
        return count;
    }

    // Bodies in order of arrival. Parsing runs with exceptions off, so a body that is not JSON
    // becomes a discarded value and still counts towards the number of redeems.
    std::vector<json> redeem_bodies() {
        std::vector<json> bodies;
        for (const auto& request : journey->service().requests())
            if (request.target.ends_with("/v1/enrollment/redeem")) bodies.push_back(json::parse(request.body, nullptr, false));
        return bodies;
    }

    // The welcome's form in the window, filled (the server and the device name first).
    void fill_join(const std::string& code, const std::string& device = "Dana's laptop") {
        // Fills the fields without submitting, so a test can set up a fault or a hold before it
        // presses the button.
        type("input[name=server]", server());
        type("input[name=code]", code);
        type("input[name=device]", device);
    }

    // Adds an invitation to the fake on each call and returns its code. A test that needs the same
    // code twice, as recovery does, must keep the returned string. The fake is called directly, so
    // this adds nothing to its request log.
    std::string invite_code() { return journey->workspace().enrollment().add_invitations(1).at(0); }

    int marks = 0;
};

// These strings are JavaScript expressions that tests join into larger ones. Negating one needs
// parentheses: `!` placed straight before `kLive` would bind to its left side and compare a
// boolean with 'Live sync', which is false whatever the status says. The `?.` makes a missing
// element yield undefined instead of throwing.
const std::string kWelcome =
    "[...document.querySelectorAll('h1')].some((h) => h.textContent.startsWith('Good work.'))";
const std::string kLive = "document.querySelector('.app-status')?.textContent === 'Live sync'";
// Yields the error text and not a boolean, so callers append their own comparison.
const std::string kFormError = "document.querySelector('.connection-form .error-line')?.textContent";

// Goes from refusals made in the page, through keyboard order, to a redeem that is held so its
// busy state can be seen, and ends by comparing the frame, the native state and the request body.
TEST_F(InterfaceConnection, ANewUserJoinsWithAnInviteCode) {
    ASSERT_NO_FATAL_FAILURE(open());
    expect_page(kWelcome);
    // Taken once the welcome is up and compared after both refusals, to show that neither attempt
    // reached the service.
    const std::size_t before = journey->service().requests().size();

    // A server with a path is refused in the page: nothing reaches the fake.
    type("input[name=server]", server() + "v1");
    // The code and the device name are valid here, so the server address is the one reason left
    // for the refusal.
    type("input[name=code]", invite_code());
    type("input[name=device]", "Dana's laptop");
    press("Join workspace");
    expect_page(kFormError + " === 'Use an HTTPS server address, or HTTP on loopback, without a path, "
                             "credentials, query, or fragment.'");
    // A malformed code: its sentence, and focus on the code field.
    type("input[name=server]", server());
    // The prefix is right and the rest too short, so what is refused is the incomplete code and
    // not an unknown kind of code. The address is corrected first, or its error would be shown
    // again.
    type("input[name=code]", std::string(torvi_client::enrollment::kInvitationCodePrefix) + "abc");
    press("Join workspace");
    expect_page(kFormError + " === 'Paste the complete invite code.'");
    expect_page("document.activeElement?.name === 'code'");
    EXPECT_EQ(journey->service().requests().size(), before);

    // The page's code check and the native one agree on the prefix: the fake's own code passes.
    const std::string code = invite_code();
    type("input[name=code]", code);
    // With the fields filled, Tab walks the form in order, every control named.
    ASSERT_TRUE(journey->script("document.querySelector('.connection-form .mode-button').focus(); done(true);"));
    auto first = journey->driver().active_element();
    ASSERT_TRUE(first);
    // The focused control gives the first label and six presses of Tab give the rest, which makes
    // the seven entries in `expected`.
    std::vector<std::string> tabs{journey->driver().computed_label(*first).value_or("")};
    for (auto& label : journey->tab_sequence(6)) tabs.push_back(std::move(label));
    // The web view names a filled field by its label followed by its value.
    const std::vector<std::string> expected{"Join a workspace", "Set up a workspace", "Workspace server",
                                            "Invite code", "Device name", "Join workspace",
                                            "Advanced connection options"};
    ASSERT_EQ(tabs.size(), expected.size());
    // `rfind(text, 0)` looks at position 0 alone, so this is a starts-with check: a label of
    // "Device name" followed by the typed value passes, while the same words further along give
    // npos and fail.
    for (std::size_t i = 0; i < tabs.size(); ++i) EXPECT_EQ(tabs[i].rfind(expected[i], 0), 0u) << tabs[i];
    journey->expect_controls_named();

    // Set before the press, because the redeem could otherwise be answered before the page is
    // looked at. While it is held, the "Connecting…" label stays up long enough to be checked.
    journey->workspace().hold_before("POST", "/v1/enrollment/redeem", "redeem");
    press("Join workspace");
    // A plain EXPECT, so a failure here still goes on to the release below and does not leave the
    // request held.
    EXPECT_TRUE(journey->service().wait_for_held("redeem", 1, 20s));
    expect_page("[...document.querySelectorAll('.connection-form button[type=submit]')]"
                ".some((b) => b.textContent === 'Connecting…')");
    journey->service().release("redeem");

    expect_page(kLive);
    expect_page("!(" + kWelcome + ")");
    expect_page("document.querySelector('.workspace-name')?.textContent === " + json(kWorkspaceName).dump());
    // Native commands answer with an object whose "value" member holds the result.
    const json state = journey->session().invoke("get_state", json::object())["value"];
    const std::string device = state.value("device_id", "");
    // With an empty id the text searched for would shrink to "Device ", which could match without
    // showing the right device.
    ASSERT_GE(device.size(), 8u);
    expect_page("document.querySelector('.status-bar')?.textContent.includes(" +
                json("Device " + device.substr(0, 8)).dump() + ")");
    const auto bodies = redeem_bodies();
    // One press must give one redeem. This is fatal because the next lines index the first body.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["code"], code);
    EXPECT_EQ(bodies[0]["device_name"], "Dana's laptop");
    // Joining must not send a workspace name. The setup journey checks the opposite for the same
    // endpoint.
    EXPECT_FALSE(bodies[0].contains("workspace_name"));
}

// Keys typed while the form still reads the pending enrollment stay in their fields; only the
// submit waits for the read.
TEST_F(InterfaceConnection, KeysTypedWhileThePendingEnrollmentIsReadAreKept) {
    ASSERT_NO_FATAL_FAILURE(open());
    expect_page(kWelcome);
    // The hold goes in before the reload so that the new page's first read of the pending
    // enrollment is the one caught.
    journey->hold_command("get_pending_enrollment");
    // A reload brings a new window object without this property. Checking that it is gone proves
    // the busy form belongs to the new page and not to the one being left.
    ASSERT_TRUE(journey->script("window.beforeReload = true; location.reload(); done(true);"));
    expect_page("!window.beforeReload && document.querySelector('.connection-form')?.getAttribute('aria-busy') === 'true'");
    const std::string code = invite_code();
    const std::vector<std::pair<std::string, std::string>> typed{
        {"input[name=server]", server()}, {"input[name=code]", code}, {"input[name=device]", "Dana's laptop"}};
    for (const auto& [css, text] : typed) {
        auto field = journey->driver().find_element(css);
        ASSERT_TRUE(field) << field.error();
        // The keys go straight to the field through the driver while the form is busy, and an
        // error names the field that refused them.
        auto sent = journey->driver().send_keys(*field, text);
        EXPECT_TRUE(sent) << css << ": " << sent.error();
    }
    const std::string submit = "document.querySelector('.connection-form button[type=submit]')";
    // Checked while the command is still held, so the read cannot finish between the typing and
    // these two lines.
    EXPECT_EQ(page(submit + ".disabled"), true);
    EXPECT_EQ(page("document.querySelector('.connection-form')?.getAttribute('aria-busy')"), "true");

    journey->release_command("get_pending_enrollment");
    // Both conditions matter: the form must have finished reading, and the filled form must then
    // allow its submit.
    expect_page("document.querySelector('.connection-form')?.getAttribute('aria-busy') === 'false' && !" + submit +
                ".disabled");
    // Compared after the read has ended, which would catch a form that resets its fields when the
    // answer arrives.
    for (const auto& [css, text] : typed)
        EXPECT_EQ(page("document.querySelector(" + json(css).dump() + ").value"), text) << css;
    press("Join workspace");
    expect_page(kLive);
}

// Setup uses the same form and endpoint as joining. What differs is the kind of code, the label of
// the code field and the extra workspace name in the body.
TEST_F(InterfaceConnection, SetupModeCreatesAWorkspaceUnderTheTypedName) {
    ASSERT_NO_FATAL_FAILURE(open());
    expect_page(kWelcome);
    press("Set up a workspace");
    // Waits for the mode to change before typing, since the workspace field belongs to setup mode.
    expect_page("document.querySelector('[aria-pressed=true]')?.textContent === 'Set up a workspace'");
    expect_page("!!document.querySelector('input[name=workspace]')");
    const std::string code = journey->workspace().enrollment().add_setup_codes(1).at(0);
    type("input[name=server]", server());
    type("input[name=code]", code);
    type("input[name=workspace]", "Launch crew");
    type("input[name=device]", "Build box");
    // The input is named "code" in both modes, so its label is what tells the user which code is
    // wanted.
    EXPECT_EQ(page("document.querySelector('label:has(input[name=code]) .field-label').textContent"), "Setup code");
    press("Create workspace");
    // The new workspace is another one than the fake serves, so only the redeem is checked.
    std::vector<json> bodies;
    // Polls the fake every 100 ms for up to 600 rounds, about 60 seconds, and stops at the first
    // redeem seen.
    for (int i = 0; i < 600 && bodies.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        bodies = redeem_bodies();
    }
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["workspace_name"], "Launch crew");
    EXPECT_EQ(bodies[0]["code"], code);
}

// The service's answer is lost, so the window cannot know whether it was enrolled. It must keep
// the attempt on disk and repeat it as the same device.
TEST_F(InterfaceConnection, ADroppedRedeemStaysPendingAcrossARestartAndRecoversWithTheSameCode) {
    ASSERT_NO_FATAL_FAILURE(open());
    expect_page(kWelcome);
    const std::string code = invite_code();
    // The lambda ignores the reply it is given and returns a dropped one, so the window gets no
    // answer. The final argument limits the fault to one request, which lets the retry after the
    // restart through.
    journey->workspace().fault_after("POST", "/v1/enrollment/redeem",
                                     [](torvi::testing::Reply) {
                                         torvi::testing::Reply dropped;
                                         dropped.drop = true;
                                         return dropped;
                                     },
                                     1);
    fill_join(code);
    press("Join workspace");
    const std::string pending =
        "document.querySelector('.pending-heading')?.textContent === 'Connection pending'";
    expect_page(pending);
    // The server and the device name belong to the attempt already sent, so they are locked. The
    // code stays editable because it has to be entered again after a restart.
    const std::string locked = "document.querySelector('input[name=server]').disabled && "
                               "document.querySelector('input[name=device]').disabled && "
                               "!document.querySelector('input[name=code]').disabled";
    expect_page(locked);

    // Nothing held in the window's memory survives this, so the heading and the fields checked
    // next must come from the saved record.
    ASSERT_TRUE(journey->restart());
    expect_page(pending);
    expect_page(locked);
    // The pending record keeps the server as its origin.
    EXPECT_EQ(page("document.querySelector('input[name=server]').value"), journey->service().origin());
    EXPECT_EQ(page("document.querySelector('input[name=device]').value"), "Dana's laptop");
    type("input[name=code]", code);
    press("Retry connection");
    expect_page(kLive);
    // Both redeems carried the same device token: the fake holds one device.
    const auto bodies = redeem_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // A new token on the retry would make it a different device to the service, and the first
    // enrollment could not be recovered.
    EXPECT_EQ(bodies[0]["device_token"], bodies[1]["device_token"]);
}

// Covers both answers to the question: keeping must leave the attempt alone and put focus back on
// the button that asked, and discarding must clear the page and the saved record.
TEST_F(InterfaceConnection, APendingConnectionIsDiscardedOnlyAfterItsQuestion) {
    ASSERT_NO_FATAL_FAILURE(open());
    expect_page(kWelcome);
    journey->workspace().fault_after("POST", "/v1/enrollment/redeem",
                                     [](torvi::testing::Reply) {
                                         torvi::testing::Reply dropped;
                                         dropped.drop = true;
                                         return dropped;
                                     },
                                     1);
    fill_join(invite_code());
    press("Join workspace");
    expect_page("document.querySelector('.pending-heading')?.textContent === 'Connection pending'");
    // The mode cannot be switched while an attempt is pending. It opens again below once the
    // attempt is discarded.
    EXPECT_EQ(page("document.querySelector('.mode-button').disabled"), true);

    press("Discard pending connection");
    press("Keep pending connection");
    expect_page("document.activeElement?.textContent === 'Discard pending connection'");
    press("Discard pending connection");
    press("Discard recovery");
    expect_page("!document.querySelector('.pending-heading')");
    expect_page("!document.querySelector('.mode-button').disabled");
    // Asks the native side, since the page could drop its heading while the record remained and
    // came back at the next start.
    EXPECT_EQ(journey->session().invoke("get_pending_enrollment", json::object()), json({{"value", nullptr}}));
}

// Import needs the server address but neither a code nor a device name, so those two fields are
// left empty.
TEST_F(InterfaceConnection, ImportingADeviceCredentialConnectsAndACancelledPickerChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(open());
    expect_page(kWelcome);
    type("input[name=server]", server());
    // The import button sits inside this collapsed section and `button` finds shown elements
    // alone, so the section has to be opened first.
    ASSERT_TRUE(journey->driver().click(named("summary", "Advanced connection options")));
    // The answer is prepared before the press, because the press is what opens the picker.
    journey->answer_picker({{"paths", {journey->credential_file().string()}}});
    press("Import device credential");
    expect_page(kLive);
    expect_page("!(" + kWelcome + ")");

    // From the dialog, a cancelled picker closes it and leaves the view as it was.
    const json before = journey->session().invoke("get_state", json::object())["value"];
    press("Connection settings");
    dialog_settled();
    // Limited to the dialog by the selector, so a section of the same name elsewhere in the page
    // cannot be taken for it.
    ASSERT_TRUE(journey->driver().click(named("dialog summary", "Advanced connection options")));
    journey->answer_picker({{"cancelled", true}});
    press("Import device credential");
    expect_page("!document.querySelector('dialog[open]')");
    const json after = journey->session().invoke("get_state", json::object())["value"];
    EXPECT_EQ(after["workspace_id"], before["workspace_id"]);
    EXPECT_EQ(after["device_id"], before["device_id"]);
    expect_page(kLive);
}

// Walks two states in turn: offline, which is announced politely as a status and offers a retry,
// and revoked access, which is an alert and leads to the connection dialog.
TEST_F(InterfaceConnection, TheOfflineAndAccessBannersOfferTheirWayBack) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(journey->connect_as());
    // The stream closes and reconnection is refused.
    journey->workspace().refuse_stream(503);
    journey->workspace().stream_close();
    expect_page("document.querySelector('[data-banner=offline]')?.getAttribute('role') === 'status'");
    // One banner and one live region say so, and they stay through the retries' "connecting":
    // nothing is put back to be announced again.
    ASSERT_TRUE(journey->script(
        "window.offlineBanners = 0; new MutationObserver((changes) => { for (const change of changes)"
        "  for (const node of change.addedNodes) if (node.matches?.('[data-banner=offline]')) ++window.offlineBanners; })"
        ".observe(document.body, { subtree: true, childList: true }); done(true);"));
    // Counts the live regions that mention being offline, leaving out hidden and inert ones. Two
    // such regions would have a screen reader say the same thing twice.
    const std::string offline_said =
        "[...document.querySelectorAll('[role=status], [role=alert], [aria-live]')].filter((e) => "
        "!e.closest('[hidden], [inert]') && /offline|reach the workspace/i.test(e.textContent)).length";
    journey->at_window_sizes([&](const std::string& size) {
        expect_page(offline_said + " === 1 && document.querySelectorAll('[data-banner]').length === 1");
        journey->screenshot("offline-" + size);
    });
    // Here the wait is meant to run out: a passing run spends the full six seconds watching the
    // window's own retries.
    EXPECT_FALSE(journey->wait_until("window.offlineBanners > 0", 6s)) << "the offline banner was put back";
    // Read just before the press, so attempts made earlier do not count as its effect.
    const std::size_t attempts = requests_to("/v1/stream");
    press("Retry connection");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (requests_to("/v1/stream") == attempts && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(requests_to("/v1/stream"), attempts);
    // The window also retries by itself, so a higher request count does not prove the press
    // worked. The recorded command does.
    const auto commands = journey->session().commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "retry_sync"), commands.end());

    // Access is revoked before the refusal is lifted, so the next stream attempt meets the
    // revocation and not a working connection.
    journey->workspace().revoke();
    journey->workspace().refuse_stream(0);
    // Optional, because an automatic retry may already have replaced the offline banner by the
    // time this runs.
    ASSERT_TRUE(journey->script("document.querySelector('[data-banner=offline] button')?.click(); done(true);"));
    expect_page("document.querySelector('[data-banner=unauthorized]')?.getAttribute('role') === 'alert'");
    expect_page("document.querySelector('[data-banner=unauthorized]').textContent.startsWith('Access needs attention')");
    const WebElement connect = button("Connect workspace");
    ASSERT_TRUE(journey->driver().click(connect));
    // Focus must move into the dialog when it opens, and go back to the button that opened it
    // after Escape, as checked at the end.
    expect_page("document.querySelector('dialog[open]')?.contains(document.activeElement)");
    dialog_settled();
    ASSERT_TRUE(journey->driver().perform(torvi::testing::Actions().press(keys::escape)));
    expect_page("!document.querySelector('dialog[open]')");
    expect_page("document.activeElement?.textContent === 'Connect workspace'");
}

// Opens a task first so the recent list has an entry. Without that, an empty list after
// disconnecting would prove nothing.
TEST_F(InterfaceConnection, DisconnectingReturnsToTheWelcomeWithAnEmptyRecentList) {
    ASSERT_NO_FATAL_FAILURE(open());
    journey->workspace().add_task({{"title", "Write the launch notes"}});
    // Another member's own device: the window runs under that member's identity.
    const std::string member = "5e2d1c0b-9a87-4654-8321-0fedcba98765";
    ASSERT_TRUE(journey->connect_as(member));
    const json state = journey->session().invoke("get_state", json::object())["value"];
    EXPECT_EQ(state["user_id"], member);
    // The device must be a new one and not the fake's default device, or the identity check above
    // would say little about this connection.
    EXPECT_NE(state["device_id"], journey->workspace().device_id());
    expect_page("!!document.querySelector('button.task-row')");
    auto row = journey->driver().find_element("button.task-row");
    ASSERT_TRUE(row);
    ASSERT_TRUE(journey->driver().click(*row));
    expect_page("document.querySelector('.recent-title')?.textContent === 'Write the launch notes'");
    press("Connection settings");
    dialog_settled();
    press("Disconnect workspace");
    expect_page(kWelcome);
    expect_page("!document.querySelector('dialog[open]')");
    EXPECT_EQ(page("document.querySelectorAll('.recent-task').length"), 0);
    EXPECT_EQ(page("document.querySelector('.recent-empty')?.textContent"), "Connect your workspace to see shared tasks.");
}

// Sets one width on each side of the change: at 1000 the sidebar is 64 pixels wide and the status
// button shows, and at 1300 it is 216 wide and the button is gone.
TEST_F(InterfaceConnection, ANarrowWindowShowsTheRail) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto& driver = journey->driver();
    auto rect = driver.window_rect();
    ASSERT_TRUE(rect);
    ASSERT_TRUE(driver.set_window_rect({rect->x, rect->y, 1000, 800}));
    expect_page("document.querySelector('.sidebar').getBoundingClientRect().width === 64");
    expect_page("document.querySelector('.top-status .icon-button').getClientRects().length > 0");
    // An element that is not rendered has no client rects, so 0 means hidden and 1 or more means
    // shown.
    EXPECT_EQ(page("document.querySelector('.workspace-switch').getClientRects().length"), 0);
    EXPECT_EQ(page("document.querySelector('.pilot-label').getClientRects().length"), 0);
    journey->expect_controls_named();
    ASSERT_TRUE(driver.set_window_rect({rect->x, rect->y, 1300, 800}));
    expect_page("document.querySelector('.sidebar').getBoundingClientRect().width === 216");
    EXPECT_EQ(page("document.querySelector('.top-status .icon-button').getClientRects().length"), 0);
    EXPECT_EQ(page("document.querySelector('.recent-empty')?.getClientRects().length"), 1);
}

// A cache file damaged while the window was closed: the next start keeps it aside, syncs a
// fresh one, sends the comment it still held once, and says all of that in one sentence.
TEST_F(InterfaceConnection, ADamagedCacheIsKeptAsideAndTheWindowSaysWhereAndWhatCameAcross) {
    // Fixed ids, so the row written straight into the cache, the seeded task and the final count
    // in the fake all refer to the same things.
    const std::string task = "00000000-0000-4000-8000-0000000000e1";
    const std::string comment = "00000000-0000-4000-8000-0000000000e2";
    json seed = {{"workspace", {{"workspace_name", kWorkspaceName}, {"role", "owner"}}},
                 {"tasks",
                  {{{"id", task},
                    {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                    {"title", "Check the release notes"},
                    {"version", 2}}}}};
    ASSERT_NO_FATAL_FAILURE(open(std::move(seed)));
    ASSERT_TRUE(journey->connect_as());
    const std::filesystem::path data = journey->session().home() / ".local/share/dev.torvi.desktop";
    std::filesystem::path cache;
    std::vector<std::filesystem::path> kept;
    // The callback runs between the close and the next start, when the window no longer has the
    // cache open.
    ASSERT_TRUE(journey->restart([&] {
        for (const auto& entry : std::filesystem::directory_iterator(data))
            if (entry.path().extension() == ".sqlite") cache = entry.path();
        ASSERT_FALSE(cache.empty());
        std::int64_t offset = 0;
        {
            // The inner scope closes this connection before the file is overwritten, so SQLite
            // writes nothing over the damage afterwards.
            auto database = torvi_client::sqlite::Database::open(cache.string(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(database);
            // The row is written directly as a pending comment, with task version 2 to match the
            // seeded task. It is what the next start has to rescue from the damaged file.
            ASSERT_TRUE(database->execute("INSERT INTO outbox(id,task_id,body,task_version,state) VALUES('" +
                                          comment + "','" + task + "','Queued before the damage',2,'pending')"));
            // Moves everything from the write-ahead log into the main file and empties the log.
            // SQLite reads newer pages from the log first, so a copy left there would hide the
            // damage.
            ASSERT_TRUE(database->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
            // Root pages are numbered from 1, hence the subtraction: page 3 with a page size of
            // 4096 starts at byte 8192.
            auto page = database->prepare(
                "SELECT (rootpage-1)*(SELECT page_size FROM pragma_page_size) FROM sqlite_schema WHERE "
                "name='canonical'");
            ASSERT_TRUE(page && page->step().value_or(false));
            offset = page->integer(0);
        }
        // Garbage over the page of the saved view, which every start reads.
        std::fstream file(cache, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        // Writes 4096 bytes, one whole page at SQLite's usual default size. The low byte of `n`
        // varies the pattern, which repeats every 256 bytes.
        for (int n = 0; n < 4096; ++n) file.put(static_cast<char>(0xA5 ^ n));
    }));
    expect_page(kLive);
    // The extension test leaves out companion files such as a "-wal" one, so the database set
    // aside is counted once.
    for (const auto& entry : std::filesystem::directory_iterator(data))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos &&
            entry.path().extension() == ".sqlite")
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    // Built by the client's own function from the path actually found on disk, then compared with
    // the whole banner text, so a wrong path or count fails.
    const std::string sentence = torvi_client::sentences::cache_replaced_sentence(kept[0].string(), 1, 0);
    const std::string shown =
        "document.querySelector('[data-banner=error]')?.getAttribute('role') === 'alert' && "
        "document.querySelector('[data-banner=error]').textContent === " + json(sentence).dump();
    journey->at_window_sizes([&](const std::string& size) {
        expect_page(shown);
        journey->screenshot("damaged-cache-" + size);
    });
    // Delivery is counted by the comment's id, so a second application of the rescued comment
    // would show here as 2.
    EXPECT_EQ(journey->workspace().effects(comment), 1u);
    EXPECT_TRUE(std::filesystem::exists(cache));
}

// A joined device whose cache finds its disk full at the next start: the window keeps showing
// the saved workspace, its tasks and the comment queued before, with the cache's sentence, and
// never offers the join form; once space returns, Retry opens the saved connection as a start
// would, with Live sync, and sends the queued comment once.
TEST_F(InterfaceConnection, ACacheOnAFullDiskAtStartKeepsTheWorkspaceAndRetryOpensItOnceSpaceReturns) {
    // The outer run does no more than start this same test again in a child process and check that
    // it exits with 0. The body below runs in the child, where a private mount namespace leaves
    // the other tests' mounts alone.
    if (!torvi::testing::in_rerun_test()) {
        EXPECT_EQ(torvi::testing::rerun_test(), 0);
        return;
    }
    // An empty string means success, and comparing with it prints the returned text when the
    // namespace could not be made.
    ASSERT_EQ(torvi::testing::own_mount_namespace(), "");
    const std::string task = "00000000-0000-4000-8000-0000000000f1";
    json seed = {{"workspace", {{"workspace_name", kWorkspaceName}, {"role", "owner"}}},
                 {"tasks",
                  {{{"id", task},
                    {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                    {"title", "Check the release notes"},
                    {"version", 1}}}}};
    ASSERT_NO_FATAL_FAILURE(open(std::move(seed)));
    ASSERT_TRUE(journey->connect_as());
    expect_page(kLive);
    const std::string task_shown =
        "[...document.querySelectorAll('button.task-row')].some((r) => r.textContent.includes('Check the release notes'))";
    expect_page(task_shown);

    // A comment waits on this computer: the stream is closed and the service refuses it.
    auto& workspace = journey->workspace();
    workspace.refuse_stream(503);
    // Set without a count, so posts of this comment keep failing until `clear_faults` below. The
    // comment therefore stays queued across the restart.
    workspace.fault("POST", "tasks/" + task + "/feedback", torvi::testing::Reply::json(503, "{}"));
    workspace.stream_close();
    expect_page("!(" + kLive + ")");
    const std::string queued_shown =
        "[...document.querySelectorAll('#panel-discussion .queued-card')].some((c) => "
        "c.textContent.includes('Written before the disk filled'))";
    const std::string discussion_open =
        "document.querySelector('#tab-discussion')?.getAttribute('aria-selected') === 'true'";
    run("document.querySelector('button.task-row').click();");
    click("#tab-discussion");
    expect_page(discussion_open);
    auto area = journey->driver().find_element("#panel-discussion textarea");
    ASSERT_TRUE(area);
    ASSERT_TRUE(journey->driver().click(*area));
    ASSERT_TRUE(journey->driver().send_keys(*area, "Written before the disk filled"));
    ASSERT_TRUE(journey->driver().perform(torvi::testing::Actions().press(keys::enter, {keys::control})));
    // The queued card must be seen before the window is closed, or the restart could come before
    // the comment was stored.
    expect_page(queued_shown);

    // Declared before the filler, whose file lives on this disk. Locals are destroyed in reverse
    // order, so the filler goes first.
    interface_fixture::OwnFilesOnASmallDisk disk(journey->session().home() / ".local/share/dev.torvi.desktop");
    torvi::testing::DiskFiller filler(disk.data() / "filler");
    ASSERT_TRUE(journey->restart([&] {
        // The files are moved while the window is closed and before the disk is filled, so the
        // saved cache is in place by the time space runs out.
        disk.move();
        // Room for the control server's endpoint, none for the cache.
        ASSERT_TRUE(filler.fill());
        // Cuts the filler by 8 KiB: one of 1,048,576 bytes would become 1,040,384 and leave 8,192
        // bytes free.
        const auto size = std::filesystem::file_size(disk.data() / "filler");
        std::filesystem::resize_file(disk.data() / "filler", size - 8 * 1024);
    }));
    // Falls back to an empty string, so `includes` can be called while the banner is not there
    // yet.
    const std::string error_banner = "(document.querySelector('[data-banner=error]')?.textContent ?? '')";
    expect_page(error_banner + ".includes('Local cache could not be read or saved')");
    // Checked once the error banner is up, when the start has reached its outcome. A check made
    // earlier could pass simply because nothing had been drawn.
    EXPECT_EQ(page("!!document.querySelector('.connection-form') || " + kWelcome), false)
        << journey->visible_text();
    EXPECT_EQ(page("document.querySelector('.workspace-id')?.textContent === 'Connect to get started'"), false)
        << journey->visible_text();
    // What the cache holds stays in view, read-only, while it cannot be opened.
    expect_page(task_shown);
    // The restart opened a new page, so the task and its discussion have to be chosen again before
    // the queued comment can be seen.
    run("document.querySelector('button.task-row').click();");
    click("#tab-discussion");
    expect_page(discussion_open + " && " + queued_shown);
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("cache-disk-full-start-" + size); });

    // All three obstacles go before the press: the full disk, the refused comment and the refused
    // stream. Any one left in place would keep the window from going live or the comment from
    // being sent.
    filler.empty();
    workspace.clear_faults();
    workspace.refuse_stream(0);
    press("Retry connection");
    expect_page(kLive + " && !document.querySelector('[data-banner=error]')");
    expect_page(task_shown);
    EXPECT_FALSE(journey->visible_text().find("Connect a workspace first.") != std::string::npos);
    // Both halves are needed. The queued card must be gone and the same text must stand among the
    // sent comments, so a comment that merely vanished from the queue fails.
    auto sent = journey->wait_until(
        "![...document.querySelectorAll('#panel-discussion .queued-card')].length && "
        "[...document.querySelectorAll('#panel-discussion .feedback-card .card-body')].some((b) => "
        "b.textContent === 'Written before the disk filled')",
        60s);
    EXPECT_TRUE(sent) << sent.error() << "\n" << journey->visible_text();
    // The page could show one card for a comment delivered twice, so the count is taken from the
    // service's own records.
    const json served = workspace.state();
    std::size_t delivered = 0;
    for (const json& row : served["feedback"])
        if (row.value("body", "") == "Written before the disk filled") ++delivered;
    EXPECT_EQ(delivered, 1u);
}

}  // namespace
}  // namespace interface_connection_test
