/*
 * Drives a browser through a spawned WebKitWebDriver: start() spawns the driver and polls its
 * status, open_session() obtains the session id that goes into the later paths, and the page
 * methods build a path and a JSON body for command(), which logs, sends and unwraps the answer.
 * The rest keeps track of processes. The browser is the driver's child and not this process's, so
 * it is found through /proc and then held by a process descriptor, as are its helpers. The
 * destructor depends on its order: browser first, then session, driver and helpers.
 */
#include "torvi/testing/webdriver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <thread>

#include "http_exchange.h"
#include "torvi/crypto/base64.h"
#include "torvi/testing/child_environment.h"

namespace torvi::testing {

namespace {

using namespace std::chrono_literals;

// Longer than the script limit, so a slow page reports the script timeout rather than a cut exchange.
constexpr auto exchange_deadline = 150s;
constexpr auto driver_start_deadline = 30s;
// How long a browser may take to quit on its own once its session is deleted, and to finish
// its shutdown (its leak check included) once asked to end.
constexpr auto browser_quit_deadline = 10s;
constexpr auto browser_exit_deadline = 60s;
// Enough of a command or an answer to know it again.
constexpr std::size_t command_log_width = 400;

// A process's stat as one read gives it, or nothing once the process is gone. Its read fails
// with ESRCH when the process ends meanwhile, which a stream iterator would throw.
std::string process_stat(const std::string& pid) {
    // Plain calls make the failed read visible as n <= 0, which gives the same empty string as a
    // process that was already gone.
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string{};
}

}  // namespace

// The state letter stands two characters after the last ')', as in "42 (a b) Z 1". Searching from
// the right gets past parentheses inside the command name. A zombie counts as gone because it has
// finished running and merely waits for its parent to reap it.
bool process_gone(pid_t pid) {
    const std::string stat = process_stat(std::to_string(pid));
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

namespace {

// Each running process's id under its parent's.
std::multimap<pid_t, pid_t> running_children() {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    // With the error code, a /proc that cannot be opened gives an empty map and no exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process directories are named by digits alone; the other entries of /proc are passed
        // over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = process_stat(name);
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        // The process ended between the listing and the read, so it has no parent to file it
        // under.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = -1;
        rest >> state >> parent;
        // Zombies are left out, so that browser_pid() does not take a child that has already ended
        // for the browser.
        if (state != "Z") children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// True once the process that the descriptor holds has ended.
bool descriptor_ended(int descriptor) {
    // A process descriptor becomes readable when its process ends. The timeout of 0 makes this a
    // look and not a wait.
    pollfd watched{.fd = descriptor, .events = POLLIN, .revents = 0};
    return ::poll(&watched, 1, 0) > 0;
}

// Polls every 50 ms, since waitpid works only on a process's own children and the browser belongs
// to the driver. A process already gone gives true at once, whatever the limit.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

std::expected<WebDriver, std::string> WebDriver::start(std::map<std::string, std::string> environment,
                                                       std::filesystem::path log_file) {
    const auto port = free_loopback_port();
    if (!port) return std::unexpected(port.error());

    ChildEnvironment child_environment(environment);

    std::string program = "/usr/bin/WebKitWebDriver";
    std::string port_argument = "--port=" + std::to_string(*port);
    std::string host_argument = "--host=127.0.0.1";
    // posix_spawn takes pointers to mutable characters, hence the named strings above, which live
    // until the call is done.
    char* argv[] = {program.data(), port_argument.data(), host_argument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the order they are added: standard output is opened on the log
    // first, and standard error then becomes a copy of it. The other way round, errors would go to
    // this process's own output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, child_environment.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected("WebKitWebDriver could not be started");

    // From here on the object owns the process, so the failure returns below end and reap the
    // driver through its destructor.
    WebDriver driver(pid, *port);
    driver.commands_ = std::make_unique<std::ofstream>(command_log_of(log_file), std::ios::trunc);
    // Nothing announces that the driver listens; ask until it answers.
    const auto end = std::chrono::steady_clock::now() + driver_start_deadline;
    while (std::chrono::steady_clock::now() < end) {
        // Each attempt gets 2 seconds of its own, so that one connection without an answer cannot
        // use up the whole 30.
        if (auto reply = http_exchange(*port, "GET", "/status", "", 2s); reply && reply->status == 200) {
            return driver;
        }
        int status = 0;
        // A driver that died early is noticed here, without waiting for the deadline.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has just reaped it. Clearing the id keeps the destructor from signalling or
            // waiting for a number that the system may hand out again.
            driver.driver_ = -1;
            return std::unexpected("WebKitWebDriver ended at start");
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("WebKitWebDriver did not answer");
}

std::filesystem::path WebDriver::command_log_of(const std::filesystem::path& log_file) {
    return log_file.parent_path() /
           (log_file.stem().string() + "-commands" + log_file.extension().string());
}

// Empties the source of its process ids, descriptors and session, so that the destructor of the
// moved-from object ends nothing and closes nothing. start() relies on this when it returns its
// local driver.
WebDriver::WebDriver(WebDriver&& other) noexcept
    : driver_(std::exchange(other.driver_, -1)),
      port_(other.port_),
      session_(std::exchange(other.session_, {})),
      commands_(std::move(other.commands_)),
      browser_(std::exchange(other.browser_, -1)),
      browser_fd_(std::exchange(other.browser_fd_, -1)),
      driver_end_(std::exchange(other.driver_end_, std::nullopt)),
      family_(std::exchange(other.family_, {})) {}

WebDriver::~WebDriver() {
    // Must come first: it clears driver_ if the driver has already ended, so the steps below
    // neither send a command to it nor signal its old id.
    note_driver_end();
    // Done while the browser still runs, because its helpers are found as its descendants and that
    // link is lost once it ends.
    hold_browser_family();
    const pid_t browser = browser_pid();
    // Asked to end first, so that it goes its own ordered way out: ending the session makes the
    // driver kill the browser, and a killed window leaves its socket directories behind.
    if (browser > 0) {
        kill(browser, SIGTERM);
        (void)gone_within(browser, browser_exit_deadline);
    }
    // Skipped when no session was opened or the driver is gone, as nobody would answer.
    if (!session_.empty() && driver_ > 0) (void)command("DELETE", "/session/" + session_, nullptr);
    // The driver ends its browser only after answering; ended itself before that, it would
    // leave the browser running with its profile's locks held, and the next window would find
    // a running owner.
    if (browser > 0) end_browser(browser);
    // The driver is this process's own child, so it has to be waited for, or it would stay behind
    // as a zombie.
    if (driver_ > 0) {
        kill(driver_, SIGTERM);
        int status = 0;
        waitpid(driver_, &status, 0);
    }
    // Comes after the browser's end, which is what lets the helpers finish by themselves.
    end_browser_family();
    if (browser_fd_ >= 0) ::close(browser_fd_);
}

// Walks down from the browser through one snapshot of the process table and opens a descriptor for
// each descendant not yet held. It may be called repeatedly: later calls add only newcomers, and
// once the browser has ended a call changes nothing and keeps what is held.
void WebDriver::hold_browser_family() {
    const pid_t browser = browser_pid();
    if (browser <= 0) return;
    const auto children = running_children();
    std::vector<pid_t> pending{browser};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            // Queued before the check for held ones, so that new children of a helper already held
            // are found too.
            pending.push_back(child->second);
            if (std::ranges::any_of(family_, [&](const auto& held) { return held.first == child->second; }))
                continue;
            const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, child->second, 0));
            // Opening fails when the process ended after the snapshot was taken; there is then
            // nothing to wait for.
            if (descriptor >= 0) family_.emplace_back(child->second, descriptor);
        }
    }
}

void WebDriver::end_browser_family() {
    // All helpers share one limit. If the first takes 4 of the 10 seconds, the next has 6 at most,
    // and once the time is up the remaining ones are only looked at.
    const auto wait_all = [this](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (const auto& [pid, descriptor] : family_) {
            pollfd watched{.fd = descriptor, .events = POLLIN, .revents = 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            (void)::poll(&watched, 1, static_cast<int>(std::max<long>(0, left.count())));
        }
    };
    // They end on their own once the browser's connection to them closed.
    wait_all(browser_quit_deadline);
    // The signal goes through the descriptor and not the id, so it cannot hit an unrelated process
    // that was given the same number later. A poll result of 0 means the helper still runs.
    for (const auto& [pid, descriptor] : family_) {
        pollfd watched{.fd = descriptor, .events = POLLIN, .revents = 0};
        if (::poll(&watched, 1, 0) == 0)
            (void)::syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
    }
    // SIGKILL takes effect a little later, so wait again before letting go of the descriptors.
    wait_all(browser_quit_deadline);
    for (const auto& [pid, descriptor] : family_) ::close(descriptor);
    family_.clear();
}

// The single way to the driver for an open client. It returns the "value" member of the answer, or
// a text that names the cause: how the driver ended, a failure of the exchange, or the driver's
// own error.
std::expected<nlohmann::json, std::string> WebDriver::command(const std::string& method,
                                                              const std::string& path,
                                                              const nlohmann::json& body) {
    // A null body sends nothing, as GET and DELETE want it, whereas an empty object is sent as
    // "{}".
    const std::string sent = body.is_null() ? "" : body.dump();
    log_command(method + " " + path + (sent.empty() ? "" : " " + sent));
    const auto reply = http_exchange(port_, method, path, sent, exchange_deadline);
    if (!reply) {
        log_command("  -> " + reply.error());
        // Nothing answers on the port once the driver has ended: say how it did.
        if (const auto ended = driver_end()) return std::unexpected(ended->how);
        return std::unexpected(reply.error());
    }
    log_command("  -> " + std::to_string(reply->status) + " " + reply->body);
    // Looked at right after the failure, so that the note on whether the browser still ran is as
    // fresh as it can be.
    if (reply->status != 200) note_driver_end();
    // The false turns exceptions off: text that is not JSON gives a discarded value, which is
    // tested next.
    const auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("not JSON: " + reply->body);
    if (reply->status != 200) {
        // The error's name too: a driver may give "stale element reference" with no message.
        const auto error = parsed.value("/value/error"_json_pointer, "HTTP " + std::to_string(reply->status));
        const auto message = parsed.value("/value/message"_json_pointer, std::string());
        return std::unexpected(message.empty() ? error : error + ": " + message);
    }
    // An answer without a "value" member gives JSON null.
    return parsed.value("value", nlohmann::json());
}

// Lines are flushed one by one, so the log is complete up to the last command even if the test
// process dies. Does nothing when there is no log stream, as in a moved-from object.
void WebDriver::log_command(std::string line) {
    if (!commands_) return;
    // The session's id says nothing, and a script or a screenshot may run to megabytes.
    if (!session_.empty())
        for (auto at = line.find("/session/" + session_); at != std::string::npos;
             at = line.find("/session/" + session_, at))
            line.replace(at, 9 + session_.size(), "");
    // The width applies to what remains after the session was taken out. With the session "abc",
    // "/session/abc/url" loses 9 + 3 characters and becomes "/url".
    if (line.size() > command_log_width) line = line.substr(0, command_log_width) + " …";
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Milliseconds since midnight UTC, as a day has 86,400,000 of them. A value of 45,296,789 is
    // printed as 12:34:56.789.
    const auto ms = now.count() % 86'400'000;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3'600'000),
                  static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    *commands_ << stamp << " " << line << "\n" << std::flush;
}

std::expected<void, std::string> WebDriver::open_session(const std::filesystem::path& binary,
                                                         const std::vector<std::string>& arguments) {
    const nlohmann::json request = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", arguments}}}}}}}};
    auto value = command("POST", "/session", request);
    if (!value) return std::unexpected(value.error());
    // Stored before the time limits are set, so that the destructor still ends the session if that
    // command fails.
    session_ = value->value("sessionId", "");
    if (session_.empty()) return std::unexpected("no session id in " + value->dump());
    // Held from now on: once the driver has ended, the browser is no longer found as its child.
    browser_ = browser_pid();
    // Until this descriptor is open, browser_pid() searches the driver's children; afterwards it
    // answers from the descriptor, which stays valid when the driver is gone.
    if (browser_ > 0) browser_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, browser_, 0));
    // The limits are in milliseconds. The script limit of 120 s stays below the exchange deadline
    // of 150 s, and an implicit wait of 0 makes a search for elements answer at once instead of
    // waiting for them to appear.
    auto timeouts = command("POST", "/session/" + session_ + "/timeouts",
                            {{"pageLoad", 5000}, {"script", 120000}, {"implicit", 0}});
    if (!timeouts) return std::unexpected(timeouts.error());
    return {};
}

// The script is the body of a function: it reads the passed values from `arguments` and has to use
// `return` to give a result.
std::expected<nlohmann::json, std::string> WebDriver::execute(const std::string& script,
                                                              const nlohmann::json& arguments) {
    return command("POST", "/session/" + session_ + "/execute/sync",
                   {{"script", script}, {"args", arguments}});
}

// No arguments are passed, so the callback is arguments[0], and what the script hands to it
// becomes the result.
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

namespace {

// The key W3C WebDriver names an element reference with.
constexpr std::string_view element_key = "element-6066-11e4-a52e-4f735466cecf";

// A reference is an object with the id under element_key. Anything else, null included, becomes a
// failure that quotes the value.
std::expected<WebElement, std::string> element_of(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains(element_key) || !value[element_key].is_string())
        return std::unexpected("not an element: " + value.dump());
    return WebElement{value[element_key].get<std::string>()};
}

// Members that are absent count as 0; only a value that is no object is refused.
std::expected<WindowRect, std::string> rect_of(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected("not a rectangle: " + value.dump());
    return WindowRect{value.value("x", 0.0), value.value("y", 0.0), value.value("width", 0.0),
                      value.value("height", 0.0)};
}

// Takes the whole result of a command, so that its failure passes through unchanged and callers
// need no check of their own.
std::expected<std::string, std::string> string_of(const std::expected<nlohmann::json, std::string>& value) {
    if (!value) return std::unexpected(value.error());
    if (!value->is_string()) return std::unexpected("not a string: " + value->dump());
    return value->get<std::string>();
}

}  // namespace

// Adds one entry to all three lists, which keeps them equally long: the driver plays entries of
// the same index together. key_down("a") followed by pointer_down() gives the keys [keyDown,
// pause], the pointer [pause, pointerDown] and the wheel two pauses. Source 0 is the keyboard, 1
// the pointer and 2 the wheel.
Actions& Actions::step(int source, nlohmann::json action) {
    const auto idle = nlohmann::json{{"type", "pause"}, {"duration", 0}};
    key_.push_back(source == 0 ? action : idle);
    pointer_.push_back(source == 1 ? action : idle);
    wheel_.push_back(source == 2 ? std::move(action) : idle);
    return *this;
}

Actions& Actions::key_down(std::string_view key) {
    return step(0, {{"type", "keyDown"}, {"value", std::string(key)}});
}

Actions& Actions::key_up(std::string_view key) {
    return step(0, {{"type", "keyUp"}, {"value", std::string(key)}});
}

// Modifiers are let go in the reverse of the order they were pressed. With control and shift
// around "a" this makes six steps: control down, shift down, a down, a up, shift up, control up.
Actions& Actions::press(std::string_view key, const std::vector<std::string_view>& modifiers) {
    for (const auto modifier : modifiers) key_down(modifier);
    key_down(key);
    key_up(key);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key_up(*it);
    return *this;
}

Actions& Actions::pointer_move(int x, int y, const std::optional<WebElement>& origin) {
    nlohmann::json action = {{"type", "pointerMove"}, {"x", x}, {"y", y}, {"duration", 0}};
    // With an element, x and y count from its centre, so (0, 0) points at its middle.
    action["origin"] = origin ? nlohmann::json{{std::string(element_key), origin->id}}
                              : nlohmann::json("viewport");
    return step(1, std::move(action));
}

Actions& Actions::pointer_down(int button) {
    return step(1, {{"type", "pointerDown"}, {"button", button}});
}

Actions& Actions::pointer_up(int button) {
    return step(1, {{"type", "pointerUp"}, {"button", button}});
}

Actions& Actions::wheel(int x, int y, int dx, int dy) {
    return step(2, {{"type", "scroll"}, {"x", x}, {"y", y}, {"deltaX", dx}, {"deltaY", dy},
                    {"duration", 0}, {"origin", "viewport"}});
}

// Goes to all three lists with the same duration, as step() would have given the other two a pause
// of 0.
Actions& Actions::pause(std::chrono::milliseconds duration) {
    const auto action = nlohmann::json{{"type", "pause"}, {"duration", duration.count()}};
    key_.push_back(action);
    pointer_.push_back(action);
    wheel_.push_back(action);
    return *this;
}

// The ids are the same in each call. The driver keeps the pressed state by id, so a key held down
// by one perform() can be released by a later one.
nlohmann::json Actions::sources() const {
    return nlohmann::json::array({
        {{"type", "key"}, {"id", "keyboard"}, {"actions", key_}},
        {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
         {"actions", pointer_}},
        {{"type", "wheel"}, {"id", "wheel"}, {"actions", wheel_}},
    });
}

// `path` starts with a slash and follows the element's id, as in "/click". The id must come from
// this session.
std::expected<nlohmann::json, std::string> WebDriver::element_command(const std::string& method,
                                                                      const WebElement& element,
                                                                      const std::string& path,
                                                                      const nlohmann::json& body) {
    return command(method, "/session/" + session_ + "/element/" + element.id + path, body);
}

// No match is a success with an empty list, unlike find_element(). One item that is not an element
// fails the whole search.
std::expected<std::vector<WebElement>, std::string> WebDriver::find_elements(const std::string& css) {
    auto value = command("POST", "/session/" + session_ + "/elements",
                         {{"using", "css selector"}, {"value", css}});
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return std::unexpected("not a list: " + value->dump());
    std::vector<WebElement> found;
    for (const auto& item : *value) {
        auto element = element_of(item);
        if (!element) return std::unexpected(element.error());
        found.push_back(std::move(*element));
    }
    return found;
}

std::expected<WebElement, std::string> WebDriver::find_element(const std::string& css) {
    auto value = command("POST", "/session/" + session_ + "/element",
                         {{"using", "css selector"}, {"value", css}});
    if (!value) return std::unexpected(value.error());
    return element_of(*value);
}

std::expected<WebElement, std::string> WebDriver::active_element() {
    auto value = command("GET", "/session/" + session_ + "/element/active", nullptr);
    if (!value) return std::unexpected(value.error());
    return element_of(*value);
}

std::expected<void, std::string> WebDriver::click(const WebElement& element) {
    // WebDriver wants a JSON object as the body of a POST, even for a command without parameters,
    // hence the empty one.
    auto value = element_command("POST", element, "/click", nlohmann::json::object());
    if (!value) return std::unexpected(value.error());
    return {};
}

std::expected<void, std::string> WebDriver::clear(const WebElement& element) {
    auto value = element_command("POST", element, "/clear", nlohmann::json::object());
    if (!value) return std::unexpected(value.error());
    return {};
}

std::expected<void, std::string> WebDriver::send_keys(const WebElement& element,
                                                      const std::string& text) {
    auto value = element_command("POST", element, "/value", {{"text", text}});
    if (!value) return std::unexpected(value.error());
    return {};
}

std::expected<nlohmann::json, std::string> WebDriver::property(const WebElement& element,
                                                               const std::string& name) {
    return element_command("GET", element, "/property/" + name, nullptr);
}

std::expected<std::optional<std::string>, std::string> WebDriver::attribute(
    const WebElement& element, const std::string& name) {
    auto value = element_command("GET", element, "/attribute/" + name, nullptr);
    if (!value) return std::unexpected(value.error());
    // Null means that the attribute is absent, which stays distinct from one that is present but
    // empty.
    if (value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected("not a string: " + value->dump());
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<std::string, std::string> WebDriver::text(const WebElement& element) {
    return string_of(element_command("GET", element, "/text", nullptr));
}

std::expected<std::string, std::string> WebDriver::computed_role(const WebElement& element) {
    return string_of(element_command("GET", element, "/computedrole", nullptr));
}

std::expected<std::string, std::string> WebDriver::computed_label(const WebElement& element) {
    return string_of(element_command("GET", element, "/computedlabel", nullptr));
}

std::expected<void, std::string> WebDriver::perform(const Actions& actions) {
    auto value = command("POST", "/session/" + session_ + "/actions",
                         {{"actions", actions.sources()}});
    if (!value) return std::unexpected(value.error());
    return {};
}

// Needed after a perform() that left something pressed, since that state lasts from one call to
// the next.
std::expected<void, std::string> WebDriver::release_actions() {
    auto value = command("DELETE", "/session/" + session_ + "/actions", nullptr);
    if (!value) return std::unexpected(value.error());
    return {};
}

std::expected<void, std::string> WebDriver::focus_window() {
    // The handle is asked for each time and handed straight back to the driver; nothing of it is
    // stored.
    auto handle = command("GET", "/session/" + session_ + "/window", nullptr);
    if (!handle) return std::unexpected(handle.error());
    auto value = command("POST", "/session/" + session_ + "/window", {{"handle", *handle}});
    if (!value) return std::unexpected(value.error());
    return {};
}

std::expected<WindowRect, std::string> WebDriver::window_rect() {
    auto value = command("GET", "/session/" + session_ + "/window/rect", nullptr);
    if (!value) return std::unexpected(value.error());
    return rect_of(*value);
}

// Returns the rectangle from the driver's answer, which may differ from the one asked for, as the
// window manager has its say.
std::expected<WindowRect, std::string> WebDriver::set_window_rect(const WindowRect& rect) {
    auto value = command("POST", "/session/" + session_ + "/window/rect",
                         {{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}});
    if (!value) return std::unexpected(value.error());
    return rect_of(*value);
}

// Each script runs as a function of its own, so the timer and the dot are kept on `window` for the
// second script to find. The results of both scripts are ignored: a page that cannot run them may
// still give a picture.
bool WebDriver::save_screenshot(const std::filesystem::path& file) {
    if (session_.empty()) return false;
    // The driver takes the picture after the page's next paint, which a page that no longer
    // changes never makes: the request then waited out the exchange. A dot of one part in
    // 255 moves every 50 ms until the picture is taken, and is gone after it.
    (void)execute(R"(
        const dot = document.createElement("div");
        dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;"
          + "background:rgba(0,0,0,0.004);pointer-events:none";
        document.documentElement.append(dot);
        let frame = 0;
        window.__torviScreenshotTimer = setInterval(() => {
          dot.style.left = (++frame % 2) + "px";
        }, 50);
        window.__torviScreenshotDot = dot;
        return true;)");
    auto value = command("GET", "/session/" + session_ + "/screenshot", nullptr);
    (void)execute(R"(
        clearInterval(window.__torviScreenshotTimer);
        window.__torviScreenshotDot?.remove();
        delete window.__torviScreenshotTimer;
        delete window.__torviScreenshotDot;
        return true;)");
    // Checked only after the clean-up script, so that the dot is also removed when the picture
    // failed.
    if (!value || !value->is_string()) return false;
    const auto png = crypto::base64_decode(value->get<std::string>());
    if (!png) return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << *png;
    // The stream is in a failed state if the file could not be opened or a write to it failed.
    return static_cast<bool>(out);
}

// Waits 10 s for a quit unasked, 60 s after SIGTERM and 10 s after SIGKILL, so it may take 80 s in
// all. It returns at once for a browser already gone, which is the usual case after the
// destructor's own SIGTERM.
void WebDriver::end_browser(pid_t browser) {
    if (gone_within(browser, browser_quit_deadline)) return;
    // A termination request takes the application's own ordered way out.
    kill(browser, SIGTERM);
    if (gone_within(browser, browser_exit_deadline)) return;
    kill(browser, SIGKILL);
    (void)gone_within(browser, browser_quit_deadline);
}

// Once a session holds a descriptor, that alone decides, so a reused id is not mistaken for the
// browser. Before that, the driver's running child is looked up in /proc.
pid_t WebDriver::browser_pid() const {
    if (browser_fd_ >= 0) return descriptor_ended(browser_fd_) ? -1 : browser_;
    if (driver_ <= 0) return -1;
    const auto children = running_children();
    const auto browser = children.find(driver_);
    return browser == children.end() ? -1 : browser->second;
}

pid_t WebDriver::driver_pid() const { return driver_; }

// waitpid gives an exit status only once, so the end is recorded in driver_end_ here and driver_
// is cleared; later calls return at the first line. WNOHANG keeps it from blocking while the
// driver runs.
void WebDriver::note_driver_end() {
    if (driver_ <= 0) return;
    int status = 0;
    if (waitpid(driver_, &status, WNOHANG) != driver_) return;
    driver_ = -1;
    std::string how;
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        how = "WebKitWebDriver was killed by signal " + std::to_string(WTERMSIG(status)) +
              (name ? std::string(" (") + name + ")" : std::string());
    } else {
        how = "WebKitWebDriver exited with status " + std::to_string(WEXITSTATUS(status));
    }
    // With no browser descriptor held, browser_ended() is false and before_browser is therefore
    // true.
    driver_end_ = DriverEnd{how, !browser_ended()};
}

std::optional<WebDriver::DriverEnd> WebDriver::driver_end() {
    note_driver_end();
    return driver_end_;
}

// False also while no browser is held, so it tells of an end only after open_session() found one.
bool WebDriver::browser_ended() const { return browser_fd_ >= 0 && descriptor_ended(browser_fd_); }

}  // namespace torvi::testing
