// The probe's agent connection requests and saved launches.
#include <iostream>
#include <iterator>
#include <string_view>

#include "probe.h"
#include "torvi/agent_connections/launches.h"
#include "torvi/agent_connections/requests.h"
#include "torvi/json/record.h"
#include "torvi_bridge/agent/texts.h"

namespace torvi::agents_probe {
namespace {

// Returns the exit status 1 so that a command can print its error and leave in one statement. The
// sentence goes through write_string, which keeps quotes in it from breaking the JSON.
int failed(std::string_view sentence) {
    json::StringSink sink;
    sink.append(std::string_view(R"({"ok":false,"error":)"));
    json::write_string(sink, sentence);
    sink.append('}');
    std::cout << sink.take() << "\n";
    return 1;
}

}  // namespace

// Success and failure build one object in the same sink and share its closing brace. The result
// has no "ok" member, unlike that of the launch commands, so a reader tells the two apart by
// "error" or by the exit status.
int providers(const std::string& word, const std::optional<std::string>& resume_id) {
    json::StringSink sink;
    auto words = agent_connections::providers(word, resume_id);
    if (!words) {
        sink.append(std::string_view(R"({"error":)"));
        json::write_string(sink, words.error().sentence);
    } else {
        sink.append(std::string_view(R"({"connector":)"));
        json::write_string(sink, words->connector);
        sink.append(std::string_view(R"(,"launch":)"));
        json::write_string(sink, words->launch);
    }
    sink.append('}');
    std::cout << sink.take() << "\n";
    return words ? 0 : 1;
}

int load_launches(const std::string& directory) {
    auto launches = agent_connections::load_launches(directory);
    if (!launches) return failed(launches.error().sentence);
    std::cout << R"({"ok":true,"launches":)" << json::to_text(*launches) << "}\n";
    return 0;
}

int save_launches(const std::string& directory) {
    // Reads to end of input, so the command waits until the writer closes the stream.
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    auto launches = json::read_text<std::vector<agent_connections::PreparedLaunch>>(input);
    // Input that does not parse returns before save_launches is called, leaving the directory
    // untouched by this command.
    if (!launches) return failed(launches.error().message());
    if (auto saved = agent_connections::save_launches(directory, *launches); !saved)
        return failed(saved.error().sentence);
    std::cout << R"({"ok":true})" << "\n";
    return 0;
}

int setup_text() {
    // No newline is added, so the output is exactly the guide's text.
    std::cout << torvi_bridge::agent::setup_guide;
    return 0;
}

}  // namespace torvi::agents_probe
