#pragma once
// The Codex route of session discovery: the program's app server, reached first through its
// proxy (which knows which sessions run) and, when that fails in any way, through a private
// listening server; one JSON message per line over the child's standard input and output,
// paged thread listing, and the threads turned into sessions. Each attempt owns one child from
// its start until it has been killed and reaped.
//
// The attempts run in a task on the runtime; the readers of lines, pages and threads are pure:
// any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvi/agent_sessions/discovery.h"
#include "torvi/json/value.h"
#include "torvi/platform/async.h"
#include "torvi/platform/piped_child.h"

namespace torvi::agent_sessions {

// The program: HOME's ".local/bin/codex", then each of `host.codex_places`, the first naming a
// regular file; else "codex" from the search path.
std::string codex_program(const Host& host);

platform::Task<Discovery> discover_codex(std::string workspace, std::optional<std::string> name,
                                         Host host);

// One attempt in proxy mode or listen mode.
platform::Task<Discovery> codex_reader(std::string program, std::string workspace,
                                       std::optional<std::string> name, bool proxy, Host host);

// One request line: compact, keys sorted, then a line feed; none when it cannot be encoded.
std::optional<std::string> codex_request_line(std::uint64_t id, std::string_view method,
                                              const nlohmann::json& params);

// Sends one request and reads lines until its reply: the reply's `result`, or a sentence.
platform::Task<std::expected<json::Value, std::string>> codex_rpc(
    platform::PipedChild& child, std::uint64_t id, std::string method, nlohmann::json params,
    platform::PipedChild::TimePoint deadline);

// One line read from the app server (without its line feed): the `result` of the reply to
// `id`, a sentence, or none when the line is something else to pass over.
std::expected<std::optional<json::Value>, std::string> codex_reply(std::string_view line,
                                                                   std::uint64_t id);

// The five members of one thread that discovery reads; null where the thread has none.
struct ThreadSummary {
    json::Value id;
    json::Value cwd;
    json::Value name;
    json::Value status;
    json::Value updated_at;

    bool operator==(const ThreadSummary&) const = default;
};

// One page of the thread listing: its summaries and the next cursor, if any.
struct ThreadPage {
    std::vector<ThreadSummary> threads;
    std::optional<std::string> next_cursor;
};

// Reads the `result` of one thread/list reply, or gives the page or cursor sentence.
std::expected<ThreadPage, std::string> codex_page(const json::Value& result);

// The sessions of the summaries inside `workspace` (canonical), or the first sentence.
Discovery codex_inventory(const std::vector<ThreadSummary>& summaries, const std::string& workspace,
                          const std::optional<std::string>& name, bool proxy, bool truncated);

}  // namespace torvi::agent_sessions
