/*
 * Drives a real shell window from a test, with a scratch home directory, a fake service and a fake
 * workspace behind it. Opening builds those parts and starts a session; the session can be ended
 * and started again on the same home, while the record of how sessions ended carries over. Answers
 * for the picker and for commands travel through files that the test appends to. Page checks go
 * through one polling loop that evaluates JavaScript until it is truthy, and the layout audits
 * return their findings as a string, empty when there are none. Closing saves evidence of a failed
 * test before tearing the parts down.
 */
#include "torvi/testing/interface_journey.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>

#include "torvi/testing/test_pki.h"

namespace torvi::testing {

namespace {

using namespace std::chrono_literals;

// What counts as a control a user can reach or operate; hidden ones are skipped by the driver's
// own visibility rule (its text) and by the page's layout (no box).
constexpr std::string_view control_selector =
    "button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=link], "
    "[role=checkbox], [role=radio], [role=switch], [role=tab], [role=menuitem], [role=option], "
    "[role=combobox], [role=textbox], [role=slider], [role=spinbutton], [role=searchbox], "
    "dialog[open]";

// A window that quit may still be exiting (its leak check runs last) with the control channel's
// lock held; the next window would find a running owner. Waits until the lock can be taken;
// false when it never could.
bool wait_for_control_lock(const std::filesystem::path& home) {
    // The path hangs off the journey's own home, so only windows started on that home compete for
    // this lock.
    const auto lock = home / ".local/share/dev.torvi.desktop/control/endpoint.json.lock";
    // 300 tries with a 100 ms sleep after each give the old window about 30 seconds to exit.
    for (int i = 0; i < 300; ++i) {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        // A lock file that cannot be opened counts as free; a home in which no window has made the
        // file yet ends here on the first try.
        if (fd < 0) return true;
        // Non-blocking, so a held lock shows up as a failed try and not as a hang. The lock is
        // only a probe: closing the descriptor drops it again, which must happen before the next
        // window starts, or this process would itself be the running owner.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace

// Builds the journey in the order its parts depend on each other: scratch directory, answer files,
// service, the workspace on that service, then the window. On failure the half-built journey is
// destroyed on return, and its destructor runs `close`, so the teardown has to cope with a missing
// session.
std::expected<std::unique_ptr<InterfaceJourney>, std::string> InterfaceJourney::open(
    std::filesystem::path executable, InterfaceJourneyOptions options) {
    std::unique_ptr<InterfaceJourney> journey(new InterfaceJourney());
    journey->executable_ = std::move(executable);
    journey->scratch_ = std::make_unique<TempDirectory>();
    journey->home_ = journey->scratch_->path() / "home";
    // A script given by the caller is used where it lies and is not emptied; only the journey's
    // own file in the scratch directory is created here. `answer_picker` appends to whichever of
    // the two is in use.
    journey->picker_ = options.picker_script.value_or(journey->scratch_->path() / "picker");
    if (!options.picker_script) write_file(journey->picker_, "");
    journey->answers_ = journey->scratch_->path() / "command-answers";
    write_file(journey->answers_, "");
    journey->service_ = options.https
                            ? std::make_unique<FakeService>(FakeService::Transport::tls)
                            : std::make_unique<FakeService>();
    journey->workspace_ = std::make_unique<FakeWorkspace>(*journey->service_, options.workspace);
    // Moved last, since the lines above still read the picker script, the transport choice and the
    // workspace settings from `options`. From here on `start_session` reads the stored copy, at
    // the first start and at each restart.
    journey->options_ = std::move(options);
    if (auto started = journey->start_session(); !started) return std::unexpected(started.error());
    return journey;
}

// Starts a window on the journey's home and waits for the app's frame to be in the page. `open`
// and `restart` share it, so both windows get the same home, answer files and environment. If the
// frame never shows, `session_` stays set, and `close` can still read the page and the logs.
std::expected<void, std::string> InterfaceJourney::start_session() {
    ShellSessionOptions session_options;
    session_options.test_page = false;
    session_options.home = home_;
    session_options.reduced_motion = options_.reduced_motion;
    session_options.picker_script = picker_;
    session_options.environment = options_.environment;
    // Set after the caller's environment has been copied in, so the journey's own answer file wins
    // over an entry of the same name.
    session_options.environment["TORVI_TEST_COMMAND_ANSWERS"] = answers_.string();
    if (options_.https) {
        const auto authority = scratch_->path() / "authority.pem";
        // The window runs as another process, so it gets the test authority's certificate as a
        // file whose path the environment carries. The file is written before the window starts.
        write_file(authority, test_pki().ca_pem);
        session_options.environment["TORVI_TEST_CA_FILE"] = authority.string();
    }
    auto session = ShellSession::open(executable_, session_options);
    if (!session) return std::unexpected(session.error());
    session_ = std::move(*session);
    // An open session says nothing yet about the page; the frame's presence is the sign that the
    // interface has rendered and later steps have something to look at.
    auto rendered = wait_until("document.querySelector('#root .app-frame') !== null");
    if (!rendered) return std::unexpected(rendered.error());
    return {};
}

// Ends the window and starts another on the same home, service and workspace, so what the first
// one stored on disk is there for the second. When this returns an error from the lock wait, no
// session is open and `while_closed` has not run.
std::expected<void, std::string> InterfaceJourney::restart(const std::function<void()>& while_closed) {
    end_session();
    // A window started while the last one still holds the lock hands over and quits at once,
    // and its driver then waits for it without end.
    if (!wait_for_control_lock(home_)) return std::unexpected("the last window still holds the control lock");
    // Runs with no window open and the control lock free, which makes it the place to change files
    // in the home directory or the state of the service between two runs.
    if (while_closed) while_closed();
    return start_session();
}

// Appends one JSON value on a line of its own, so several answers can be queued ahead. The stream
// is a temporary: it is flushed and closed at the end of the statement, and the line is in the
// file before the caller triggers the picker.
void InterfaceJourney::answer_picker(const nlohmann::json& answer) {
    std::ofstream(picker_, std::ios::app) << answer.dump() << "\n";
}

// Appends a line that pairs a command with a value, for example {"command":"x","value":1}. Lines
// are added and earlier ones stay in place, so the file keeps the order in which the test gave its
// instructions.
void InterfaceJourney::answer_command(const std::string& name, const nlohmann::json& value) {
    std::ofstream(answers_, std::ios::app) << nlohmann::json{{"command", name}, {"value", value}}.dump() << "\n";
}

// Writes an instruction that names a marker file in its "until" member. For a command "x" the
// marker is "released-x" in the scratch directory, the same path that `release_command` builds, so
// both must be called with the same name.
void InterfaceJourney::hold_command(const std::string& name) {
    const auto released = scratch_->path() / ("released-" + name);
    // A marker left by an earlier release of the same command would make the new hold look
    // released from the start. It has to go before the instruction is appended, since the window
    // may read the file at once.
    std::filesystem::remove(released);
    std::ofstream(answers_, std::ios::app)
        << nlohmann::json{{"command", name}, {"until", released.string()}}.dump() << "\n";
}

// Creates the marker that `hold_command` named, then appends a line with the command alone,
// carrying neither "value" nor "until", as the latest instruction for it.
void InterfaceJourney::release_command(const std::string& name) {
    write_file(scratch_->path() / ("released-" + name), "");
    std::ofstream(answers_, std::ios::app) << nlohmann::json{{"command", name}}.dump() << "\n";
}

// Writes the credential to connect with and returns its path. Without a member, or with the
// workspace's own user, it is the workspace's existing device; another member gets a device
// through `add_device` on each call. The file name is fixed, so a later call overwrites the
// credential of the one before.
std::filesystem::path InterfaceJourney::credential_file(std::optional<std::string> member) {
    nlohmann::json credential = {{"workspace_id", workspace_->workspace_id()},
                                 {"user_id", workspace_->user_id()},
                                 {"device_id", workspace_->device_id()},
                                 {"token", workspace_->token()}};
    if (member && *member != workspace_->user_id()) credential = workspace_->add_device(*member);
    // Set after the choice of device, so that both kinds of credential carry the same far-off
    // expiry.
    credential["expires_at"] = "2099-01-01T00:00:00Z";
    const auto file = scratch_->path() / "device-credential.json";
    write_file(file, credential.dump());
    return file;
}

// Connects the window to the fake service as the given member, or as the workspace's own user. A
// reply with a value only says that the command succeeded; the journey counts as connected once
// the status in the page reads "Live sync".
std::expected<void, std::string> InterfaceJourney::connect_as(std::optional<std::string> member) {
    // The picker's answer is queued before the command is invoked, because `invoke` returns only
    // with the command's reply, too late to supply an answer.
    answer_picker({{"paths", {credential_file(std::move(member)).string()}}});
    const auto reply = session_->invoke("connect_workspace", {{"serverUrl", service_->origin() + "/"}});
    if (!reply.contains("value")) return std::unexpected("connect_workspace answered " + reply.dump());
    auto online = wait_until("document.querySelector('.app-status')?.textContent === 'Live sync'",
                             std::chrono::seconds(60));
    if (!online) return std::unexpected(online.error());
    return {};
}

namespace {

// The last `count` lines of a file.
std::deque<std::string> last_lines(const std::filesystem::path& file, std::size_t count) {
    std::ifstream in(file);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (last.size() > count) last.pop_front();
    }
    return last;
}

}  // namespace

// Records how the session ended, then destroys it. `restart` and `close` both come through here;
// without a session it does nothing, so a second call is harmless. The findings gather in `end_`,
// which outlives the single session.
void InterfaceJourney::end_session() {
    if (!session_) return;
    auto& driver = session_->driver();
    // The driver belongs to the session, so both questions to it have to be asked before the reset
    // below.
    const auto driver_end = driver.driver_end();
    // Only a driver that ended before its browser counts as a driver fault: a driver that goes
    // after the window is not the cause. The first fault is kept, so a later session cannot
    // overwrite the original reason.
    if (driver_end && driver_end->before_browser && !end_.driver_fault) {
        std::string fault = driver_end->how + "; the driver's log ends:\n";
        for (const auto& line : last_lines(home_ / "webdriver.log", 40)) fault += "  " + line + "\n";
        end_.driver_fault = fault;
    } else if (driver.browser_ended()) {
        end_.window_ended = true;
    }
    session_.reset();
}

// Saves evidence if the test has failed, tears everything down and reports how the sessions ended.
// It may be called more than once: the destructor calls it again, finds no session, skips the
// evidence and gets the same `end_` back.
JourneyEnd InterfaceJourney::close() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Evidence needs a live session, whose page is read, and a current test, whose name makes the
    // file names. A passing test leaves no files behind.
    if (session_ && test && ::testing::Test::HasFailure()) {
        const std::filesystem::path directory = "test-artifacts";
        // Shared by the directory and copy calls below, so that a missing log or an unwritable
        // directory does not throw in the middle of the teardown.
        std::error_code ignored;
        std::filesystem::create_directories(directory, ignored);
        const std::string stem = std::string(test->test_suite_name()) + "." + test->name();
        // Read first and while the session is open: the text comes from the live page. If the
        // window has already gone, the file holds the driver's error in angle brackets instead.
        std::ofstream(directory / (stem + ".page.txt")) << visible_text() << "\n";
        nlohmann::json log = nlohmann::json::array();
        for (const auto& request : service_->requests())
            log.push_back({{"method", request.method}, {"target", request.target}, {"body", request.body}});
        // A request's body may be bytes (an image's upload), which JSON cannot hold as they are.
        std::ofstream(directory / (stem + ".requests.json"))
            << log.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        // The whole of both driver logs: a fault of the driver may lie further back than their ends.
        const auto driver_log = home_ / "webdriver.log";
        std::filesystem::copy_file(driver_log, directory / (stem + ".webdriver.log"),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
        std::filesystem::copy_file(WebDriver::command_log_of(driver_log),
                                   directory / (stem + ".webdriver-commands.log"),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
        std::cerr << "page text, requests and the driver's logs: "
                  << std::filesystem::absolute(directory / stem) << ".*\n";
        // The window's own output ends up in the driver's log: its last lines say why a window
        // that ended under the test ("invalid session id") did, where only the log of a run is kept.
        std::cerr << "the driver's log ends:\n";
        for (const auto& line : last_lines(home_ / "webdriver.log", 40)) std::cerr << "  " << line << "\n";
        std::cerr << "the last commands to the driver:\n";
        for (const auto& line : last_lines(WebDriver::command_log_of(home_ / "webdriver.log"), 24))
            std::cerr << "  " << line << "\n";
    }
    // The session goes first: its screenshot is taken while the window still shows the page.
    end_session();
    // The workspace was built on the service, so it is released before it, and both go only after
    // the window that talks to them.
    workspace_.reset();
    service_.reset();
    return end_;
}

InterfaceJourney::~InterfaceJourney() { (void)close(); }

// Runs a script that may finish later. WebDriver passes its completion callback as the last
// argument; the prefix names it `done`, and the body must call it with the result, or the script
// runs into the driver's timeout. The body must not declare a `done` of its own.
std::expected<nlohmann::json, std::string> InterfaceJourney::script(const std::string& body) {
    return driver().execute_async("const done = arguments[arguments.length - 1];\n" + body);
}

// Evaluates the expression about every 50 ms until it is truthy and returns that value, so a
// caller can wait for something and read it in one step. It looks at least once, even with a
// deadline of zero. A script error counts as "not yet" and is retried, since the page may still be
// loading; only the last one appears in the message.
std::expected<nlohmann::json, std::string> InterfaceJourney::wait_until(
    const std::string& expression, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    nlohmann::json last;
    for (;;) {
        // The text is placed inside a return in parentheses, so it must be a single expression;
        // callers that need statements wrap them in an arrow function that is called on the spot.
        auto value = driver().execute("return (" + expression + ");");
        if (value) {
            last = *value;
            // Follows JavaScript's idea of truth on the JSON that came back: null, false, 0 and
            // the empty string keep the loop going, while an empty array or object ends it.
            const bool truthy = !(last.is_null() || last == false || last == 0 || last == "");
            if (truthy) return last;
        }
        // Nothing answers any more once the driver or the window has ended.
        if (std::chrono::steady_clock::now() >= end ||
            (!value && (driver().driver_end() || driver().browser_ended()))) {
            return std::unexpected("the page never showed " + expression + " (last: " +
                                   (value ? last.dump() : value.error()) + ")");
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Waits for the expression and records a failure with the page's visible text if it never holds.
// The failure is not fatal, so the caller carries on; what follows must cope with a page that did
// not get there.
void InterfaceJourney::expect_page(const std::string& expression) {
    // A loaded machine running the sanitizers can take tens of seconds over one step. Once a
    // step has failed, the steps after it rarely recover: a short look each keeps the journey
    // within the test's time limit, so it ends with its own failure, page text and screenshot.
    const auto limit = ::testing::Test::HasFailure() ? std::chrono::seconds(2) : std::chrono::seconds(60);
    auto shown = wait_until(expression, limit);
    EXPECT_TRUE(shown) << shown.error() << "\n" << visible_text();
}

// Makes an element ready for a real click. The argument is a JavaScript expression that yields the
// element, and it is evaluated afresh in each poll, so an element replaced by a new render is
// picked up.
void InterfaceJourney::bring_into_reach(const std::string& element) {
    const std::string found = "(" + element + ")";
    // Scrolling into view may also scroll the document, which would push the app's frame out of
    // place; the document is therefore set back to the top, and only inner regions keep their new
    // position.
    expect_page("(() => { const e = " + found + "; if (!e) return false;"
                "e.scrollIntoView({ block: 'center' }); document.scrollingElement.scrollTop = 0; return true; })()");
    // Asks what lies at the middle of the element's box. The element or something inside it must
    // be hit, so an overlay on top, or a box outside the viewport, keeps the wait going.
    expect_page("(() => { const e = " + found + "; const box = e?.getBoundingClientRect(); if (!box) return false;"
                "const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);"
                "return !!hit && e.contains(hit); })()");
}

// Clears the field, types the text and reads the value back, up to three times, because a render
// in between can replace or reset what was typed. A driver error ends it at once through the fatal
// assertions, which return from this function only; the caller goes on.
void InterfaceJourney::type_into(const std::string& css, const std::string& text) {
    const std::string field = "document.querySelector(" + nlohmann::json(css).dump() + ")";
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The optional chaining makes a missing field yield undefined, which is not equal to
        // false, so this waits for the field to exist as well as to be enabled.
        expect_page(field + "?.disabled === false");
        // Looked up again in each attempt, since the element found before may have been replaced
        // in the page.
        auto element = driver().find_element(css);
        ASSERT_TRUE(element) << element.error();
        ASSERT_TRUE(driver().clear(*element));
        auto sent = driver().send_keys(*element, text);
        ASSERT_TRUE(sent) << sent.error();
        if (page_value(field + "?.value") == text) return;
    }
    ADD_FAILURE() << css << " never held " << text << ": " << page_value(field + "?.value");
}

// Evaluates once, without waiting. A failed script is recorded as a test failure and gives null,
// so the result can be compared without a further check.
nlohmann::json InterfaceJourney::page_value(const std::string& expression) {
    auto value = driver().execute("return (" + expression + ");");
    EXPECT_TRUE(value) << value.error();
    return value ? *value : nlohmann::json();
}

// Finds the first rendered element that matches the selector and whose "aria-label", or else its
// text, equals the name exactly after trimming. The page marks the match with an attribute, and
// the driver then finds it by that mark, which turns a search in JavaScript into an element the
// driver can click.
std::expected<WebElement, std::string> InterfaceJourney::named(const std::string& selector,
                                                               const std::string& name) {
    // The number grows with each call, so a mark left in the page by an earlier search cannot
    // match: the first call looks for "n1", the second for "n2". An element found twice simply
    // carries the later mark.
    const std::string mark = "n" + std::to_string(++marks_);
    auto found = wait_until(
        "(() => { const e = [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
            ")].find((e) => e.getClientRects().length > 0 && "
            "((e.getAttribute('aria-label') ?? e.textContent).trim() === " + nlohmann::json(name).dump() +
            ")); if (e) e.setAttribute('data-named', " + nlohmann::json(mark).dump() + "); return !!e; })()",
        std::chrono::seconds(60));
    if (!found) return std::unexpected(found.error() + "\n" + visible_text());
    return driver().find_element("[data-named='" + mark + "']");
}

namespace {

// Each shown control's accessible name as the web view computes it, reckoned in the page: by its
// labelling elements, its "aria-label", its labels (with the value, or else the placeholder, of a
// field inside one), the text of its content where its role takes its name from there (images by
// their "alt", hidden parts left out), then its "title" and its placeholder. Only what is rendered counts: a box of its own, not hidden by
// the page, nor folded away in a closed disclosure (whose content keeps its boxes but leaves the
// accessibility tree). Each control is marked with "data-control" (its place in the list) until
// the next reckoning. The web view's own label (WebDriver's "computedlabel") is not asked: the
// window ends on an assertion of the web view when its page's process goes away while one is
// being computed.
constexpr std::string_view control_names_script = R"JS(
const selector = arguments[0];
const focused = arguments[1];
const squash = (t) => (t ?? '').replace(/\s+/g, ' ').trim();
const hidden = (e) => e.getAttribute('aria-hidden') === 'true' ||
  getComputedStyle(e).display === 'none' || getComputedStyle(e).visibility === 'hidden';
const folded = (e) => {
  for (let d = e.parentElement?.closest('details:not([open])'); d; d = d.parentElement?.closest('details:not([open])')) {
    const summary = d.querySelector(':scope > summary');
    if (!summary?.contains(e)) return true;
  }
  return false;
};
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && !folded(e);
const fromContent = new Set(['button', 'link', 'checkbox', 'radio', 'switch', 'tab', 'menuitem',
  'menuitemcheckbox', 'menuitemradio', 'option', 'treeitem', 'cell', 'columnheader', 'rowheader',
  'heading', 'tooltip']);
const implicitRole = (e) => ({ BUTTON: 'button', A: 'link', SUMMARY: 'button', OPTION: 'option',
  SELECT: 'combobox', TEXTAREA: 'textbox', DIALOG: 'dialog' })[e.tagName] ??
  (e.tagName === 'INPUT' ? ({ checkbox: 'checkbox', radio: 'radio', range: 'slider', number: 'spinbutton',
    search: 'searchbox', button: 'button', submit: 'button', reset: 'button', image: 'button' })[e.type] ?? 'textbox' : '');
const role = (e) => (e.getAttribute('role') ?? '').split(/\s+/)[0] || implicitRole(e);
const content = (node) => {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  if (node.nodeType !== Node.ELEMENT_NODE || hidden(node)) return '';
  const label = squash(node.getAttribute('aria-label'));
  if (label) return ' ' + label + ' ';
  if (node.tagName === 'IMG' || node.getAttribute('role') === 'img') return ' ' + squash(node.getAttribute('alt')) + ' ';
  if (node instanceof SVGElement) return ' ' + squash(node.querySelector('title')?.textContent) + ' ';
  // A field inside a label adds its value to the name, or its placeholder while it is empty.
  if (node.tagName === 'INPUT' || node.tagName === 'TEXTAREA') return ' ' + (node.value || node.placeholder || '') + ' ';
  if (node.tagName === 'SELECT') return ' ' + (node.selectedOptions[0]?.textContent ?? '') + ' ';
  let text = '';
  for (const child of node.childNodes) text += content(child);
  return getComputedStyle(node).display === 'inline' ? text : ' ' + text + ' ';
};
const name = (e) => {
  const by = (e.getAttribute('aria-labelledby') ?? '').split(/\s+/).filter(Boolean)
    .map((id) => document.getElementById(id)).filter(Boolean);
  const labelled = squash(by.map((r) => squash(r.getAttribute('aria-label')) || squash(content(r))).join(' '));
  if (labelled) return labelled;
  const label = squash(e.getAttribute('aria-label'));
  if (label) return label;
  if (e.tagName === 'INPUT' && ['button', 'submit', 'reset'].includes(e.type))
    return squash(e.value) || ({ submit: 'Submit', reset: 'Reset' })[e.type] || '';
  if (e.tagName === 'INPUT' && e.type === 'image') return squash(e.alt);
  const labels = squash([...(e.labels ?? [])].map((l) => content(l)).join(' '));
  if (labels) return labels;
  if (fromContent.has(role(e))) {
    const text = squash(content(e));
    if (text) return text;
  }
  return squash(e.getAttribute('title')) || squash(e.getAttribute('placeholder'));
};
document.querySelectorAll('[data-control]').forEach((e) => e.removeAttribute('data-control'));
const controls = focused ? [document.activeElement].filter((e) => e && e !== document.body)
  : [...document.querySelectorAll(selector)].filter(shown);
return controls.map((e, i) => {
  e.setAttribute('data-control', String(i));
  return { name: name(e), role: role(e), markup: Array.from(e.outerHTML).slice(0, 400).join('') };
});
)JS";

}  // namespace

// Runs the script above over all shown controls, or, with `focused`, over the focused element
// alone, whether or not the selector covers it. Focus on the body gives an empty list. The markup
// is cut to 400 characters, enough to recognise a control in a message. Each call renumbers
// "data-control", so marks from an earlier call no longer hold.
std::expected<std::vector<ControlName>, std::string> InterfaceJourney::control_names(bool focused) {
    auto found = driver().execute(std::string(control_names_script),
                                  nlohmann::json::array({std::string(control_selector), focused}));
    if (!found) return std::unexpected(found.error());
    if (!found->is_array()) return std::unexpected("not a list: " + found->dump());
    std::vector<ControlName> names;
    for (const auto& control : *found)
        names.push_back({control.value("name", ""), control.value("role", ""), control.value("markup", "")});
    return names;
}

// Reports each nameless control as a failure of its own, with its role and markup, so one run
// shows them all.
void InterfaceJourney::expect_controls_named() {
    auto names = control_names();
    ASSERT_TRUE(names) << names.error();
    for (const auto& control : *names)
        if (control.name.empty()) ADD_FAILURE() << "a control without a name: role " << control.role << ", " << control.markup;
}

// Presses Tab `count` times and notes the name of what has the focus after each press, starting
// from wherever the focus is now. Entry 0 is thus the control after the first press. A control
// without a name gives an empty string, unlike the placeholder for no focus; on a driver error the
// list stays shorter than `count`.
std::vector<std::string> InterfaceJourney::tab_sequence(std::size_t count) {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < count; ++i) {
        auto pressed = driver().perform(Actions().press(keys::tab));
        if (!pressed) {
            ADD_FAILURE() << pressed.error();
            break;
        }
        auto focused = control_names(true);
        if (!focused) {
            ADD_FAILURE() << focused.error();
            break;
        }
        labels.push_back(focused->empty() ? "<nothing focused>" : focused->front().name);
    }
    return labels;
}

// Sets the size of the page, not of the window, by correcting the window until the page measures
// as asked. It gives up after 20 looks, about two seconds apart from the driver's own time.
std::expected<void, std::string> InterfaceJourney::size_viewport(int width, int height) {
    const std::string measure = "return [window.innerWidth, window.innerHeight];";
    nlohmann::json seen;
    // The frame's size is the difference between the window and its page; a resize may settle
    // a moment after the driver answers.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto rect = driver().window_rect();
        auto inner = driver().execute(measure);
        if (!rect || !inner) return std::unexpected(rect ? inner.error() : rect.error());
        seen = *inner;
        // The missing pixels are added to the window's present size. If 960 is wanted and a window
        // of 960 shows a page of 944, dx is 16 and the window is asked for 976.
        const int dx = width - (*inner)[0].get<int>();
        const int dy = height - (*inner)[1].get<int>();
        if (dx == 0 && dy == 0) return {};
        // Only the looks 0, 4, 8, 12 and 16 ask for a new size. The three after each of them
        // merely wait, so a resize that has not settled is not corrected a second time from stale
        // measurements.
        if (attempt % 4 == 0 &&
            !driver().set_window_rect({rect->x, rect->y, rect->width + dx, rect->height + dy}))
            return std::unexpected("the window could not be resized");
        std::this_thread::sleep_for(100ms);
    }
    return std::unexpected("the viewport stayed " + seen.dump() + ", not " + std::to_string(width) +
                           "x" + std::to_string(height));
}

// Checks that shown checkboxes, radios and selects under the root carry the app's own style: no
// native appearance, the expected fill for their state, and a solid border. Fieldsets must not
// have the grooved border that browsers give by default. The expected colours are computed values,
// so a change to the theme's colours has to be made here too.
std::string InterfaceJourney::native_control_faults(const std::string& css) {
    const std::string faults =
        "(() => { const faults = []; const root = document.querySelector(" + nlohmann::json(css).dump() + ");"
        "if (!root) return 'nothing matches " + css + "';"
        "const field = (e) => e.matches(':disabled') ? 'rgb(41, 44, 50)' : 'rgb(37, 40, 46)';"
        "[...root.querySelectorAll('input[type=checkbox], input[type=radio], select')]"
        "  .filter((e) => e.getClientRects().length > 0).forEach((e) => {"
        "  const style = getComputedStyle(e);"
        "  const name = (e.type || e.tagName) + ' ' + (e.getAttribute('aria-label') || e.closest('label')?.textContent.trim() || '');"
        "  if (style.appearance !== 'none') faults.push(name + ': drawn by the web view');"
        "  const fill = e.tagName === 'SELECT' || !e.checked ? field(e) : 'rgb(141, 170, 251)';"
        "  if (style.backgroundColor !== fill) faults.push(name + ': background ' + style.backgroundColor);"
        "  if (style.borderTopStyle !== 'solid') faults.push(name + ': no border'); });"
        "[...root.querySelectorAll('fieldset')].filter((e) => e.getClientRects().length > 0).forEach((e) => {"
        "  const style = getComputedStyle(e);"
        "  if (style.borderTopStyle === 'groove') faults.push('fieldset ' + (e.querySelector('legend')?.textContent ?? '') +"
        "    ': drawn by the web view'); });"
        "return faults.join('; '); })()";
    // A colour may still be on its way through the control's transition.
    if (wait_until(faults + " === ''", std::chrono::seconds(5))) return {};
    // Read once more after the wait has run out, to give the list of faults itself and not the
    // result of the comparison. A failed script gives null, which comes back as the text "null"
    // and so still reads as a fault.
    const nlohmann::json seen = page_value(faults);
    return seen.is_string() ? seen.get<std::string>() : seen.dump();
}

namespace {

// The audits return a string. Anything else is dumped as JSON, so the null of a failed script
// becomes "null" and is not mistaken for an empty, faultless result.
std::string page_text(const nlohmann::json& seen) {
    return seen.is_string() ? seen.get<std::string>() : seen.dump();
}

}  // namespace

// Checks that the app's frame fills the window and that nothing around the content region has
// scrolled. The walk starts at the region's parent, so the region itself may scroll freely. The
// frame must begin at exactly 0,0, while its bottom edge may be off by one pixel, for fractional
// heights.
std::string InterfaceJourney::frame_scroll_faults() {
    return page_text(page_value(
        "(() => { const faults = []; const page = document.scrollingElement;"
        "if (page.scrollTop || page.scrollLeft) faults.push(`the page by ${page.scrollLeft},${page.scrollTop}`);"
        "const content = document.querySelector('#root .content');"
        "if (!content) return 'no content region';"
        "for (let e = content.parentElement; e && e !== page; e = e.parentElement)"
        "  if (e.scrollTop || e.scrollLeft)"
        "    faults.push(`${e.tagName.toLowerCase()}.${e.className} by ${e.scrollLeft},${e.scrollTop}`);"
        "const frame = document.querySelector('#root .app-frame').getBoundingClientRect();"
        "if (frame.top !== 0 || frame.left !== 0 || Math.abs(frame.bottom - innerHeight) > 1)"
        "  faults.push(`the frame at ${frame.left},${frame.top} to ${frame.bottom} of ${innerHeight}`);"
        "return faults.join('; '); })()"));
}

// Looks for text that is cut off without an ellipsis or without a way to read it in full. The
// hover text may sit in "title" or "data-tooltip" on the element or an ancestor, and must contain
// the whole text. One pixel of overflow is allowed: 181 in a width of 180 passes, 182 does not.
// Line-clamped text is excused from the ellipsis check, and boxes under two pixels wide are
// skipped, as they show no text to a reader.
std::string InterfaceJourney::clipped_text_faults(const std::string& css) {
    return page_text(page_value(
        "(() => { const faults = []; const root = document.querySelector(" + nlohmann::json(css).dump() + ");"
        "if (!root) return 'nothing matches " + css + "';"
        "const full = (e) => e.textContent.replace(/\\s+/g, ' ').trim();"
        "const shows = (e, text) => { for (let a = e; a; a = a.parentElement) {"
        "  const tip = a.getAttribute('title') ?? a.getAttribute('data-tooltip');"
        "  if (tip && tip.replace(/\\s+/g, ' ').includes(text)) return true; } return false; };"
        "for (const e of root.querySelectorAll('*')) {"
        "  if (e.closest('input, select, textarea, svg, [hidden], [inert]') || e.getClientRects().length === 0) continue;"
        "  const style = getComputedStyle(e);"
        "  if (style.visibility !== 'visible') continue;"
        "  const clips = style.overflowX === 'hidden' || style.overflowX === 'clip';"
        "  const clamped = style.webkitLineClamp && style.webkitLineClamp !== 'none';"
        "  const cut = clips && e.scrollWidth > e.clientWidth + 1 || clamped && e.scrollHeight > e.clientHeight + 1;"
        "  const text = full(e);"
        "  if (!cut || text === '' || e.clientWidth < 2) continue;"
        "  const name = `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} '${text.slice(0, 40)}'`;"
        "  if (!clamped && style.textOverflow !== 'ellipsis') faults.push(name + ': no ellipsis');"
        "  if (!shows(e, text)) faults.push(name + ': not shown in full on hover');"
        "}"
        // A label that wraps or runs past its button is cut off by whatever lies beyond it.
        "for (const button of root.querySelectorAll('button')) {"
        "  if (button.closest('[hidden], [inert]') || button.getClientRects().length === 0) continue;"
        "  const box = button.getBoundingClientRect();"
        "  for (const e of button.querySelectorAll('*')) {"
        "    if (![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '')) continue;"
        "    const r = e.getBoundingClientRect();"
        "    if (r.bottom > box.bottom + 1 || r.right > box.right + 1)"
        "      faults.push(`${e.tagName.toLowerCase()}.${[...e.classList].join('.')} '${full(e).slice(0, 40)}': runs past its button`);"
        "  }"
        "}"
        "return faults.join('; '); })()"));
}

// Runs the same look at 1440x900 and then at 960x700, with the size in the trace of any failure. A
// size that cannot be reached ends the run, since a look at the wrong size would say nothing. The
// window keeps the last size afterwards.
void InterfaceJourney::at_window_sizes(const std::function<void(const std::string& size)>& look) {
    for (const auto& [width, height] : {std::pair{1440, 900}, std::pair{960, 700}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        auto sized = size_viewport(width, height);
        if (!sized) {
            ADD_FAILURE() << sized.error();
            return;
        }
        look(size);
    }
}

// Saves a picture only where the environment names a directory, so ordinary runs skip the cost. A
// picture that cannot be saved does not fail the test.
void InterfaceJourney::screenshot(const std::string& name) {
    const char* directory = std::getenv("TORVI_JOURNEY_SCREENSHOTS");
    if (!directory || *directory == '\0') return;
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    const auto file = std::filesystem::path(directory) / (name + ".png");
    if (driver().save_screenshot(file)) std::cerr << "screenshot: " << file << "\n";
}

// Returns the page's text as the driver sees it, without hidden parts. An error comes back in
// angle brackets in place of the text, so failure messages and `close` can use it even when the
// window is gone.
std::string InterfaceJourney::visible_text() {
    auto body = driver().find_element("body");
    if (!body) return "<" + body.error() + ">";
    auto text = driver().text(*body);
    return text ? *text : "<" + text.error() + ">";
}

}  // namespace torvi::testing
