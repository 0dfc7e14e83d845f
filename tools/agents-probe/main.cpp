// torvi-agents-probe discover: reads one `Sessions` record on standard input, runs session
// discovery in this process's environment and prints the inventory on one line, or
// {"error":sentence}; exits 0 with an inventory, 1 otherwise.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "discover")
        return fail("usage: torvi-agents-probe discover < request");
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    auto request = json::read_text<torvi_bridge::agent::Sessions>(input);
    if (!request) return fail(request.error().message());
    torvi::platform::Runtime runtime;
    auto found = runtime.block_on(torvi::agent_sessions::discover(std::move(*request)));
    if (!found) return fail(found.error());
    std::cout << torvi::agent_sessions::to_text(*found) << "\n";
    return 0;
}
