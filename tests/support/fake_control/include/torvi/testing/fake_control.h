// The desktop application's end of the control channel, for tests of the "agent" command:
// the real control server bound at the default endpoint below a test home directory
// ($HOME/.local/share/dev.torvi.desktop/control/endpoint.json), answering each operation from
// a script and recording every Request it receives.
//
// The server runs on a runtime of its own; `requests` may be called from any thread while it
// serves. Dropping the value stops the server and removes its endpoint.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/control/records.h"

namespace torvi::testing {

struct ControlScript {
    // The response to each operation name.
    std::map<std::string, torvi_control::Response> responses;
    // The response to any other operation.
    torvi_control::Response otherwise = torvi_control::Response::failure(
        "unscripted", "No response is scripted for this operation.");
    // How long the handler waits before it answers.
    std::chrono::milliseconds delay{0};
};

// A script from its JSON text: {"responses": {NAME: RESPONSE, …}, "otherwise": RESPONSE,
// "delay_ms": N}, every member optional, each RESPONSE as the control channel writes it.
std::expected<ControlScript, std::string> read_control_script(std::string_view text);

class FakeControl {
  public:
    // Makes the private data directory below `home` and binds there; `on_request`, when
    // given, is called with each Request (on a server thread) before it is answered.
    static std::expected<std::unique_ptr<FakeControl>, std::string> start(
        const std::filesystem::path& home, ControlScript script,
        std::function<void(const torvi_control::Request&)> on_request = {});

    ~FakeControl();
    FakeControl(const FakeControl&) = delete;
    FakeControl& operator=(const FakeControl&) = delete;

    const std::string& endpoint_path() const;
    const std::string& socket_path() const;
    // Every Request received so far, in arrival order.
    std::vector<torvi_control::Request> requests() const;

    struct impl;

  private:
    explicit FakeControl(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

}  // namespace torvi::testing
