// torvi-fake-bridge-engine --script FILE: runs the stand-in bridge engine,
// prints its credential file's path, then one JSON line {"request": raw
// text} per request, until standard input ends. FILE holds one JSON object
// mapping operation words to {"reply": text} (a reply line), {"close":
// true} or {"bytes": N} (a reply line of N bytes), each with an optional
// "delay_ms".
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/testing/bridge_engine.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--script") {
        std::cerr << "usage: torvi-fake-bridge-engine --script FILE\n";
        return 2;
    }
    std::ifstream in(argv[2]);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto script = nlohmann::json::parse(text, nullptr, false);
    if (!script.is_object()) {
        std::cerr << "the script is not a JSON object\n";
        return 2;
    }
    torvi::testing::BridgeEngine engine;
    for (const auto& [operation, entry] : script.items()) {
        torvi::testing::BridgeAnswer answer;
        if (entry.contains("reply")) answer = torvi::testing::BridgeAnswer::line(entry["reply"]);
        if (entry.value("close", false)) answer.kind = torvi::testing::BridgeAnswer::Kind::close;
        if (entry.contains("bytes")) {
            answer.kind = torvi::testing::BridgeAnswer::Kind::sized;
            answer.bytes = entry["bytes"].get<std::size_t>();
        }
        answer.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
        engine.script(operation, answer);
    }
    std::cout << engine.credential_path().string() << std::endl;
    std::size_t shown = 0;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, 50);
        if (ready > 0) {
            char byte[256];
            if (::read(STDIN_FILENO, byte, sizeof byte) <= 0) break;
        }
        const auto requests = engine.requests();
        for (; shown < requests.size(); ++shown)
            std::cout << nlohmann::json{{"request", requests[shown]}}.dump(
                             -1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << std::endl;
    }
    return 0;
}
