/*
 * Relays one agent event from standard input to Torvi and prints one line of JSON in answer. The
 * event is read, sent as an observation, and any context that comes back is printed for the agent;
 * only then is the attempt recorded as provided. One deadline covers the whole exchange. Whatever
 * fails on the way, the output falls back to {} and no error is reported to the caller.
 */
#include "torvi_bridge/protocol/hook.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "torvi/bridge/operation_words.h"
#include "torvi/json/write.h"
#include "torvi_bridge/transport/line_reader.h"
#include "torvi_bridge/transport/request.h"

namespace torvi_bridge::protocol {
namespace {

namespace transport = torvi_bridge::transport;
namespace words = torvi::bridge::operations;
using nlohmann::json;

constexpr std::array<std::string_view, 3> kRelayedEvents = {"SessionStart", "UserPromptSubmit",
                                                            "PostToolUse"};
constexpr auto kOutputGrace = std::chrono::milliseconds(2);

struct Offer {
    std::string context;
    std::string attempt_id;
};

// End of input, a missed deadline, an overlong line and text that does not read as an event all
// come out as no event.
std::optional<HookInput> read_event(transport::Deadline deadline) {
    transport::LineReader input(STDIN_FILENO);
    auto line = input.read_line(kMaxHookInput, deadline);
    if (!line || !*line) return std::nullopt;
    auto event = torvi::json::read_text<HookInput>(**line);
    if (!event) return std::nullopt;
    return std::move(*event);
}

// The type test has to come first, because get_ref throws on a value that is not a string. The
// limit counts bytes, not characters.
bool within(const json& value, std::size_t most) {
    return value.is_string() && !value.get_ref<const std::string&>().empty() &&
           value.get_ref<const std::string&>().size() <= most;
}

std::optional<Offer> observe(std::string_view credential_path, const HookInput& event,
                             transport::Deadline deadline) {
    // Other events end here without a request to Torvi.
    if (std::find(kRelayedEvents.begin(), kRelayedEvents.end(), event.hook_event_name) ==
        kRelayedEvents.end())
        return std::nullopt;
    if (event.session_id.empty() || event.cwd.empty()) return std::nullopt;
    json payload = {{"cwd", event.cwd},
                    {"event", event.hook_event_name},
                    {"session_id", event.session_id}};
    auto result =
        transport::request(credential_path, words::observe_hook, std::move(payload), deadline);
    if (!result || !result->is_object()) return std::nullopt;
    const auto context = result->find("context");
    const auto attempt = result->find("attempt_id");
    // Both fields are needed: a context without its attempt identifier could be shown but never
    // recorded, so the whole offer is dropped.
    if (context == result->end() || attempt == result->end() || !within(*context, kMaxContext) ||
        !within(*attempt, kMaxAttemptId))
        return std::nullopt;
    return Offer{context->get<std::string>(), attempt->get<std::string>()};
}

}  // namespace

void hook(std::string_view credential_path) {
    const transport::Deadline deadline = transport::Clock::now() + kHookBudget;
    std::optional<Offer> offer;
    std::string event_name;
    if (auto event = read_event(deadline)) {
        offer = observe(credential_path, *event, deadline);
        event_name = event->hook_event_name;
    }
    std::string output = "{}";
    if (offer) {
        torvi::json::StringSink sink;
        torvi::json::write_value(
            sink, json{{"hookSpecificOutput",
                        {{"additionalContext", offer->context}, {"hookEventName", event_name}}}});
        output = sink.take();
    }
    output.push_back('\n');
    // Output gets whatever is left of the budget, but at least 2 ms from now. If the deadline
    // passed 5 ms ago, the line still has 2 ms to go out.
    const transport::Deadline output_deadline =
        std::max(transport::Clock::now() + kOutputGrace, deadline);
    // Standard output is written unbuffered, so a written line is flushed.
    const bool written = transport::write_all(STDOUT_FILENO, output, output_deadline).has_value();
    // Recording follows a successful write, so an attempt is not marked as provided when its line
    // never went out. It keeps to the original deadline, and its result changes nothing.
    if (offer && written) {
        (void)transport::request(credential_path, words::record_provided,
                                 json{{"attempt_id", offer->attempt_id}}, deadline);
    }
}

}  // namespace torvi_bridge::protocol
