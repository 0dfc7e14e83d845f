/*
 * Lets a test steer the desktop application from outside through arguments, environment variables
 * and files. `apply` changes the options and hands the application its picker script,
 * `command_hooks` wraps the command handler to log, replace or delay calls, and `test_page_asset`
 * serves a page of its own. These three do nothing when the macro is 0. `scripted_choice` has no
 * such guard and is reached from `DesktopApp::choose` once a script is set. Waiting is done by
 * polling files on the runtime, so a test may write them while the application runs.
 */
#include "test_hooks.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/context/application_context.h"
#include "torvi/platform/timer.h"

#ifndef TORVI_TEST_HOOKS
// The guards below use the macro as an expression, so it needs a value even where the build
// defines none.
#define TORVI_TEST_HOOKS 0
#endif

namespace torvi::desktop::test_hooks {

namespace {

// A classic script in the head runs before the body is parsed, so the listeners are requested as
// early as the page can.
constexpr std::string_view test_page_html = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>Torvi</title>
<script src="/__test__/page.js"></script>
</head>
<body><main id="root">Test page</main></body>
</html>
)HTML";

// Listens to every event of the shell and keeps the payloads; calls nothing by itself.
constexpr std::string_view test_page_js = R"JS((() => {
  const names = ["torvi://state", "torvi://connections", "torvi://repositories",
                 "torvi://invitation"];
  const events = {};
  for (const name of names) events[name] = [];
  window.__torviEvents = events;
  window.__torviListening = Promise.all(
    names.map((name) => window.__TORVI__.listen(name, (payload) => events[name].push(payload))));
})();
)JS";

// The `index`-th line, counting only lines already ended by a line feed (a line still being
// written does not count yet).
std::optional<std::string> line_at(const std::filesystem::path& file, std::size_t index) {
    // Opened afresh on each call to see what was appended since. A file that does not exist yet
    // reads as empty text and so has no line.
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        const std::size_t end = text.find('\n', start);
        // With the text "a\nb", index 0 gives "a" and index 1 gives none until a line feed follows
        // the "b".
        if (end == std::string::npos) return std::nullopt;
        if (i == index) return text.substr(start, end - start);
        start = end + 1;
    }
}

// The answer of one script line; none for {"none":true} and for a line that does not read.
std::optional<platform::PickerAnswer> answer_of(const std::string& line) {
    // Parsing without exceptions: bad text gives a discarded value, which is not an object and so
    // ends as no answer.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    if (value.contains("paths") && value["paths"].is_array()) {
        std::vector<std::filesystem::path> paths;
        for (const auto& path : value["paths"]) {
            // Entries that are not strings are skipped, so ["/a", 3] answers with one path.
            if (path.is_string()) paths.emplace_back(path.get<std::string>());
        }
        return platform::PickerAnswer(std::move(paths));
    }
    if (value.value("cancelled", false)) return platform::PickerAnswer(platform::PickerCancelled{});
    // Without a "chosen" count, one chosen item is assumed.
    if (value.value("not_local", false))
        return platform::PickerAnswer(
            platform::PickerNotLocal{value.value("chosen", std::size_t{1})});
    return std::nullopt;
}

// Parameters are taken by value because the coroutine goes on after its caller has returned;
// references could dangle.
platform::Task<void> answer_from_script(std::filesystem::path script, std::size_t index,
                                        platform::OneShotSender<platform::PickerAnswer> sender) {
    for (;;) {
        if (auto line = line_at(script, index)) {
            // A line without an answer ends the task too, with nothing sent; it does not move on
            // to the next line.
            if (auto answer = answer_of(*line)) sender.send(std::move(*answer));
            co_return;
        }
        co_await platform::sleep_for(std::chrono::milliseconds(50));
    }
}

// The last line of the answers file that names the command, or null.
nlohmann::json answer_rule(const std::filesystem::path& file, const std::string& command) {
    std::ifstream in(file);
    nlohmann::json rule;
    for (std::string line; std::getline(in, line);) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        // Later lines replace earlier ones, so a test can change a command's answer by appending
        // to the file.
        if (value.is_object() && value.contains("command") && value["command"] == command) rule = std::move(value);
    }
    return rule;
}

// The call answered as the answers file says, on the runtime.
platform::Task<platform::CommandResult> answered(std::optional<std::filesystem::path> answers,
                                                 platform::CommandHandler commands, platform::CommandCall call) {
    // The file is read again for each call, so a rule applies from the next call after it is
    // written.
    const nlohmann::json rule = answers ? answer_rule(*answers, call.name) : nlohmann::json();
    // A fixed value takes precedence over "until", and the real handler does not run. The rule
    // {"command":"x","value":[1]} answers with the text [1].
    if (rule.is_object() && rule.contains("value")) co_return platform::CommandResult::value(rule["value"].dump());
    if (rule.is_object() && rule.contains("until") && rule["until"].is_string()) {
        const std::filesystem::path until = rule["until"].get<std::string>();
        std::error_code ignored;
        // Holds the call until the named file exists, then lets the real handler answer. The
        // overload with an error code does not throw; a failed check counts as not there yet.
        while (!std::filesystem::exists(until, ignored))
            co_await platform::sleep_for(std::chrono::milliseconds(50));
    }
    co_return co_await commands(std::move(call));
}

}  // namespace

std::optional<platform::AssetResponse> test_page_asset(std::string_view target) {
    // The code after this return is still compiled when hooks are off, so it cannot fall behind
    // the types it uses.
    if constexpr (!TORVI_TEST_HOOKS) return std::nullopt;
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    // None tells `serve_asset` to go on to the embedded assets.
    if (!path.starts_with("/__test__/")) return std::nullopt;
    const std::string origin(platform::asset_origin);
    if (path == "/__test__/page.js") {
        return platform::AssetResponse{
            200,
            {{"Access-Control-Allow-Origin", origin}, {"Content-Type", "text/javascript"}},
            std::string(test_page_js)};
    }
    if (path == test_page_path) {
        return platform::AssetResponse{
            200,
            {{"Access-Control-Allow-Origin", origin},
             {"Content-Type", "text/html"},
             {"Content-Security-Policy", std::string(context::content_security_policy)}},
            std::string(test_page_html)};
    }
    // An unknown name under the test prefix ends here and does not fall through to the interface's
    // page.
    return platform::AssetResponse{404, {{"Content-Type", "text/plain"}}, "Not found"};
}

CommandWrapper command_hooks() {
    if constexpr (!TORVI_TEST_HOOKS) return {};
    const char* log_file = std::getenv("TORVI_TEST_COMMAND_LOG");
    const char* answers_file = std::getenv("TORVI_TEST_COMMAND_ANSWERS");
    std::optional<std::filesystem::path> log;
    std::optional<std::filesystem::path> answers;
    if (log_file && *log_file) log = log_file;
    if (answers_file && *answers_file) answers = answers_file;
    // Without a log or answers the wrapper stays empty, and `shell_options` uses the shell's
    // handler directly.
    if (!log && !answers) return {};
    return [log, answers](platform::CommandHandler commands) {
        return platform::CommandHandler(
            [log, answers, commands = std::move(commands)](platform::CommandCall call) {
                // Logged on arrival, before any wait, so a test can see a call that is still held.
                // The temporary stream closes with the statement, which puts the line in the file
                // at once.
                if (log) std::ofstream(*log, std::ios::app) << call.name << '\n';
                // The handler is copied into each coroutine, since this closure serves many calls.
                return answered(answers, commands, std::move(call));
            });
    };
}

void apply(platform::DesktopOptions& options, DesktopApp& app, int argc, char** argv) {
    if constexpr (!TORVI_TEST_HOOKS) return;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--automation") options.automation = true;
        if (argument == "--test-page") options.start_path = std::string(test_page_path);
    }
    // A variable that is set but empty counts as unset, here and for the picker script.
    if (const char* id = std::getenv("TORVI_TEST_APPLICATION_ID"); id && *id) {
        options.application_id = id;
        options.automation_single_instance = true;
    }
    if (const char* script = std::getenv("TORVI_TEST_PICKER_SCRIPT"); script && *script)
        app.use_picker_script(script);
}

platform::OneShotReceiver<platform::PickerAnswer> scripted_choice(platform::Runtime& runtime,
                                                                  std::filesystem::path script,
                                                                  std::size_t index) {
    // A line for every picker opened, so that a test can tell a waiting picker from one not
    // yet asked.
    std::ofstream(script.string() + ".asked", std::ios::app) << index << '\n';
    auto [sender, receiver] = platform::make_oneshot<platform::PickerAnswer>();
    // Started after the ".asked" line is written, so a test that sees an answer arrive can already
    // find its request. The path is moved only now because that line needed it.
    runtime.spawn(answer_from_script(std::move(script), index, std::move(sender)));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(receiver);
}

}  // namespace torvi::desktop::test_hooks
