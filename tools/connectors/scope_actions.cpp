// The probe's preparation and disconnection of connections.
#include <iostream>
#include <iterator>
#include <string>

#include "probe.h"
#include "torvi/json/record.h"

namespace torvi::connectors_probe {

// Runs one engine operation per command and prints its result as a JSON line. Preparation parses
// its request from standard input, while disconnection takes the connection id as an argument;
// both then open the engine over the directory and make a single call on it. Every failed step
// returns through fail, so the success line appears only once the engine call has succeeded.
// Parsing comes before opening, so a malformed request ends the command without touching the
// directory.
int prepare(const std::string& directory, const std::string& view_file) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    auto request = json::read_text<torvi_connectors::PreparationInput>(input);
    if (!request) return fail(request.error().message());
    auto engine = open_engine(directory, view_file);
    if (!engine) return fail(engine.error());
    auto prepared = engine->prepare_scope(*request);
    if (!prepared) return fail(prepared.error().sentence());
    json::StringSink sink;
    sink.append(std::string_view(R"({"ok":true,"connection":)"));
    json::write_text(sink, prepared->view);
    sink.append(std::string_view(R"(,"credential":)"));
    json::write_string(sink, prepared->credential.string());
    sink.append('}');
    std::cout << sink.take() << "\n";
    return 0;
}

int disconnect(const std::string& directory, const std::string& view_file,
               const std::string& connection_id) {
    auto engine = open_engine(directory, view_file);
    if (!engine) return fail(engine.error());
    // The result is declared inside the condition to keep its error in reach of the return; a
    // success carries nothing to print.
    if (auto ended = engine->disconnect(connection_id); !ended) return fail(ended.error().sentence());
    std::cout << R"({"ok":true})" << "\n";
    return 0;
}

}  // namespace torvi::connectors_probe
