#pragma once
// The desktop shell driven through its real window: a `torvi` test build started by
// WebKitWebDriver with "--automation" (and "--test-page" unless the interface's own page is
// wanted), a temporary HOME (kept when given) and an application id of its own, so that
// further launches with the same HOME, display and bus meet this window. Commands are invoked
// from the page and answer {"value": …} or {"error": "…"}; the test page keeps every event's
// payload in order. A session closed while the current test has failed leaves a screenshot in
// "test-artifacts". One thread.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/webdriver.h"
#include "torvi/testing/x_input.h"

namespace torvi::testing {

struct ShellSessionOptions {
    // The test page; false opens the interface's own page.
    bool test_page = true;
    // A directory to use (and keep) as HOME; a new temporary one otherwise.
    std::optional<std::filesystem::path> home;
    // The picker script (TORVI_TEST_PICKER_SCRIPT).
    std::optional<std::filesystem::path> picker_script;
    // The toolkit's animations off in HOME's settings, so the page's reduced-motion query
    // matches.
    bool reduced_motion = false;
    // More arguments of the window's own launch (invitation links, for instance).
    std::vector<std::string> arguments;
    // More variables of the window's environment (TORVI_KILL_AT, TORVI_TEST_CA_FILE, …).
    std::map<std::string, std::string> environment;
};

struct Launch {
    int status = -1;  // the exit status; -1 when it did not end in time, -(signal) when killed
    std::string standard_error;
    // What its start-failure dialog showed (TORVI_TEST_START_FAILURE_DIALOG, which closes it
    // at once); empty when it showed none.
    std::string dialog;
};

class ShellSession {
  public:
    static std::expected<std::unique_ptr<ShellSession>, std::string> open(
        std::filesystem::path executable, ShellSessionOptions options = {});
    ~ShellSession();
    ShellSession(const ShellSession&) = delete;
    ShellSession& operator=(const ShellSession&) = delete;

    const std::filesystem::path& home() const { return home_; }
    const std::string& application_id() const { return application_id_; }
    // The control endpoint file of this HOME.
    std::filesystem::path endpoint() const;

    // Invokes the command with `args` as JSON, or with arguments built in the page by the
    // JavaScript expression `args_js` (for large inputs).
    nlohmann::json invoke(const std::string& name, const nlohmann::json& args);
    nlohmann::json invoke_js(const std::string& name, const std::string& args_js);
    // The same with a body beside the arguments, built in the page by `body_js` (a Blob or
    // bytes), as a paste or a drop sends an image.
    nlohmann::json invoke_with_body(const std::string& name, const std::string& args_js,
                                    const std::string& body_js);

    // The names of the shell commands the page called so far, in order.
    std::vector<std::string> commands() const;

    // Every payload of the event so far, in order; the same once `count` have arrived or
    // after 20 seconds.
    nlohmann::json events(const std::string& event);
    nlohmann::json wait_for(const std::string& event, std::size_t count);

    // Another `torvi` with the same HOME, display and bus, under this session's application id
    // unless another is given, waited for at most 90 seconds.
    Launch launch(const std::vector<std::string>& arguments,
                  const std::optional<std::string>& application_id = std::nullopt);

    // The window's process, the driver's child.
    pid_t window_pid() const;
    // Sends the signal to the window's process; true when it was gone within 20 seconds.
    bool signal(int number);

    WebDriver& driver() { return *driver_; }

  private:
    ShellSession() = default;
    static std::expected<void, std::string> start_window(
        ShellSession& session, const std::map<std::string, std::string>& environment,
        const std::vector<std::string>& arguments);

    std::filesystem::path executable_;
    std::filesystem::path home_;
    bool owns_home_ = false;
    std::string application_id_;
    // Held until the window and its driver are gone.
    std::unique_ptr<ParkedPointer> parked_pointer_;
    std::optional<WebDriver> driver_;
    std::size_t launches_ = 0;
};

}  // namespace torvi::testing
