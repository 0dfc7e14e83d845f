/*
 * Runs a real window and talks to it through WebDriver scripts. open prepares HOME and the
 * environment, then start_window starts the driver, has it launch the executable and waits for the
 * page. Invocations and event reads are JavaScript run in that page, while the command log and the
 * results of further launches are read from files in HOME. The destructor takes things down in a
 * fixed order: screenshot, driver, token accounts, HOME.
 */
#include "torvi/testing/shell_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <thread>

#include "torvi/testing/device_tokens.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/testing/torvi_process.h"

namespace torvi::testing {

namespace {

using namespace std::chrono_literals;

// A further launch starts GTK under the sanitizers; on a loaded machine that alone can take
// longer than 20 seconds.
constexpr auto launch_limit = 90s;
constexpr int wait_limit_ms = 20000;

// The process id separates test processes running side by side, the counter the sessions within
// one: process 4242 gives dev.torvi.test.p4242s1, then dev.torvi.test.p4242s2.
std::string unique_application_id() {
    static std::atomic<int> sessions = 0;
    return "dev.torvi.test.p" + std::to_string(getpid()) + "s" + std::to_string(++sessions);
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::expected<std::unique_ptr<ShellSession>, std::string> ShellSession::open(
    std::filesystem::path executable, ShellSessionOptions options) {
    std::unique_ptr<ShellSession> session(new ShellSession());
    session->executable_ = std::move(executable);
    if (options.home) {
        session->home_ = *options.home;
        std::filesystem::create_directories(session->home_);
    } else {
        // mkdtemp writes the final name over the X's, so it needs a mutable string. owns_home_ is
        // set once the directory exists, and it alone lets the destructor delete HOME.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "torvi-shell-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("no temporary HOME");
        session->home_ = pattern;
        session->owns_home_ = true;
    }
    session->application_id_ = unique_application_id();

    std::map<std::string, std::string> environment = {
        {"HOME", session->home_.string()},
        {"TORVI_TEST_APPLICATION_ID", session->application_id_},
        {"TORVI_TEST_COMMAND_LOG", (session->home_ / "page-commands.log").string()}};
    if (options.reduced_motion) {
        const auto config = session->home_ / ".config";
        std::filesystem::create_directories(config / "gtk-3.0");
        std::ofstream(config / "gtk-3.0" / "settings.ini")
            << "[Settings]\ngtk-enable-animations=0\n";
        // Overrides an inherited XDG_CONFIG_HOME, which would otherwise lead GTK away from the
        // settings file just written.
        environment["XDG_CONFIG_HOME"] = config.string();
    }
    if (options.picker_script)
        environment["TORVI_TEST_PICKER_SCRIPT"] = options.picker_script->string();
    // Applied after the defaults above, so a caller's variable wins over them; the DISPLAY lookup
    // below needs it merged already.
    for (const auto& [name, value] : options.environment) environment[name] = value;
    // The driver's pointer is the page's only one, whatever the windows of other tests do.
    if (const auto display = environment.find("DISPLAY"); display != environment.end())
        session->parked_pointer_ = ParkedPointer::park(display->second);
    else if (const char* shared = std::getenv("DISPLAY"))
        session->parked_pointer_ = ParkedPointer::park(shared);
    std::vector<std::string> arguments = {"--automation"};
    if (options.test_page) arguments.push_back("--test-page");
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());

    // A loaded machine sometimes misses the driver's start-up limits; one more try.
    std::string failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A kept HOME or a failed first try may have left a log, and commands would report its
        // lines as this window's.
        std::error_code ignored;
        std::filesystem::remove(session->home_ / "page-commands.log", ignored);
        if (session->driver_) {
            // The first window is gone once its driver is: another may bind the same HOME.
            session->driver_.reset();
            // A fresh id, so that the second window cannot be taken for a further launch of the
            // first.
            session->application_id_ = unique_application_id();
            environment["TORVI_TEST_APPLICATION_ID"] = session->application_id_;
        }
        auto started = start_window(*session, environment, arguments);
        if (started) return session;
        failure = started.error();
    }
    return std::unexpected(failure);
}

std::expected<void, std::string> ShellSession::start_window(
    ShellSession& session, const std::map<std::string, std::string>& environment,
    const std::vector<std::string>& arguments) {
    auto driver = WebDriver::start(environment, session.home_ / "webdriver.log");
    if (!driver) return std::unexpected("WebKitWebDriver: " + driver.error());
    // Stored before the session is opened: if a later step fails, open finds the driver here and
    // ends it before trying again, and after a second failure the destructor does.
    session.driver_.emplace(std::move(*driver));
    if (auto opened = session.driver_->open_session(session.executable_, arguments); !opened)
        return std::unexpected(opened.error() + "\n" + file_text(session.home_ / "webdriver.log"));

    // Ready once the page is loaded and, on the test page, listens to every event.
    auto ready = session.driver_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const check = () => {
          if (document.readyState !== "complete" || !window.__TORVI__) return setTimeout(check, 20);
          if (window.__torviListening) return window.__torviListening.then(() => done(true), (e) => done(String(e)));
          done(true);
        };
        check();)");
    // The script looks every 20 ms until the document is complete and window.__TORVI__ exists; an
    // error here means that it gave no result at all.
    if (!ready)
        return std::unexpected("the page did not load: " + ready.error() + "\n" +
                               file_text(session.home_ / "webdriver.log"));
    // A rejected listener promise comes back as a string through the same callback, so anything
    // other than true is a failure and its text goes into the message.
    if (*ready != true) return std::unexpected("the page did not start: " + ready->dump());
    // Held now, since a test may kill the window, or the window itself, before the session ends.
    session.driver_->hold_browser_family();
    return {};
}

ShellSession::~ShellSession() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Must come while the driver still runs. Outside a running test there is no test info, and no
    // picture is taken.
    if (driver_ && test && ::testing::Test::HasFailure()) {
        const std::filesystem::path directory = "test-artifacts";
        std::error_code ignored;
        std::filesystem::create_directories(directory, ignored);
        const auto file =
            directory / (std::string(test->test_suite_name()) + "." + test->name() + ".png");
        if (driver_->save_screenshot(file))
            std::cerr << "screenshot: " << std::filesystem::absolute(file) << "\n";
    }
    driver_.reset();
    // Before HOME goes, as the accounts are read from the cache file names there, and after the
    // window has gone, so that no later cache file is missed.
    forget_device_tokens_at_test_end(home_ / ".local/share/dev.torvi.desktop");
    if (owns_home_) remove_tree(home_);
}

std::filesystem::path ShellSession::endpoint() const {
    return home_ / ".local/share/dev.torvi.desktop/control/endpoint.json";
}

namespace {

// The page's call of `name` with the arguments (and the body) that the expressions build.
std::string invoke_script(const std::string& name, const std::string& args_js,
                          const std::string& body_js) {
    // The parentheses make an object literal such as {"a":1} parse as an expression. Building the
    // arguments inside the try turns an exception they throw into an error answer instead of a
    // script that never calls done. An undefined result becomes null, since JSON would drop the
    // key and the answer would be {}. Without a body, invoke gets two arguments and not a third
    // undefined one.
    return "const done = arguments[arguments.length - 1];\n"
           "let args, body;\n"
           "try { args = (" +
           args_js + "); body = (" + (body_js.empty() ? "undefined" : body_js) +
           "); } catch (e) { done({ error: 'arguments: ' + String(e) }); return; }\n"
           "(body === undefined ? window.__TORVI__.invoke(" +
           nlohmann::json(name).dump() + ", args) : window.__TORVI__.invoke(" +
           nlohmann::json(name).dump() +
           ", args, body)).then(\n"
           "  (value) => done({ value: value === undefined ? null : value }),\n"
           "  (error) => done({ error: String(error) }));";
}

}  // namespace

nlohmann::json ShellSession::invoke_js(const std::string& name, const std::string& args_js) {
    auto outcome = driver_->execute_async(invoke_script(name, args_js, {}));
    // The key differs from the page's own "error", so a test can tell a refused command from a
    // failed driver.
    if (!outcome) return {{"driver_error", outcome.error()}};
    return *outcome;
}

nlohmann::json ShellSession::invoke_with_body(const std::string& name, const std::string& args_js,
                                              const std::string& body_js) {
    auto outcome = driver_->execute_async(invoke_script(name, args_js, body_js));
    if (!outcome) return {{"driver_error", outcome.error()}};
    return *outcome;
}

nlohmann::json ShellSession::invoke(const std::string& name, const nlohmann::json& args) {
    // JSON text is also a valid JavaScript expression, so the dump can go into the script as it
    // is.
    return invoke_js(name, args.dump());
}

std::vector<std::string> ShellSession::commands() const {
    std::ifstream in(home_ / "page-commands.log");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

nlohmann::json ShellSession::events(const std::string& event) {
    auto outcome = driver_->execute("return (window.__torviEvents || {})[" +
                                    nlohmann::json(event).dump() + "] || [];");
    // A driver failure reads as no events, so wait_for goes on polling until its deadline.
    if (!outcome) return nlohmann::json::array();
    return *outcome;
}

nlohmann::json ShellSession::wait_for(const std::string& event, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms);
    for (;;) {
        nlohmann::json seen = events(event);
        // May return more than count, or fewer after the deadline, so the caller has to check the
        // size. A count of 0 returns at the first look.
        if (seen.size() >= count || std::chrono::steady_clock::now() >= end) return seen;
        std::this_thread::sleep_for(50ms);
    }
}

Launch ShellSession::launch(const std::vector<std::string>& arguments,
                            const std::optional<std::string>& application_id) {
    // Numbered so that each launch of this session has its own files: the first uses
    // launch-1.stderr and launch-1-dialog.json.
    const std::string name = "launch-" + std::to_string(++launches_);
    const auto stderr_file = home_ / (name + ".stderr");
    const auto dialog_file = home_ / (name + "-dialog.json");
    auto process = TorviProcess::start(
        executable_, arguments,
        {{"HOME", home_.string()},
         {"TORVI_TEST_APPLICATION_ID", application_id.value_or(application_id_)},
         {"TORVI_TEST_START_FAILURE_DIALOG", dialog_file.string()}},
        stderr_file);
    if (!process) return {-1, "could not start", ""};
    const auto status =
        process->wait(std::chrono::duration_cast<std::chrono::milliseconds>(launch_limit));
    // Read after the wait, when an ended process has written it; a missing file gives an empty
    // text. A process still running is killed when this function returns and process is destroyed.
    std::ifstream dialog(dialog_file, std::ios::binary);
    return {status.value_or(-1), process->standard_error(),
            std::string(std::istreambuf_iterator<char>(dialog), std::istreambuf_iterator<char>())};
}

pid_t ShellSession::window_pid() const {
    return driver_ ? driver_->browser_pid() : -1;
}

bool ShellSession::signal(int number) {
    const pid_t pid = window_pid();
    // No window counts as gone. The check also keeps -1 away from kill, where it would address
    // every process the test may signal.
    if (pid <= 0) return true;
    driver_->hold_browser_family();
    kill(pid, number);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms);
    // The window is the driver's child, so waitpid cannot be used on it here and its end is found
    // by polling.
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace torvi::testing
