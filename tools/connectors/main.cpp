// torvi-connectors-probe COMMAND ...: prints one JSON line and exits 0 when
// the command succeeded, 1 otherwise.
//
//   state              reads {"record", "view" (a ClientView), "now"} from
//                      standard input; prints {"view": the refreshed
//                      ConnectionView, "binding_current": bool}.
//   open DIR VIEW_FILE opens an engine over DIR with a fake workspace client
//                      holding the ClientView of VIEW_FILE; prints
//                      {"ok":true,"socket_path":...,"connections":[...]} or
//                      {"ok":false,"error":sentence}.
//   serve DIR VIEW_FILE [--replies FILE]
//                      opens and starts an engine (its synchronisation loop
//                      too), prints {"socket_path":...},
//                      publishes each further line of standard input (a
//                      ClientView text) as the coordinator's view, and at end
//                      of input stops and prints {"stopped":true}. With
//                      --replies FILE, the connector calls answer in turn from
//                      {"register_session":[...],"bind_session":[...],
//                      "record_delivery_receipt":[...]}, each reply {"ok":value}
//                      or {"failure":{"kind":"unavailable|unauthorized|stale|
//                      rejected","sentence":...}}, the last one repeated (a
//                      call the file does not name answers unavailable), and
//                      each call prints {"call","key","target","group","body"};
//                      "review_query" and "group_context_page" answer the
//                      same way, a failure being {"failure":sentence}, and
//                      print a null key, the feedback or group id as target
//                      and their arguments as the body. Without it every call
//                      answers unavailable and nothing is printed.
//   sync DIR VIEW_FILE PASSES [--replies FILE]
//                      opens an engine as serve does and runs PASSES passes
//                      one after another; prints {"ok":true,"connections":[...]}
//                      or the failure of the pass that failed.
//   request CREDENTIAL OPERATION
//                      one bridge exchange through the bridge client with the
//                      payload on standard input and a 5 s deadline; prints
//                      {"ok":true,"result":...} or {"ok":false,"error":sentence}.
//   handle DIR VIEW_FILE CAPABILITY OPERATION PAYLOAD
//                      opens an engine and answers one quick operation with
//                      the payload's JSON text; prints the reply line.
//   prepare DIR VIEW_FILE
//                      opens the engine as above and prepares the connection
//                      that standard input names ({"task_id", "group_id",
//                      "provider", "worktrees", "session_folder",
//                      "resume_id", "replace_connection_id"}); prints
//                      {"ok":true,"connection":view,"credential":path}.
//   disconnect DIR VIEW_FILE ID
//                      opens the engine as above and disconnects ID; prints
//                      {"ok":true}.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "torvi/json/parse.h"
#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/private_files.h"
#include "probe.h"
#include "torvi/testing/fake_workspace_client.h"
#include "torvi_bridge/transport/request.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/state_rules.h"

namespace {

namespace json = torvi::json;

struct StateInput {
    torvi_connectors::Record record;
    torvi_client::ClientView view;
    std::uint64_t now = 0;

    bool operator==(const StateInput&) const = default;

    static constexpr auto json_fields() {
        return json::fields(json::field("record", &StateInput::record),
                            json::field("view", &StateInput::view),
                            json::field("now", &StateInput::now));
    }
};

using torvi::connectors_probe::client_of;
using torvi::connectors_probe::fail;
using torvi::connectors_probe::print_line;

int state() {
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    auto read = json::read_text<StateInput>(input);
    if (!read) return fail(read.error().message());
    torvi_connectors::refresh(read->record, read->view, read->now);
    const bool current = torvi_connectors::binding_current(read->record, read->view);
    std::cout << R"({"view":)" << json::to_text(read->record.view) << R"(,"binding_current":)"
              << (current ? "true" : "false") << "}\n";
    return 0;
}

int open(const std::string& directory, const std::string& view_file) {
    auto engine = torvi::connectors_probe::open_engine(directory, view_file);
    if (!engine) return fail(engine.error());
    json::StringSink sink;
    sink.append(std::string_view(R"({"ok":true,"socket_path":)"));
    json::write_string(sink, engine->socket_path().string());
    sink.append(std::string_view(R"(,"connections":)"));
    json::write_text(sink, engine->view());
    sink.append('}');
    std::cout << sink.take() << "\n";
    return 0;
}

torvi::platform::Task<torvi_connectors::ConnectorResult<void>> start_in_task(
    torvi_connectors::Engine engine) {
    co_return engine.start();
}

int serve(const std::string& directory, const std::string& view_file,
          const std::string& replies) {
    auto client = client_of(view_file);
    if (!client) return 1;
    if (!replies.empty() && !torvi::connectors_probe::script_replies(*client, replies))
        return fail("The replies file could not be read.");
    auto engine = torvi_connectors::Engine::open(directory, client);
    if (!engine) return fail(engine.error().sentence());
    torvi::platform::Runtime runtime;
    if (auto started = runtime.block_on(start_in_task(*engine)); !started)
        return fail(started.error().sentence());
    json::StringSink sink;
    sink.append(std::string_view(R"({"socket_path":)"));
    json::write_string(sink, engine->socket_path().string());
    sink.append('}');
    torvi::connectors_probe::print_first(sink.take());
    for (std::string line; std::getline(std::cin, line);) {
        auto view = torvi_client::read_view(line);
        if (!view) {
            std::cerr << view.error().message() << "\n";
            continue;
        }
        client->set_view(std::move(*view));
        engine->publish();
    }
    runtime.block_on(engine->stop());
    print_line(R"({"stopped":true})");
    return 0;
}

int handle(const std::string& directory, const std::string& view_file, std::string_view capability,
           std::string_view operation, std::string_view payload_text) {
    auto client = client_of(view_file);
    if (!client) return 1;
    auto engine = torvi_connectors::Engine::open(directory, client);
    if (!engine) return fail(engine.error().sentence());
    auto payload = json::parse(payload_text);
    if (!payload) return fail(payload.error().message());
    const torvi_connectors::Request request{std::string(capability), std::string(operation),
                                            std::move(*payload)};
    auto result = engine->handle(request);
    std::cout << torvi_connectors::reply_text(result) << "\n";
    return result ? 0 : 1;
}

int request(std::string_view credential, std::string_view operation) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    auto payload = json::parse(input);
    if (!payload) return fail(payload.error().message());
    auto result = torvi_bridge::transport::request(
        credential, operation, json::to_nlohmann(*payload),
        torvi_bridge::transport::Clock::now() + std::chrono::seconds(5));
    if (!result) return fail(result.error());
    json::StringSink sink;
    sink.append(std::string_view(R"({"ok":true,"result":)"));
    json::write_value(sink, *result);
    sink.append('}');
    std::cout << sink.take() << "\n";
    return 0;
}

}  // namespace

namespace torvi::connectors_probe {

std::shared_ptr<torvi::testing::FakeWorkspaceClient> client_of(const std::string& view_file) {
    auto text = torvi::platform::read_bounded_file(view_file, 16 * 1024 * 1024);
    if (!text) {
        fail("The view file could not be read.");
        return nullptr;
    }
    auto view = torvi_client::read_view(*text);
    if (!view) {
        fail(view.error().message());
        return nullptr;
    }
    return std::make_shared<torvi::testing::FakeWorkspaceClient>(std::move(*view));
}

int fail(std::string_view error) {
    json::StringSink sink;
    sink.append(std::string_view(R"({"ok":false,"error":)"));
    json::write_string(sink, error);
    sink.append('}');
    std::cout << sink.take() << "\n";
    return 1;
}

std::expected<torvi_connectors::Engine, std::string> open_engine(const std::string& directory,
                                                                 const std::string& view_file) {
    auto text = torvi::platform::read_bounded_file(view_file, 16 * 1024 * 1024);
    if (!text) return std::unexpected("The view file could not be read.");
    auto view = torvi_client::read_view(*text);
    if (!view) return std::unexpected(view.error().message());
    auto client = std::make_shared<torvi::testing::FakeWorkspaceClient>(std::move(*view));
    auto engine = torvi_connectors::Engine::open(directory, client);
    if (!engine) return std::unexpected(engine.error().sentence());
    return std::move(*engine);
}

}  // namespace torvi::connectors_probe

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "state" && argc == 2) return state();
    if (command == "open" && argc == 4) return open(argv[2], argv[3]);
    if (command == "serve" && argc == 4) return serve(argv[2], argv[3], "");
    if (command == "serve" && argc == 6 && std::string_view(argv[4]) == "--replies")
        return serve(argv[2], argv[3], argv[5]);
    if (command == "sync" && argc == 5)
        return torvi::connectors_probe::sync(argv[2], argv[3], argv[4], "");
    if (command == "sync" && argc == 7 && std::string_view(argv[5]) == "--replies")
        return torvi::connectors_probe::sync(argv[2], argv[3], argv[4], argv[6]);
    if (command == "request" && argc == 4) return request(argv[2], argv[3]);
    if (command == "handle" && argc == 7)
        return handle(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (command == "prepare" && argc == 4) return torvi::connectors_probe::prepare(argv[2], argv[3]);
    if (command == "disconnect" && argc == 5)
        return torvi::connectors_probe::disconnect(argv[2], argv[3], argv[4]);
    std::cerr << "usage: torvi-connectors-probe state < INPUT | open DIR VIEW_FILE | serve DIR "
                 "VIEW_FILE [--replies FILE] | sync DIR VIEW_FILE PASSES [--replies FILE] | request CREDENTIAL OPERATION < PAYLOAD | handle DIR VIEW_FILE CAPABILITY "
                 "OPERATION PAYLOAD | prepare DIR VIEW_FILE < INPUT | disconnect DIR VIEW_FILE ID\n";
    return 1;
}
