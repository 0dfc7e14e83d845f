#include "torvi/testing/webdriver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "http_exchange.h"
#include "torvi/crypto/base64.h"

extern char** environ;

namespace torvi::testing {

namespace {

using namespace std::chrono_literals;

// Longer than the script limit, so a slow page reports the script timeout rather than a cut exchange.
constexpr auto exchange_deadline = 150s;
constexpr auto driver_start_deadline = 30s;

}  // namespace

std::expected<WebDriver, std::string> WebDriver::start(std::map<std::string, std::string> environment,
                                                       std::filesystem::path log_file) {
    const auto port = free_loopback_port();
    if (!port) return std::unexpected(port.error());

    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        if (!environment.contains(text.substr(0, text.find('=')))) variables.push_back(text);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string program = "/usr/bin/WebKitWebDriver";
    std::string port_argument = "--port=" + std::to_string(*port);
    std::string host_argument = "--host=127.0.0.1";
    char* argv[] = {program.data(), port_argument.data(), host_argument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected("WebKitWebDriver could not be started");

    WebDriver driver(pid, *port);
    // Nothing announces that the driver listens; ask until it answers.
    const auto end = std::chrono::steady_clock::now() + driver_start_deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (auto reply = http_exchange(*port, "GET", "/status", "", 2s); reply && reply->status == 200) {
            return driver;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            driver.driver_ = -1;
            return std::unexpected("WebKitWebDriver ended at start");
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("WebKitWebDriver did not answer");
}

WebDriver::WebDriver(WebDriver&& other) noexcept
    : driver_(std::exchange(other.driver_, -1)),
      port_(other.port_),
      session_(std::exchange(other.session_, {})) {}

WebDriver::~WebDriver() {
    if (!session_.empty()) (void)command("DELETE", "/session/" + session_, nullptr);
    if (driver_ > 0) {
        kill(driver_, SIGTERM);
        int status = 0;
        waitpid(driver_, &status, 0);
    }
}

std::expected<nlohmann::json, std::string> WebDriver::command(const std::string& method,
                                                              const std::string& path,
                                                              const nlohmann::json& body) {
    const auto reply = http_exchange(port_, method, path, body.is_null() ? "" : body.dump(),
                                     exchange_deadline);
    if (!reply) return std::unexpected(reply.error());
    const auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("not JSON: " + reply->body);
    if (reply->status != 200) {
        return std::unexpected(parsed.value("/value/message"_json_pointer, std::string("HTTP ") +
                                                                             std::to_string(reply->status)));
    }
    return parsed.value("value", nlohmann::json());
}

std::expected<void, std::string> WebDriver::open_session(const std::filesystem::path& binary,
                                                         const std::vector<std::string>& arguments) {
    const nlohmann::json request = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", arguments}}}}}}}};
    auto value = command("POST", "/session", request);
    if (!value) return std::unexpected(value.error());
    session_ = value->value("sessionId", "");
    if (session_.empty()) return std::unexpected("no session id in " + value->dump());
    auto timeouts = command("POST", "/session/" + session_ + "/timeouts",
                            {{"pageLoad", 5000}, {"script", 120000}, {"implicit", 0}});
    if (!timeouts) return std::unexpected(timeouts.error());
    return {};
}

std::expected<nlohmann::json, std::string> WebDriver::execute(const std::string& script) {
    return command("POST", "/session/" + session_ + "/execute/sync",
                   {{"script", script}, {"args", nlohmann::json::array()}});
}

std::expected<nlohmann::json, std::string> WebDriver::execute_async(const std::string& script) {
    return command("POST", "/session/" + session_ + "/execute/async",
                   {{"script", script}, {"args", nlohmann::json::array()}});
}

std::expected<std::string, std::string> WebDriver::current_url() {
    auto value = command("GET", "/session/" + session_ + "/url", nullptr);
    if (!value) return std::unexpected(value.error());
    return value->get<std::string>();
}

std::expected<std::string, std::string> WebDriver::title() {
    auto value = command("GET", "/session/" + session_ + "/title", nullptr);
    if (!value) return std::unexpected(value.error());
    return value->get<std::string>();
}

std::expected<void, std::string> WebDriver::navigate(const std::string& url) {
    auto value = command("POST", "/session/" + session_ + "/url", {{"url", url}});
    if (!value) return std::unexpected(value.error());
    return {};
}

bool WebDriver::save_screenshot(const std::filesystem::path& file) {
    if (session_.empty()) return false;
    auto value = command("GET", "/session/" + session_ + "/screenshot", nullptr);
    if (!value || !value->is_string()) return false;
    const auto png = crypto::base64_decode(value->get<std::string>());
    if (!png) return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << *png;
    return static_cast<bool>(out);
}

pid_t WebDriver::browser_pid() const {
    if (driver_ <= 0) return -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = -1;
        rest >> state >> parent;
        if (parent == driver_ && state != "Z") return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

}  // namespace torvi::testing
