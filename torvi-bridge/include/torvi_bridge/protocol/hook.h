#pragma once
// The hook relay: one agent hook event read from standard input, reported
// to the connector engine as "observe_hook", and the teammates' feedback the
// engine offers printed in the agent client's hook output form, after which
// the engine hears "record_provided". One deadline of 250 ms bounds it all;
// every failure prints {} and nothing reaches standard error. Blocking, on
// the process's main thread.

#include <chrono>
#include <string>
#include <string_view>

#include "torvi/json/record.h"

namespace torvi_bridge::protocol {

inline constexpr auto kHookBudget = std::chrono::milliseconds(250);
inline constexpr std::size_t kMaxHookInput = 16'384;
inline constexpr std::size_t kMaxContext = 4096;
inline constexpr std::size_t kMaxAttemptId = 256;

// The event as the client writes it: three required strings, a repeated key
// refused, every other key ignored.
struct HookInput {
    std::string hook_event_name;
    std::string session_id;
    std::string cwd;

    bool operator==(const HookInput&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("hook_event_name", &HookInput::hook_event_name),
                            json::field("session_id", &HookInput::session_id),
                            json::field("cwd", &HookInput::cwd))
            .ignoring_unknown()
            .named("HookInput");
    }
};

// Relays the event on standard input to standard output.
void hook(std::string_view credential_path);

}  // namespace torvi_bridge::protocol

// Compiled once, in torvi-bridge/src/protocol/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_bridge::protocol::HookInput);
