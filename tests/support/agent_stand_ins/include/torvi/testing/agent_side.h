#pragma once
// The coding agent's side of one agent connection (the soak's, the demo's), doing with the
// launch files the desktop wrote what Claude Code does with them: it runs the command of the plugin's
// hooks/hooks.json through the shell at each session event, with the event on its standard
// input, and keeps the MCP server of its .mcp.json running in its folder for the whole session,
// calling its tools over JSON-RPC lines. So every exchange goes through `torvi bridge hook` and
// `torvi bridge mcp` to the connector engine's bridge socket, as an agent's do.
//
// The children run under the platform's `PipedChild`: their own process group, each exchange
// under a deadline; `stop` (or the drop) ends the MCP server. One thread at a time, never one
// that serves the runtime's tasks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/platform/piped_child.h"

namespace torvi::testing {

// What a feedback notice names.
struct Offer {
    std::string delivery_id;
    std::string feedback_id;
    std::int64_t feedback_version = 0;
};

// The delivery, feedback and version a hook's notice names ("Delivery ID: …. Feedback ID: ….
// Version: N."), or nothing when the text names none.
std::optional<Offer> offer_in(std::string_view notice);

class AgentSide {
  public:
    // Reads the plugin directory's hook command and MCP server, and starts the server, which
    // must answer "initialize". `session_id` is the agent's own conversation and `cwd` the
    // folder its events report. No child outlives `until`.
    static std::expected<AgentSide, std::string> start(const std::filesystem::path& plugin,
                                                       std::string session_id,
                                                       std::filesystem::path cwd,
                                                       std::chrono::steady_clock::time_point until);

    // Runs the hook command for one event ("SessionStart", "PostToolUse", …) and waits for it to
    // end: the context it added for the agent, or nothing.
    std::optional<std::string> hook(std::string_view event);

    // One tools/call: the tool's result as JSON, or the failure (the tool's error text, or why
    // the server did not answer).
    std::expected<nlohmann::json, std::string> call(std::string_view tool,
                                                    const nlohmann::json& arguments);

    // Ends the MCP server and reaps it.
    void stop();

  private:
    AgentSide() = default;
    std::expected<nlohmann::json, std::string> exchange(const std::string& method,
                                                        nlohmann::json params);

    std::string hook_command_;
    std::string session_id_;
    std::filesystem::path cwd_;
    std::optional<platform::PipedChild> server_;
    std::int64_t next_id_ = 1;
};

}  // namespace torvi::testing
