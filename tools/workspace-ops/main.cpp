// torvi-workspace-ops --cache FILE --origin URL --workspace ID --user ID
//   --device ID --token TOKEN [--ops FILE]
// Opens a coordinator on the cache file and reads one JSON object a line from
// the ops file or standard input, {"op": NAME, ...arguments}, runs each to its
// end in order and prints one line each: {"ok": result} or {"error":
// sentence}. The token is never printed. Exit status 0 after the last line, 1
// when the coordinator does not open, 2 on wrong usage.
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "registry.h"
#include "torvi/json/write.h"
#include "torvi_client/reviews/json.h"

namespace {

int usage() {
    std::cerr << "usage: torvi-workspace-ops --cache FILE --origin URL --workspace ID --user ID "
                 "--device ID --token TOKEN [--ops FILE]\n";
    return 2;
}

std::string error_line(std::string_view sentence) {
    std::string line = R"({"error":)";
    line += torvi::json::dump(nlohmann::json(std::string(sentence)));
    line += '}';
    return line;
}

std::string run(const torvi_client::Coordinator& coordinator, const std::string& line) {
    auto request = torvi_client::reviews::parse_json(line);
    if (!request || !request->is_object() || !request->contains("op") ||
        !request->at("op").is_string())
        return error_line("An op line is one JSON object with a string \"op\".");
    const auto* op = torvi::workspace_ops::find(request->at("op").get_ref<const std::string&>());
    if (!op) return error_line("Unknown op.");
    nlohmann::json arguments = *request;
    arguments.erase("op");
    auto outcome = (*op)(coordinator, arguments);
    if (!outcome) return error_line(outcome.error());
    return R"({"ok":)" + *outcome + "}";
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string, std::less<>> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        if (!name.starts_with("--") || options.contains(name.substr(2))) return usage();
        options.emplace(std::string(name.substr(2)), argv[i + 1]);
    }
    if (argc % 2 == 0) return usage();
    for (const char* required : {"cache", "origin", "workspace", "user", "device", "token"})
        if (!options.contains(required)) return usage();
    for (const auto& [name, value] : options)
        if (name != "cache" && name != "origin" && name != "workspace" && name != "user" &&
            name != "device" && name != "token" && name != "ops")
            return usage();

    auto coordinator = torvi_client::Coordinator::open(
        options["cache"],
        torvi_client::Profile{options["origin"], options["workspace"], options["user"],
                              options["device"], options["token"]});
    if (!coordinator) {
        std::cout << error_line(coordinator.error().sentence()) << '\n';
        return 1;
    }

    std::ifstream file;
    if (options.contains("ops")) {
        file.open(options["ops"]);
        if (!file) return usage();
    }
    std::istream& input = options.contains("ops") ? static_cast<std::istream&>(file) : std::cin;
    std::string line;
    while (std::getline(input, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::cout << run(*coordinator, line) << std::endl;
    }
    return 0;
}
