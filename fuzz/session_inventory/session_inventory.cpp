// Fuzz target for the Claude Code inventory reader: any bytes give an inventory or the one
// sentence, never a crash; every kept session lies inside the workspace, the sort holds, and
// the reply writes as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torvi/agent_sessions/discovery.h"
#include "torvi/app/sentences.h"
#include "../fuzz_target.h"

namespace session_inventory_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    namespace sessions = torvi::agent_sessions;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const std::optional<std::string>& name :
         {std::optional<std::string>{}, std::optional<std::string>{"job"}}) {
        const auto found = sessions::parse_inventory(bytes, "/tmp", name);
        if (!found) {
            if (found.error() != torvi::sentences::claude_invalid) std::abort();
            continue;
        }
        for (std::size_t i = 0; i < found->sessions.size(); ++i) {
            const auto& session = found->sessions[i];
            if (!sessions::inside(session.workspace, "/tmp")) std::abort();
            if (name && session.name != name) std::abort();
            if (i > 0 && session.session_id && !found->sessions[i - 1].session_id) continue;
            if (i > 0 && session.session_id &&
                *found->sessions[i - 1].session_id > *session.session_id)
                std::abort();
        }
        if (sessions::to_text(*found).empty()) std::abort();
    }
    return 0;
}

}  // namespace session_inventory_fuzz
