#pragma once
// The reply of agent session discovery for both agent clients: the sessions found in one
// folder and how a requested name resolved among them. Written as JSON with sorted keys;
// `truncated`, `updated_at` and `source` are Codex's only. Plain values: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi::agent_sessions {

enum class Provider { claude_code, codex };

struct DiscoveredSession {
    std::optional<std::string> session_id;  // Claude Code: none when the entry had none
    std::string workspace;                  // the session's canonical folder
    std::optional<std::string> name;
    std::string kind;  // "background" or "interactive"
    bool live = false;
    std::string status;
    std::optional<std::int64_t> updated_at;  // Codex only, written as null when absent

    bool operator==(const DiscoveredSession&) const = default;
};

struct SessionInventory {
    Provider provider = Provider::claude_code;
    std::string workspace;   // the canonical workspace folder
    std::string resolution;  // "listed", "incomplete", "not_found", "unique", "unavailable" or
                             // "ambiguous"
    std::vector<DiscoveredSession> sessions;
    bool truncated = false;  // Codex only

    bool operator==(const SessionInventory&) const = default;
};

// The resolution of a requested name among the sessions that matched it.
std::string resolve(const std::optional<std::string>& name,
                    const std::vector<DiscoveredSession>& matched, bool truncated);

// The JSON value, keys sorted at every level.
nlohmann::json to_value(const SessionInventory& inventory);

// The value as compact JSON text.
std::string to_text(const SessionInventory& inventory);

}  // namespace torvi::agent_sessions
