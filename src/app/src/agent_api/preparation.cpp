/*
 * Decides whether a new agent connection may be prepared next to the connections already listed.
 * The profile is checked first, then the live connections that would clash are gathered, and the
 * guard must name exactly what is to be replaced. Nothing is changed here: the result is success
 * or a sentence for the user.
 */
#include "torvi/agent_api/preparation.h"

#include <algorithm>

#include "torvi/agent_api/identity.h"
#include "torvi/app/sentences.h"
#include "torvi_connectors/state_rules.h"

namespace torvi::agent_api {
namespace {

bool same_conversation(const torvi_connectors::ConnectionView& connection,
                       std::string_view provider, const std::optional<std::string>& resume_id) {
    return resume_id && connection.provider == provider &&
           connection.provider_session_id == *resume_id;
}

}  // namespace

std::expected<void, std::string_view> validate_scoped_preparation(
    const torvi_client::ClientView& view,
    const std::vector<torvi_connectors::ConnectionView>& connections, std::string_view task_id,
    const std::optional<std::string>& group_id, std::string_view provider,
    const std::optional<std::string>& resume_id, const PreparationGuard& guard) {
    if (auto checked = validate_profile(view, guard.profile); !checked) return checked;

    std::vector<const torvi_connectors::ConnectionView*> conflicts;
    for (const auto& connection : connections) {
        if (torvi_connectors::terminal(connection)) continue;
        // Tasks clash only when neither side belongs to a group; a grouped connection can still
        // clash through its conversation.
        const bool same_task = !group_id && !connection.group_id && connection.task_id == task_id;
        if (same_task || same_conversation(connection, provider, resume_id))
            conflicts.push_back(&connection);
    }
    const auto& named = guard.replace_connection_id;
    if (conflicts.empty() && !named) return {};
    // An unset name never equals an id, so a single conflict must be named. Two conflicts always
    // fail, as the guard can name just one.
    if (conflicts.size() == 1 && named == conflicts.front()->id) return {};
    // Here the guard must hold a name, since the empty case returned above; that makes the
    // dereference below valid. A match is a connection that has already ended, because a live one
    // with this conversation would be in conflicts.
    if (conflicts.empty() && resume_id &&
        std::any_of(connections.begin(), connections.end(), [&](const auto& connection) {
            return connection.id == *named && same_conversation(connection, provider, resume_id);
        }))
        return {};
    return std::unexpected(sentences::preparation_conflict);
}

}  // namespace torvi::agent_api
