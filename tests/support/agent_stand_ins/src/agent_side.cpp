/*
 * Plays the agent's part towards the plugin under test: runs its hook command and talks to its MCP
 * server over pipes, one JSON line each way. AgentSide::start reads both launch commands from the
 * plugin folder, starts the server and completes the initialize handshake before it returns a
 * usable object. After that, hook runs a fresh shell for each event, while call sends tool
 * requests to the one long-lived server through exchange. Once an exchange breaks down, or stop is
 * called, the server is gone and each later call fails at once. offer_in stands apart and picks
 * the ids and version out of a notice text.
 */
#include "torvi/testing/agent_side.h"

#include <charconv>
#include <fstream>
#include <utility>

namespace torvi::testing {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Claude Code gives a hook a second and an MCP call longer; these leave room for a loaded,
// sanitized build.
constexpr auto kHookLimit = 10s;
// Covers one whole exchange, the write and the wait for the reply together, not each step.
constexpr auto kCallLimit = 10s;
constexpr std::size_t kLineLimit = 1 << 20;

// A missing or malformed file gives a discarded value instead of an exception; is_object() is
// false for it, so callers need only that one check.
json read_json(const fs::path& file) {
    std::ifstream in(file);
    return json::parse(in, nullptr, false);
}

// The text after `label` up to the next ". " or line end.
std::optional<std::string> after(std::string_view text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    const auto begin = at + label.size();
    // Any dot or line feed ends the value, so "Version: 3. Next" gives "3", and a value that
    // itself holds a dot is cut at it. With neither, the value runs to the end of the text.
    auto end = text.find_first_of(".\n", begin);
    if (end == std::string_view::npos) end = text.size();
    return std::string(text.substr(begin, end - begin));
}

// Standard output is bounded by the same limit as one line, and standard error is not kept. The
// deadline is absolute, so time spent before the start counts against it.
platform::ChildLimits child_limits(Clock::time_point deadline) {
    platform::ChildLimits limits;
    limits.standard_output.max_bytes = kLineLimit;
    limits.standard_error.keep = false;
    limits.deadline = deadline;
    return limits;
}

}  // namespace

// All three labels must be present, in whatever order they stand; otherwise there is no offer. The
// version starts as 0 and is filled in by the number parse below.
std::optional<Offer> offer_in(std::string_view notice) {
    auto delivery = after(notice, "Delivery ID: ");
    auto feedback = after(notice, "Feedback ID: ");
    auto version = after(notice, "Version: ");
    if (!delivery || !feedback || !version) return std::nullopt;
    Offer offer{std::move(*delivery), std::move(*feedback), 0};
    const auto [end, error] =
        std::from_chars(version->data(), version->data() + version->size(), offer.feedback_version);
    // The number must use up the whole text: "3" passes, while "3x" stops one character early and
    // an empty text is an error, and both give no offer.
    if (error != std::errc() || end != version->data() + version->size()) return std::nullopt;
    return offer;
}

// `until` becomes the deadline in the server's child limits; the handshake steps have their own
// shorter limits. Every failure returns a text saying which step failed, and the half-built agent
// is destroyed on the way out.
std::expected<AgentSide, std::string> AgentSide::start(const fs::path& plugin,
                                                       std::string session_id, fs::path cwd,
                                                       Clock::time_point until) {
    // `hook` below points into this value, so it has to outlive the last use of that pointer.
    const json hooks = read_json(plugin / "hooks" / "hooks.json");
    const json mcp = read_json(plugin / ".mcp.json");
    const json* hook = nullptr;
    if (hooks.is_object()) {
        // Only the first command of the first PostToolUse entry is used; further entries are
        // ignored.
        const json::json_pointer at("/hooks/PostToolUse/0/hooks/0/command");
        if (hooks.contains(at) && hooks[at].is_string()) hook = &hooks[at];
    }
    // value() with a pointer throws on anything but an object, hence the check before it. A
    // missing entry becomes null and is turned down below together with a wrong type.
    const json server =
        mcp.is_object() ? mcp.value("/mcpServers/torvi"_json_pointer, json()) : json();
    if (hook == nullptr || !server.is_object() || !server.value("command", json()).is_string() ||
        !server.value("args", json()).is_array())
        return std::unexpected("the launch files hold no hook command or MCP server");

    AgentSide agent;
    agent.hook_command_ = hook->get<std::string>();
    agent.session_id_ = std::move(session_id);
    agent.cwd_ = std::move(cwd);
    platform::ChildCommand command;
    command.program = server["command"].get<std::string>();
    command.arguments = server["args"].get<std::vector<std::string>>();
    command.environment = platform::inherited_environment();
    command.working_directory = server.value("cwd", std::string());
    auto started =
        platform::PipedChild::start(command, child_limits(until), {.input = true, .error = false});
    if (!started) return std::unexpected("the MCP server did not start");
    agent.server_.emplace(std::move(*started));
    // The handshake is an ordinary exchange, so it takes the first request id and the usual time
    // limit.
    auto initialized = agent.exchange(
        "initialize", {{"protocolVersion", "2025-06-18"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "torvi-agent-side"}, {"version", "1"}}}});
    if (!initialized)
        return std::unexpected("the MCP server did not initialize: " + initialized.error());
    // A notification has no id and gets no reply, so it is written directly; exchange would wait
    // for an answer that never comes.
    const std::string notified = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n";
    if (!agent.server_->write(notified, Clock::now() + kCallLimit))
        return std::unexpected("the MCP server took no notification");
    return agent;
}

// Returns the context the hook adds for the agent. Nothing is returned both when the hook stays
// silent and when it could not be started, written to or parsed, so a caller cannot tell these
// apart.
std::optional<std::string> AgentSide::hook(std::string_view event) {
    platform::ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", hook_command_};
    command.environment = platform::inherited_environment();
    command.working_directory = cwd_.string();
    // One deadline covers the start, the input, the answer and the wait for the end of output.
    const auto deadline = Clock::now() + kHookLimit;
    auto child = platform::PipedChild::start(command, child_limits(deadline),
                                             {.input = true, .error = false});
    if (!child) return std::nullopt;
    const json input = {{"hook_event_name", std::string(event)},
                        {"session_id", session_id_},
                        {"cwd", cwd_.string()},
                        {"transcript_path", (cwd_ / ".transcript.jsonl").string()}};
    std::optional<std::string> context;
    if (child->write(input.dump() + "\n", deadline)) {
        // Only the first line is taken as the answer; later ones are read and dropped by the loop
        // below.
        if (auto line = child->read_line(kLineLimit, deadline)) {
            const json output = json::parse(*line, nullptr, false);
            const json::json_pointer at("/hookSpecificOutput/additionalContext");
            if (output.is_object() && output.contains(at) && output[at].is_string())
                context = output[at].get<std::string>();
        }
        // The hook records the offer as provided after its output: its end, not the line, is the
        // end of its work.
        while (child->read_line(kLineLimit, deadline)) {
        }
    }
    (void)child->finish();
    return context;
}

// Unwraps two layers: the MCP result carries a text, and that text is itself the JSON the tool
// returned. A tool's own error comes back as the plain text it gave, and leaves the server
// running.
std::expected<json, std::string> AgentSide::call(std::string_view tool, const json& arguments) {
    auto answer = exchange("tools/call", {{"name", std::string(tool)}, {"arguments", arguments}});
    if (!answer) return std::unexpected(answer.error());
    const json::json_pointer text("/content/0/text");
    // contains() is false for a result that is not an object, so the value() call further down is
    // only reached with an object and cannot throw for its type.
    if (!answer->contains(text) || !(*answer)[text].is_string())
        return std::unexpected("a tool result without text: " + answer->dump());
    const std::string& said = (*answer)[text].get_ref<const std::string&>();
    // A result without "isError" counts as a failure: success has to be stated as false.
    if (answer->value("isError", true)) return std::unexpected(said);
    json result = json::parse(said, nullptr, false);
    if (result.is_discarded()) return std::unexpected("a tool result that is not JSON: " + said);
    return result;
}

// Sends one request and takes the very next line as its reply, so only one request is under way at
// a time. Ids rise by one per request, even for those that fail.
std::expected<json, std::string> AgentSide::exchange(const std::string& method, json params) {
    if (!server_) return std::unexpected("the MCP server has stopped");
    const std::int64_t id = next_id_++;
    const json request = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    const auto deadline = Clock::now() + kCallLimit;
    // A failed exchange ends the child (its group is killed): nothing more is asked of it.
    const auto ended = [&](std::string why) {
        server_.reset();
        return std::unexpected(std::move(why));
    };
    if (!server_->write(request.dump() + "\n", deadline))
        return ended("the MCP server took no request");
    auto line = server_->read_line(kLineLimit, deadline);
    if (!line) return ended("the MCP server did not answer " + method);
    const json reply = json::parse(*line, nullptr, false);
    // A line without an id, such as a notification from the server, compares as null and fails
    // here too. After a mismatch, replies could no longer be paired with requests, so the server
    // is given up.
    if (!reply.is_object() || reply.value("id", json()) != id)
        return ended("an MCP reply to another request: " + *line);
    // The reply did match the request, so the stream is still in step and the server is kept for
    // further calls.
    if (!reply.contains("result")) return std::unexpected("an MCP error: " + *line);
    return reply["result"];
}

// May be called again, or after a failed exchange has already dropped the server; it then does
// nothing.
void AgentSide::stop() {
    if (server_) (void)server_->finish();
    server_.reset();
}

}  // namespace torvi::testing
