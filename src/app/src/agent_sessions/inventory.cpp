/*
 * Words the outcome of a session lookup and renders a session inventory as JSON. resolve picks the
 * outcome word from the name asked for and its matches, while to_text goes through to_value, which
 * builds one object per session and wraps them with facts that depend on the provider. The
 * functions keep no state and change none of their arguments.
 */
#include "torvi/agent_sessions/inventory.h"

#include "torvi/app/sentences.h"

namespace torvi::agent_sessions {

// The order of the checks decides the answer: a cut-off list comes before the counts, since more
// matches could lie beyond the cut. One live match in a truncated list is therefore "incomplete",
// not "unique".
std::string resolve(const std::optional<std::string>& name,
                    const std::vector<DiscoveredSession>& matched, bool truncated) {
    if (!name) return "listed";
    if (truncated) return "incomplete";
    if (matched.empty()) return "not_found";
    if (matched.size() == 1) return matched.front().live ? "unique" : "unavailable";
    return "ambiguous";
}

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json session_value(const DiscoveredSession& session, Provider provider) {
    nlohmann::json value = nlohmann::json::object();
    value["session_id"] = text_or_null(session.session_id);
    value["workspace"] = session.workspace;
    value["name"] = text_or_null(session.name);
    value["kind"] = session.kind;
    value["live"] = session.live;
    value["status"] = session.status;
    // Only Codex sessions carry these two keys; an unknown time is written as null, so the key
    // stays present.
    if (provider == Provider::codex) {
        value["updated_at"] =
            session.updated_at ? nlohmann::json(*session.updated_at) : nlohmann::json(nullptr);
        value["source"] = "official_app_server";
    }
    return value;
}

}  // namespace

nlohmann::json to_value(const SessionInventory& inventory) {
    const bool codex = inventory.provider == Provider::codex;
    nlohmann::json value = nlohmann::json::object();
    value["provider"] = codex ? "codex" : "claude_code";
    value["supported"] = true;
    value["discovery_only"] = true;
    value["workspace"] = inventory.workspace;
    value["resolution"] = inventory.resolution;
    nlohmann::json sessions = nlohmann::json::array();
    for (const DiscoveredSession& session : inventory.sessions)
        sessions.push_back(session_value(session, inventory.provider));
    value["sessions"] = std::move(sessions);
    if (codex) value["truncated"] = inventory.truncated;
    value["note"] = codex ? sentences::codex_note : sentences::claude_note;
    return value;
}

std::string to_text(const SessionInventory& inventory) {
    // Every text in it is valid UTF-8 by construction; replacing keeps a writer from throwing
    // whatever happens.
    return to_value(inventory).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace torvi::agent_sessions
