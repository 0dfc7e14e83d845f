#pragma once
// A WebDriver client over WebKitWebDriver, for end-to-end runs of the real window: scripts,
// elements found by CSS selector (click, keys, properties, text, computed role and label),
// input actions, the window rectangle and screenshots. The driver listens on a free loopback
// port only; every exchange has a deadline. Each command and its answer are appended, one line
// each, to a command log beside the driver's own log, so that a journey that failed shows what
// was asked of the driver last. One thread.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi::testing {

// An element of the page as the driver names it.
struct WebElement {
    std::string id;
    bool operator==(const WebElement&) const = default;
};

// Key values of the actions and of `send_keys`, as WebDriver spells them (UTF-8).
namespace keys {
inline constexpr std::string_view tab = "\xee\x80\x84";        // U+E004
inline constexpr std::string_view enter = "\xee\x80\x87";      // U+E007
inline constexpr std::string_view shift = "\xee\x80\x88";      // U+E008
inline constexpr std::string_view control = "\xee\x80\x89";    // U+E009
inline constexpr std::string_view alt = "\xee\x80\x8a";        // U+E00A
inline constexpr std::string_view escape = "\xee\x80\x8c";     // U+E00C
inline constexpr std::string_view backspace = "\xee\x80\x83";  // U+E003
inline constexpr std::string_view end = "\xee\x80\x90";          // U+E010
inline constexpr std::string_view home = "\xee\x80\x91";         // U+E011
inline constexpr std::string_view arrow_left = "\xee\x80\x92";   // U+E012
inline constexpr std::string_view arrow_up = "\xee\x80\x93";     // U+E013
inline constexpr std::string_view arrow_right = "\xee\x80\x94";  // U+E014
inline constexpr std::string_view arrow_down = "\xee\x80\x95";   // U+E015
}  // namespace keys

// A sequence of input actions for `perform`: keys, one mouse pointer and the wheel, in the
// order they were added (each step of one source is a pause for the others).
class Actions {
public:
    Actions& key_down(std::string_view key);
    Actions& key_up(std::string_view key);
    // Presses and releases `key` while `modifiers` are held.
    Actions& press(std::string_view key, const std::vector<std::string_view>& modifiers = {});
    // Moves the pointer to (x, y) in the viewport, or relative to the element's centre.
    Actions& pointer_move(int x, int y, const std::optional<WebElement>& origin = std::nullopt);
    Actions& pointer_down(int button = 0);
    Actions& pointer_up(int button = 0);
    // Scrolls by (dx, dy) with the wheel over (x, y) in the viewport.
    Actions& wheel(int x, int y, int dx, int dy);
    Actions& pause(std::chrono::milliseconds duration);

    nlohmann::json sources() const;

private:
    Actions& step(int source, nlohmann::json action);
    std::vector<nlohmann::json> key_, pointer_, wheel_;
};

struct WindowRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// True when the process is gone or only a zombie is left of it.
bool process_gone(pid_t pid);

class WebDriver {
public:
    // Starts /usr/bin/WebKitWebDriver on 127.0.0.1 and waits until it answers. `environment`
    // is added to this process's own for the driver and the browser it starts. The driver and
    // the browser write to `log_file`; the commands go to `command_log_of(log_file)`.
    static std::expected<WebDriver, std::string> start(
        std::map<std::string, std::string> environment, std::filesystem::path log_file);
    // "webdriver.log" → "webdriver-commands.log", in the same folder.
    static std::filesystem::path command_log_of(const std::filesystem::path& log_file);

    WebDriver(WebDriver&& other) noexcept;
    WebDriver& operator=(WebDriver&&) = delete;
    ~WebDriver();  // ends the session (closing the browser) and stops the driver

    // Opens a session on the browser executable started with `arguments`.
    std::expected<void, std::string> open_session(const std::filesystem::path& binary,
                                                  const std::vector<std::string>& arguments);

    // Runs a script in the page (WebDriver "execute/sync") with `arguments` and returns its value.
    std::expected<nlohmann::json, std::string> execute(const std::string& script,
                                                       const nlohmann::json& arguments = nlohmann::json::array());
    // Runs a script whose last argument is the callback that ends it ("execute/async").
    std::expected<nlohmann::json, std::string> execute_async(const std::string& script);

    std::expected<std::string, std::string> current_url();
    std::expected<std::string, std::string> title();
    // Asks the browser to navigate; the answer says whether the driver accepted the request.
    std::expected<void, std::string> navigate(const std::string& url);

    // Elements of the page matching a CSS selector, in document order.
    std::expected<std::vector<WebElement>, std::string> find_elements(const std::string& css);
    // The first element matching it; a failure when there is none.
    std::expected<WebElement, std::string> find_element(const std::string& css);
    std::expected<WebElement, std::string> active_element();

    std::expected<void, std::string> click(const WebElement& element);
    std::expected<void, std::string> clear(const WebElement& element);
    std::expected<void, std::string> send_keys(const WebElement& element, const std::string& text);

    // The element's DOM property (any JSON value) and content attribute (none when absent).
    std::expected<nlohmann::json, std::string> property(const WebElement& element,
                                                        const std::string& name);
    std::expected<std::optional<std::string>, std::string> attribute(const WebElement& element,
                                                                      const std::string& name);
    // The rendered text, as a user sees it.
    std::expected<std::string, std::string> text(const WebElement& element);
    // The role and the accessible name the browser computes.
    std::expected<std::string, std::string> computed_role(const WebElement& element);
    std::expected<std::string, std::string> computed_label(const WebElement& element);

    std::expected<void, std::string> perform(const Actions& actions);
    // Releases every key and button the actions left pressed.
    std::expected<void, std::string> release_actions();

    // Switches to the session's window again, which asks the browser to give it the focus.
    std::expected<void, std::string> focus_window();

    std::expected<WindowRect, std::string> window_rect();
    std::expected<WindowRect, std::string> set_window_rect(const WindowRect& rect);

    // Saves a PNG screenshot of the window; false when none could be taken.
    bool save_screenshot(const std::filesystem::path& file);

    // The process id of the browser the session started (the driver's child, held once the
    // session is open), or -1 while there is none.
    pid_t browser_pid() const;
    // The driver's process id, or -1 once it has ended.
    pid_t driver_pid() const;

    // How the driver ended on its own, and whether the browser still ran when that was first
    // seen (after every failed command, and at this driver's end): what tells a fault of the
    // driver from one of the window. Nothing while the driver runs.
    struct DriverEnd {
        std::string how;  // "WebKitWebDriver was killed by signal 6 (Aborted)"
        bool before_browser = false;
    };
    std::optional<DriverEnd> driver_end();
    // True once the browser the session started has ended, whatever ended it.
    bool browser_ended() const;

    // Keeps hold of the browser's helper processes (its web and network processes) as they are
    // now, so that this driver's end also waits for them, even once the browser was killed and
    // they were left as orphans: they may still write into the window's home after it ended.
    void hold_browser_family();

  private:
    WebDriver(pid_t driver, int port) : driver_(driver), port_(port) {}

    void log_command(std::string line);
    // Reaps the driver if it has ended, and notes how.
    void note_driver_end();

    // Waits for the browser to quit after its session ended; asks it to end, then ends it,
    // when it does not.
    static void end_browser(pid_t browser);

    std::expected<nlohmann::json, std::string> element_command(const std::string& method,
                                                               const WebElement& element,
                                                               const std::string& path,
                                                               const nlohmann::json& body);
    std::expected<nlohmann::json, std::string> command(const std::string& method,
                                                       const std::string& path,
                                                       const nlohmann::json& body);

    // Ends the held helper processes: waits for them, and kills those still running after that.
    void end_browser_family();

    pid_t driver_ = -1;
    int port_ = 0;
    std::string session_;
    std::unique_ptr<std::ofstream> commands_;
    pid_t browser_ = -1;
    int browser_fd_ = -1;  // the browser's process descriptor
    std::optional<DriverEnd> driver_end_;
    // The held helper processes' ids and process descriptors (so that no reused id is waited for).
    std::vector<std::pair<pid_t, int>> family_;
};

}  // namespace torvi::testing
