#pragma once
// One journey through the interface in the real window: a `ShellSession` on the interface's own
// page (its own HOME, application id and driver port) beside its own fake workspace service, so
// journeys run in parallel. Waits poll the page against a deadline. A journey whose test has
// failed leaves, beside the session's screenshot, the page's visible text, the fake's request
// log and the driver's own log and command log in "test-artifacts". One thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/testing/shell_session.h"

namespace torvi::testing {

struct InterfaceJourneyOptions {
    bool reduced_motion = false;
    // Without one the journey keeps its own script, answered line by line with `answer_picker`.
    std::optional<std::filesystem::path> picker_script;
    // The fake workspace's seed.
    nlohmann::json workspace = nlohmann::json::object();
    // The fake serves HTTPS with the test certificate, which the window trusts
    // (TORVI_TEST_CA_FILE); invitation links accept only "https://" servers.
    bool https = false;
    // More variables of the window's environment (a private DBUS_SESSION_BUS_ADDRESS, …).
    std::map<std::string, std::string> environment;
};

// How the drivers and windows of a journey ended under it, which decides whether the journey
// may run again (`rerun_journey`): only a driver that ended on its own while its window ran.
struct JourneyEnd {
    // How the driver ended, with the end of its log; nothing when no driver ended under the journey.
    std::optional<std::string> driver_fault;
    // A window ended under the journey (on its own, or killed by the test) before its driver did.
    bool window_ended = false;
};

// A control of the page and the accessible name it has.
struct ControlName {
    std::string name;
    std::string role;
    std::string markup;
};

class InterfaceJourney {
  public:
    // Opens the window and waits until the interface has rendered its root.
    static std::expected<std::unique_ptr<InterfaceJourney>, std::string> open(
        std::filesystem::path executable, InterfaceJourneyOptions options = {});
    ~InterfaceJourney();
    InterfaceJourney(const InterfaceJourney&) = delete;
    InterfaceJourney& operator=(const InterfaceJourney&) = delete;

    // Quits the window and starts it again with the same HOME, waiting for the root again;
    // `while_closed` runs in between, once the window has let go of its files.
    std::expected<void, std::string> restart(const std::function<void()>& while_closed = {});
    // Quits the window (leaving, when the test has failed, its artifacts and the end of the
    // driver's logs) and says how its drivers and windows ended; the destructor does the same.
    JourneyEnd close();

    // Appends the answer of the next native picker call to the journey's own script
    // ({"paths":[…]}, {"cancelled":true}, …).
    void answer_picker(const nlohmann::json& answer);
    // The shell's answer to every later call of the command, without running it (null and
    // values of any shape included).
    void answer_command(const std::string& name, const nlohmann::json& value);
    // Later calls of the command wait, until `release_command`, and then run as usual.
    void hold_command(const std::string& name);
    void release_command(const std::string& name);

    // A device credential file for the seed's own member and device, holding the fake's token;
    // for another member, a further device of theirs seeded in the fake.
    std::filesystem::path credential_file(std::optional<std::string> member = std::nullopt);
    // Connects the window to the fake workspace as that member (the seed's own by default): the
    // member's credential file imported through the scripted picker, then waits for "Live sync".
    std::expected<void, std::string> connect_as(std::optional<std::string> member = std::nullopt);

    ShellSession& session() { return *session_; }
    WebDriver& driver() { return session_->driver(); }
    FakeService& service() { return *service_; }
    FakeWorkspace& workspace() { return *workspace_; }

    // Runs `body` in the page with `done` to call with its result.
    std::expected<nlohmann::json, std::string> script(const std::string& body);
    // Evaluates the JavaScript expression until it is truthy or the deadline passes; its last
    // value, or a failure naming the expression.
    std::expected<nlohmann::json, std::string> wait_until(
        const std::string& expression, std::chrono::milliseconds deadline = std::chrono::seconds(20));

    // Adds a failure, with the page's text, unless the expression turns truthy in time.
    void expect_page(const std::string& expression);
    // The expression's value now (null, with a failure added, when it cannot be evaluated).
    nlohmann::json page_value(const std::string& expression);

    // Scrolls the element that the JavaScript expression names to the middle of its scrolling
    // regions (the page itself kept in place), then waits until a hit test at its centre finds
    // it: content out of view ("content-visibility: auto") is laid out for the scroll at once
    // but drawn, and hit, only from the next frame, and a click sent before then is refused as
    // not interactable.
    void bring_into_reach(const std::string& element);

    // Types `text` into the field once it is enabled, and again (three times at most, then a
    // failure) while the field does not hold it whole: a form that disables its fields while
    // it reads drops the keys sent meanwhile.
    void type_into(const std::string& css, const std::string& text);

    // The first shown element matching the selector whose accessible text (its "aria-label",
    // else its text, trimmed) is `name`, once one is shown, or a failure naming it.
    std::expected<WebElement, std::string> named(const std::string& selector, const std::string& name);

    // Every shown button, link, input, select, text area and ARIA control, and every open
    // dialog, with its accessible name as the page reckons it (not the web view's label: see
    // interface_journey.cpp), its role and the start of its markup; each is marked
    // "data-control=N", its place in the list, until the next call. With `focused`, only the
    // element that has the focus (none when the page's body has it).
    std::expected<std::vector<ControlName>, std::string> control_names(bool focused = false);
    // Adds a failure for every one of them without a name.
    void expect_controls_named();
    // The accessible names of the next `count` elements reached with Tab.
    std::vector<std::string> tab_sequence(std::size_t count);
    // The page's text as the user sees it.
    std::string visible_text();

    // Resizes the window until the page's viewport is `width` by `height` CSS pixels (the
    // window's frame around the page is not known ahead), or a failure saying what it got.
    std::expected<void, std::string> size_viewport(int width, int height);
    // What is wrong with the shown check boxes, radios, selects and field groups inside the
    // element that `css` selects: drawn by the web view instead of the theme, or not in the
    // theme's field colours (the accent when checked); empty when nothing.
    std::string native_control_faults(const std::string& css = "body");
    // What of the frame has scrolled (the page, or an element around the content region), or
    // left its place in the window; empty when nothing. Only a screen's own regions scroll at
    // the sizes the interface is drawn for.
    std::string frame_scroll_faults();
    // Every shown text inside the element that `css` selects that is cut off without ending
    // in an ellipsis, or whose whole text shows neither on hover (a tooltip of the element or
    // an ancestor) nor on focus, and every label that wraps or runs past its button; empty
    // when none.
    std::string clipped_text_faults(const std::string& css = "body");
    // Runs `look` with the viewport at each size the interface is drawn for, 1440 by 900 and
    // 960 by 700, naming it ("1440x900"); a failure names the size.
    void at_window_sizes(const std::function<void(const std::string& size)>& look);
    // Saves a screenshot of the window as `name`.png in the folder that the environment's
    // TORVI_JOURNEY_SCREENSHOTS names, when it names one: for a person to look at what a
    // journey drew.
    void screenshot(const std::string& name);

  private:
    InterfaceJourney() = default;
    std::expected<void, std::string> start_session();
    // Ends the current session, noting how its driver and window ended.
    void end_session();

    std::filesystem::path executable_;
    InterfaceJourneyOptions options_;
    std::unique_ptr<TempDirectory> scratch_;
    std::filesystem::path home_;
    std::filesystem::path picker_;
    std::filesystem::path answers_;
    std::unique_ptr<FakeService> service_;
    std::unique_ptr<FakeWorkspace> workspace_;
    std::unique_ptr<ShellSession> session_;
    int marks_ = 0;
    JourneyEnd end_;
};

}  // namespace torvi::testing
