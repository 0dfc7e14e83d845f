#pragma once
// A real window for tests: the desktop application with a test page on the asset origin and a
// few test commands, run on the test's main thread under the virtual display. The test body
// runs on the main thread once the page has called "page_ready"; it drives the page with
// `eval`, which keeps the main loop turning until the page answers.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "torvi/platform/desktop_application.h"

namespace torvi::platform::testing {

struct WindowFacts {
    std::string title;
    int default_width = 0;
    int default_height = 0;
    int minimum_width = 0;
    int minimum_height = 0;
    std::string background;  // the web view's background as rgb(…)
    bool prefers_dark = false;
    bool developer_extras = false;
    bool sandboxed = false;
    int icon_width = 0;  // 0 without an icon
    int icon_height = 0;
    bool icon_has_alpha = false;
};

// The window's own widgets, placed relative to the window's content.
struct WindowParts {
    bool titlebar_is_own = false;   // the window's title bar is our empty widget
    bool titlebar_visible = false;
    std::vector<std::pair<int, int>> buttons;  // close, minimise, maximise
    // Each button's name as assistive technology reads it, and its tooltip, in the same order.
    std::vector<std::string> button_names;
    std::vector<std::string> button_tooltips;
    std::pair<int, int> page_origin;
};

class TestWindow {
public:
    TestWindow();
    ~TestWindow();

    DesktopOptions& options() { return options_; }
    Runtime& runtime() { return runtime_; }
    DesktopHandle handle() const { return handle_; }

    // How long a run may take before it is ended as failed: the window is closed, and a
    // start-failure dialog still shown after it is ended by SIGTERM, as a user's would be.
    std::chrono::seconds watchdog{120};

    // Runs the application; `body` runs once the page is ready, and the run ends after it.
    // Returns the run's exit status.
    int run(std::function<void(TestWindow&)> body) { return run({}, std::move(body)); }
    // The same with these arguments after the program name.
    int run(std::vector<std::string> arguments, std::function<void(TestWindow&)> body);

    // Runs `body` as an async function in the page and returns its result (a string as it is,
    // anything else as JSON text), or the text of what it threw.
    std::expected<std::string, std::string> eval(const std::string& body);

    // The same, with a failure given as "failure: " and its text, for comparisons.
    std::string js(const std::string& body);

    // Turns the main loop until `done` holds; false when the deadline passed first.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::seconds deadline = std::chrono::seconds(60));

    // How many times the page called the command.
    int calls(const std::string& command) const;

    std::size_t refused_navigations();
    // Puts a page of another origin in the window and waits until it has loaded.
    bool load_foreign_page(const std::string& html, const std::string& base_uri);
    void crash_web_process();
    WindowFacts window_facts();
    WindowParts window_parts();
    std::pair<int, int> window_size();

    // Synthesises real primary-button presses (each with its release) on the web view at (x, y)
    // of the view, `clicks` of them in quick succession.
    void press(int x, int y, int clicks = 1);
    // How many window drags the page asked for.
    std::size_t drag_requests();
    // How many of the page's requests wait for the setup hook; callable from the hook.
    std::size_t held_requests();
    // Clicks close (0), minimise (1) or maximise (2).
    void click_window_button(int index);
    // How many native pickers the window shows unanswered.
    std::size_t open_pickers();
    // Sets `finalized` once the picker the window shows first is finalized; `finalized` must
    // outlive that picker.
    void watch_first_picker(bool& finalized);

private:
    Task<CommandResult> handle_command(CommandCall call);

    Runtime runtime_;
    DesktopOptions options_;
    DesktopHandle handle_;
    DesktopApplication* application_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, int> calls_;
};

}  // namespace torvi::platform::testing
