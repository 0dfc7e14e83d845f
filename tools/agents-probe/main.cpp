// torvi-agents-probe COMMAND ...: one JSON line per run (the setup text as it stands).
//
//   discover              reads one `Sessions` record on standard input, runs session
//                         discovery in this process's environment and prints the inventory,
//                         or {"error":sentence}.
//   providers WORD [RESUME_ID]
//                         prints {"connector","launch"} or {"error":sentence}; an empty
//                         argument is an empty resume id.
//   load-launches DIR     prints {"ok":true,"launches":[...]} or {"ok":false,"error":sentence}.
//   save-launches DIR     saves the list of launches on standard input; prints {"ok":true} or
//                         {"ok":false,"error":sentence}.
//   setup-text            prints the agents' setup text exactly.
//
// Exits 0 on success, 1 otherwise.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "probe.h"
#include "torvi/agent_sessions/discovery.h"
#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"

namespace {

namespace json = torvi::json;

int fail(std::string_view error) {
    json::StringSink sink;
    sink.append(std::string_view(R"({"error":)"));
    json::write_string(sink, error);
    sink.append('}');
    std::cout << sink.take() << "\n";
    return 1;
}

int discover() {
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    auto request = json::read_text<torvi_bridge::agent::Sessions>(input);
    if (!request) return fail(request.error().message());
    torvi::platform::Runtime runtime;
    auto found = runtime.block_on(torvi::agent_sessions::discover(std::move(*request)));
    if (!found) return fail(found.error());
    std::cout << torvi::agent_sessions::to_text(*found) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace probe = torvi::agents_probe;
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "discover" && argc == 2) return discover();
    if (command == "providers" && (argc == 3 || argc == 4))
        return probe::providers(argv[2], argc == 4 ? std::optional<std::string>(argv[3])
                                                   : std::nullopt);
    if (command == "load-launches" && argc == 3) return probe::load_launches(argv[2]);
    if (command == "save-launches" && argc == 3) return probe::save_launches(argv[2]);
    if (command == "setup-text" && argc == 2) return probe::setup_text();
    return fail(
        "usage: torvi-agents-probe discover < request | providers WORD [RESUME_ID] | "
        "load-launches DIR | save-launches DIR < launches | setup-text");
}
