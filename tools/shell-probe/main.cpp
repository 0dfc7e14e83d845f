// torvi-shell-probe [--home DIR] [--picker FILE]
//
// Starts the test build of the desktop shell under WebKitWebDriver on its test page, with HOME
// a new temporary directory (removed at the end) or DIR (kept), and answers each JSON line of
// standard input with one JSON line, in order:
//   {"invoke":NAME,"args":V}            -> {"value":V} or {"error":"…"}
//   {"invoke":NAME,"args_js":"EXPR"}    arguments built in the page
//   {"events":NAME}                     -> {"events":[…]} (all so far)
//   {"wait":NAME,"count":N}             -> the same once N have arrived or after 20 s
//   {"control":{"operation":…,"payload":…}} -> {"response":…} or {"request_error":"…"}
//   {"launch":[ARGS],"app_id":ID?}      -> {"status":N,"stderr":"…"}
//   {"signal":"TERM"}                   -> {"ended":true|false}
//   {"sleep_ms":N}                      -> {"slept":N}
// A line that does not read answers {"probe_error":"…"}. Needs a display and a session bus.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "torvi/control/client.h"
#include "torvi/control/records.h"
#include "torvi/testing/shell_session.h"

namespace {

using nlohmann::json;

const std::map<std::string, int> kSignals = {
    {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"KILL", SIGKILL}};

json control(torvi::testing::ShellSession& session, const json& request) {
    if (!request.is_object() || !request.contains("operation") || !request["operation"].is_string())
        return {{"probe_error", "control needs an operation"}};
    torvi_control::Request sent{request["operation"].get<std::string>(),
                                request.value("payload", json())};
    auto response = torvi_control::request(session.endpoint().string(), sent);
    if (!response) {
        if (std::holds_alternative<torvi_control::AccessDenied>(response.error()))
            return {{"request_error", "access denied"}};
        return {{"request_error", std::get<torvi_control::Failed>(response.error()).sentence}};
    }
    return {{"response", torvi::json::to_value(*response)}};
}

json answer(torvi::testing::ShellSession& session, const json& line) {
    if (!line.is_object()) return {{"probe_error", "each line is one JSON object"}};
    if (line.contains("invoke") && line["invoke"].is_string()) {
        const std::string name = line["invoke"];
        if (line.contains("args_js") && line["args_js"].is_string())
            return session.invoke_js(name, line["args_js"]);
        return session.invoke(name, line.value("args", json::object()));
    }
    if (line.contains("events") && line["events"].is_string())
        return {{"events", session.events(line["events"])}};
    if (line.contains("wait") && line["wait"].is_string()) {
        const auto count = line.value("count", std::size_t{1});
        return {{"events", session.wait_for(line["wait"], count)}};
    }
    if (line.contains("control")) return control(session, line["control"]);
    if (line.contains("launch") && line["launch"].is_array()) {
        std::vector<std::string> arguments;
        for (const auto& argument : line["launch"]) {
            if (!argument.is_string()) return {{"probe_error", "launch takes texts"}};
            arguments.push_back(argument);
        }
        std::optional<std::string> id;
        if (line.contains("app_id") && line["app_id"].is_string())
            id = line["app_id"].get<std::string>();
        const auto launched = session.launch(arguments, id);
        return {{"status", launched.status}, {"stderr", launched.standard_error}};
    }
    if (line.contains("signal") && line["signal"].is_string()) {
        const auto found = kSignals.find(line["signal"]);
        if (found == kSignals.end()) return {{"probe_error", "unknown signal"}};
        return {{"ended", session.signal(found->second)}};
    }
    if (line.contains("sleep_ms") && line["sleep_ms"].is_number_unsigned()) {
        const auto ms = line["sleep_ms"].get<std::uint64_t>();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return {{"slept", ms}};
    }
    return {{"probe_error", "unknown request"}};
}

}  // namespace

int main(int argc, char** argv) {
    torvi::testing::ShellSessionOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--home" || argument == "--picker") && i + 1 < argc) {
            (argument == "--home" ? options.home : options.picker_script) = argv[++i];
        } else {
            std::cerr << "usage: torvi-shell-probe [--home DIR] [--picker FILE]\n";
            return 2;
        }
    }
    auto session = torvi::testing::ShellSession::open(TORVI_EXECUTABLE, options);
    if (!session) {
        std::cerr << "torvi-shell-probe: " << session.error() << "\n";
        return 1;
    }
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        const json line = json::parse(text, nullptr, false);
        const json reply =
            line.is_discarded() ? json{{"probe_error", "not JSON"}} : answer(**session, line);
        std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return 0;
}
