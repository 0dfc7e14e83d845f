// Runs the fake workspace service by hand, so that the desktop can be started against it:
//
//   torvi-fake-service [--tls] [--port PORT] [--routes FILE] [--workspace FILE] [--invite]
//                      [--link-agents] [--ca-out FILE]
//
// It listens on 127.0.0.1 only, on PORT when given (so that it comes back at the same origin
// after a restart), prints its origin on the first line and then one line per request
// received. With --invite it mints an invitation code of the workspace, redeemed as a further
// device of the seed's own member, and prints it after the origin on the first line:
//   http://127.0.0.1:PORT tvi_inv_… FILE is a JSON array of routes:
//   [{"method": "GET", "path": "/v1/workspaces/ID/identity", "status": 200, "body": {...}}]
// and may instead be an object {"routes": [...], "stream": {"token": "...", "frames": [...]}}
// whose stream frames are sent as text frames after the client's first frame. "body" may be any
// JSON value (sent as its compact text) or, with "raw": true, a string sent as it is.
// With --workspace, FILE is the seed of the workspace model (see torvi/testing/fake_workspace.h)
// whose routes are served beside those of --routes. With --link-agents, what the agent
// connector's routes apply is shown to the clients at once, as POST /_fake/link shows it: the
// agent's hook alone links a connection.
// With --tls the test authority is written to --ca-out (for curl --cacert).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/test_pki.h"

namespace {

std::atomic<bool> stopping = false;

void on_signal(int) { stopping = true; }

int usage() {
    std::cerr << "usage: torvi-fake-service [--tls] [--port PORT] [--routes FILE] "
                 "[--workspace FILE] [--invite] [--link-agents] [--ca-out FILE]\n";
    return 2;
}

void load_routes(torvi::testing::FakeService& service, const nlohmann::json& document) {
    using torvi::testing::Reply;
    const nlohmann::json& routes = document.is_array() ? document : document.at("routes");
    for (const auto& entry : routes) {
        Reply reply;
        reply.status = entry.value("status", 200);
        if (entry.contains("body")) {
            const auto& body = entry.at("body");
            reply.body = entry.value("raw", false) ? body.get<std::string>() : body.dump();
            if (!entry.value("raw", false)) reply.headers.push_back({"Content-Type", "application/json"});
        }
        // A named local: the range-for over a temporary's items() would dangle.
        const nlohmann::json headers = entry.value("headers", nlohmann::json::object());
        for (const auto& [name, value] : headers.items()) {
            reply.headers.push_back({name, value.get<std::string>()});
        }
        service.route(entry.at("method").get<std::string>(), entry.at("path").get<std::string>(),
                      reply);
    }
    if (document.is_object() && document.contains("stream")) {
        torvi::testing::StreamScript script;
        script.token = document["stream"].value("token", "");
        const nlohmann::json frames = document["stream"].value("frames", nlohmann::json::array());
        for (const auto& frame : frames) {
            script.steps.push_back(torvi::testing::StreamStep::text(
                frame.is_string() ? frame.get<std::string>() : frame.dump()));
        }
        service.stream(script);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool tls = false;
    std::string routes_path;
    std::string workspace_path;
    std::string ca_out;
    bool invite = false;
    bool link_agents = false;
    std::uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--tls") {
            tls = true;
        } else if (argument == "--routes" && i + 1 < argc) {
            routes_path = argv[++i];
        } else if (argument == "--workspace" && i + 1 < argc) {
            workspace_path = argv[++i];
        } else if (argument == "--ca-out" && i + 1 < argc) {
            ca_out = argv[++i];
        } else if (argument == "--invite") {
            invite = true;
        } else if (argument == "--link-agents") {
            link_agents = true;
        } else if (argument == "--port" && i + 1 < argc) {
            const std::string text = argv[++i];
            const unsigned long value =
                !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos
                    ? std::stoul(text)
                    : 0;
            if (value == 0 || value > 65535) return usage();
            port = static_cast<std::uint16_t>(value);
        } else {
            return usage();
        }
    }

    using torvi::testing::FakeService;
    std::unique_ptr<FakeService> listening;
    try {
        listening = std::make_unique<FakeService>(FakeService::Options{
            .transport = tls ? FakeService::Transport::tls : FakeService::Transport::plain,
            .port = port});
    } catch (const std::exception& e) {
        // Asio's text ends with where in its headers the call failed: not the user's concern.
        const std::string what = e.what();
        std::cerr << "cannot listen on 127.0.0.1:" << port << ": " << what.substr(0, what.find(" ["))
                  << "\n";
        return 1;
    }
    FakeService& service = *listening;
    if (!routes_path.empty()) {
        std::ifstream file(routes_path);
        if (!file) {
            std::cerr << "cannot read " << routes_path << "\n";
            return 1;
        }
        try {
            load_routes(service, nlohmann::json::parse(file));
        } catch (const std::exception& e) {
            std::cerr << "bad routes file: " << e.what() << "\n";
            return 1;
        }
    }
    std::unique_ptr<torvi::testing::FakeWorkspace> workspace;
    if (workspace_path.empty() && invite) {
        workspace = std::make_unique<torvi::testing::FakeWorkspace>(service);
    } else if (!workspace_path.empty()) {
        std::ifstream file(workspace_path);
        if (!file) {
            std::cerr << "cannot read " << workspace_path << "\n";
            return 1;
        }
        try {
            workspace = std::make_unique<torvi::testing::FakeWorkspace>(service,
                                                                        nlohmann::json::parse(file));
        } catch (const std::exception& e) {
            std::cerr << "bad workspace file: " << e.what() << "\n";
            return 1;
        }
    }
    if (workspace && link_agents) workspace->link_agents_on_requests(true);
    if (tls && !ca_out.empty()) {
        std::ofstream(ca_out) << torvi::testing::test_pki().ca_pem;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A reader of the request lines that goes away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    std::string first_line = service.origin();
    if (invite) first_line += " " + workspace->enrollment().add_invitations(1, true).front();
    std::cout << first_line << std::endl;
    std::size_t printed = 0;
    while (!stopping) {
        // Only the new requests: a copy of the whole log every tenth of a second grew with it.
        if (!service.wait_for_requests(printed + 1, std::chrono::milliseconds(100))) continue;
        for (const auto& request : service.requests_from(printed)) {
            std::cout << request.method << " " << request.target << " (" << request.body.size()
                      << " body bytes)" << std::endl;
            ++printed;
        }
    }
    return 0;
}
