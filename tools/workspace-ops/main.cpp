// torvi-workspace-ops [--sync] --cache FILE --origin URL --workspace ID --user ID
//   --device ID --token TOKEN [--private-dir DIR] [--ops FILE]
// torvi-workspace-ops --private-dir DIR [--ops FILE]
// Opens a coordinator on the cache file and reads one JSON object a line from
// the ops file or standard input, {"op": NAME, ...arguments}, runs each to its
// end in order and prints one line each: {"ok": result} or {"error":
// sentence}. The token is never printed. Exit status 0 after the last line, 1
// when the coordinator does not open, 2 on wrong usage. With --private-dir the
// ops on that directory's pending enrollment run too, and the coordinator
// options may be left out (then only those ops run).
// With --sync the sync worker starts once the coordinator is open, every published view is
// printed as one line {"view": view} between the op lines (the newest, when several came at
// once), ops are run as their lines arrive, and at the end of the input the worker is stopped
// before the probe exits.
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"
#include "torvi/json/write.h"
#include "torvi_client/client_view.h"
#include "torvi_client/reviews/json.h"

namespace {

// Op lines and view lines come from two threads; each goes out whole.
void print_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

void print_view(const torvi_client::SharedView& view) {
    print_line(R"({"view":)" + torvi_client::view_text(*view) + "}");
}

// Prints every view the coordinator publishes until it is cancelled. (g++ 12 miscompiles a
// co_await in a loop's condition.)
torvi::platform::Task<void> print_views(
    torvi::platform::WatchReceiver<torvi_client::SharedView>* views) {
    for (;;) {
        const bool changed = co_await views->changed();
        if (!changed) co_return;
        print_view(views->take());
    }
}

int usage() {
    std::cerr << "usage: torvi-workspace-ops [--sync] --cache FILE --origin URL --workspace ID "
                 "--user ID --device ID --token TOKEN [--private-dir DIR] [--ops FILE]\n"
                 "       torvi-workspace-ops --private-dir DIR [--ops FILE]\n";
    return 2;
}

std::string error_line(std::string_view sentence) {
    std::string line = R"({"error":)";
    line += torvi::json::dump(nlohmann::json(std::string(sentence)));
    line += '}';
    return line;
}

std::string run(const std::optional<torvi_client::Coordinator>& coordinator,
                const std::optional<std::string>& private_dir, const std::string& line) {
    auto request = torvi_client::reviews::parse_json(line);
    if (!request || !request->is_object() || !request->contains("op") ||
        !request->at("op").is_string())
        return error_line("An op line is one JSON object with a string \"op\".");
    const std::string& name = request->at("op").get_ref<const std::string&>();
    nlohmann::json arguments = *request;
    arguments.erase("op");
    torvi::workspace_ops::Outcome outcome;
    if (const auto* directory_op = torvi::workspace_ops::find_directory(name)) {
        if (!private_dir) return error_line("This op needs --private-dir.");
        outcome = (*directory_op)(*private_dir, arguments);
    } else if (const auto* line_op = torvi::workspace_ops::find_line(name)) {
        if (!coordinator) return error_line("This op needs the coordinator options.");
        return torvi::json::dump((*line_op)(*coordinator, arguments));
    } else if (const auto* op = torvi::workspace_ops::find(name)) {
        if (!coordinator) return error_line("This op needs the coordinator options.");
        outcome = (*op)(*coordinator, arguments);
    } else {
        return error_line("Unknown op.");
    }
    if (!outcome) return error_line(outcome.error());
    return R"({"ok":)" + *outcome + "}";
}

}  // namespace

int main(int argc, char** argv) {
    bool sync = false;
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--sync" && !sync)
            sync = true;
        else
            arguments.emplace_back(argv[i]);
    }
    std::map<std::string, std::string, std::less<>> options;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        std::string_view name = arguments[i];
        if (!name.starts_with("--") || options.contains(name.substr(2))) return usage();
        options.emplace(std::string(name.substr(2)), arguments[i + 1]);
    }
    if (arguments.size() % 2 != 0) return usage();
    const char* const coordinator_options[] = {"cache", "origin", "workspace",
                                               "user",  "device", "token"};
    std::size_t given = 0;
    for (const char* name : coordinator_options) given += options.contains(name) ? 1 : 0;
    const bool with_directory = options.contains("private-dir");
    if (given != std::size(coordinator_options) && !(given == 0 && with_directory)) return usage();
    if (sync && given == 0) return usage();
    for (const auto& [name, value] : options)
        if (name != "cache" && name != "origin" && name != "workspace" && name != "user" &&
            name != "device" && name != "token" && name != "ops" && name != "private-dir")
            return usage();

    std::optional<torvi_client::Coordinator> coordinator;
    if (given != 0) {
        auto opened = torvi_client::Coordinator::open(
            options["cache"],
            torvi_client::Profile{options["origin"], options["workspace"], options["user"],
                                  options["device"], options["token"]});
        if (!opened) {
            std::cout << error_line(opened.error().sentence()) << '\n';
            return 1;
        }
        coordinator.emplace(std::move(*opened));
    }
    std::optional<std::string> private_dir;
    if (with_directory) private_dir = options["private-dir"];

    std::ifstream file;
    if (options.contains("ops")) {
        file.open(options["ops"]);
        if (!file) return usage();
    }
    std::istream& input = options.contains("ops") ? static_cast<std::istream&>(file) : std::cin;
    std::optional<torvi::platform::WatchReceiver<torvi_client::SharedView>> views;
    torvi::platform::TaskHandle printer;
    if (sync) {
        views.emplace(coordinator->subscribe());
        printer = torvi::workspace_ops::runtime().spawn(print_views(&*views));
        (void)run(coordinator, private_dir, R"({"op":"start"})");
    }
    std::string line;
    while (std::getline(input, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        print_line(run(coordinator, private_dir, line));
    }
    if (sync) {
        (void)run(coordinator, private_dir, R"({"op":"stop"})");
        printer.cancel();
        (void)printer.join_blocking();
        // The status the stop left, when the printer had not reached it.
        if (views->has_changed()) print_view(views->take());
    }
    return 0;
}
