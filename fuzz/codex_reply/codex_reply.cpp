// Fuzz target for the reading of the Codex app server's lines: any line gives a result, a pass
// or one sentence; a result read as a page gives threads and a cursor within their bounds, or
// a sentence; the threads give an inventory that writes as JSON, or a sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torvi/agent_sessions/codex.h"
#include "../fuzz_target.h"

namespace codex_reply_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    namespace sessions = torvi::agent_sessions;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto reply = sessions::codex_reply(line, 2);
    if (!reply) {
        if (reply.error().empty()) std::abort();
        return 0;
    }
    if (!reply->has_value()) return 0;
    const auto page = sessions::codex_page(**reply);
    if (!page) {
        if (page.error().empty()) std::abort();
        return 0;
    }
    if (page->threads.size() > 50) std::abort();
    if (page->next_cursor && (page->next_cursor->empty() || page->next_cursor->size() > 4096))
        std::abort();
    for (bool proxy : {true, false}) {
        const auto inventory =
            sessions::codex_inventory(page->threads, "/tmp", std::nullopt, proxy, false);
        if (inventory && sessions::to_text(*inventory).empty()) std::abort();
        if (inventory && !proxy)
            for (const auto& session : inventory->sessions)
                if (session.live) std::abort();
    }
    return 0;
}

}  // namespace codex_reply_fuzz
