#pragma once
// A WebDriver client over WebKitWebDriver, for end-to-end runs of the real window. The driver
// listens on a free loopback port only; every exchange has a deadline. One thread.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi::testing {

class WebDriver {
public:
    // Starts /usr/bin/WebKitWebDriver on 127.0.0.1 and waits until it answers. `environment`
    // is added to this process's own for the driver and the browser it starts.
    static std::expected<WebDriver, std::string> start(
        std::map<std::string, std::string> environment, std::filesystem::path log_file);

    WebDriver(WebDriver&& other) noexcept;
    WebDriver& operator=(WebDriver&&) = delete;
    ~WebDriver();  // ends the session (closing the browser) and stops the driver

    // Opens a session on the browser executable started with `arguments`.
    std::expected<void, std::string> open_session(const std::filesystem::path& binary,
                                                  const std::vector<std::string>& arguments);

    // Runs a script in the page (WebDriver "execute/sync") and returns its value.
    std::expected<nlohmann::json, std::string> execute(const std::string& script);
    // Runs a script whose last argument is the callback that ends it ("execute/async").
    std::expected<nlohmann::json, std::string> execute_async(const std::string& script);

    std::expected<std::string, std::string> current_url();
    std::expected<std::string, std::string> title();
    // Asks the browser to navigate; the answer says whether the driver accepted the request.
    std::expected<void, std::string> navigate(const std::string& url);

    // Saves a PNG screenshot of the window; false when none could be taken.
    bool save_screenshot(const std::filesystem::path& file);

    // The process id of the browser the session started (the driver's child), or -1 while
    // there is none.
    pid_t browser_pid() const;

  private:
    WebDriver(pid_t driver, int port) : driver_(driver), port_(port) {}

    std::expected<nlohmann::json, std::string> command(const std::string& method,
                                                       const std::string& path,
                                                       const nlohmann::json& body);

    pid_t driver_ = -1;
    int port_ = 0;
    std::string session_;
};

}  // namespace torvi::testing
