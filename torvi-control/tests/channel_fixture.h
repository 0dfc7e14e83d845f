// A private data directory with a bound control server on a real runtime, and
// raw frame exchanges with it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.h"
#include "torvi/control/deadline_io.h"
#include "torvi/control/server.h"
#include "torvi/platform/runtime.h"

namespace torvi_control::testing {

// The 4-byte big-endian length followed by the body.
std::string frame_of(std::string_view body);
std::string frame_with_length(std::uint32_t length, std::string_view body);

// Sends `bytes` over a new connection and reads one response frame; nullopt
// when no complete frame came back.
std::optional<Response> exchange_frame(const std::string& socket_path, std::string_view bytes,
                                       Clock::duration budget = std::chrono::seconds(10));

// The compact Envelope text with the given capability and request.
std::string envelope_text(std::string_view capability, std::string_view operation,
                          const JsonValue& payload);

Endpoint read_endpoint_file(const std::string& path);

class ControlChannel : public ::testing::Test {
  protected:
    ControlChannel();

    std::expected<Server, BindFailure> bind();
    // Binds and runs the server with `handler`; the task is stopped in TearDown.
    Endpoint start(Handler handler, ServerLimits limits = {});
    void stop();
    void TearDown() override { stop(); }

    TempDir temp;
    std::string data_directory;
    std::string endpoint_path;
    torvi::platform::Runtime runtime;
    torvi::platform::TaskHandle server_task;
};

// Answers every Request with {"operation":…, "payload":…}.
Handler echo_handler();

}  // namespace torvi_control::testing
