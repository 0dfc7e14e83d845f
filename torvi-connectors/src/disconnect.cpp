// Ending a connection on this device. The credential file stays: a final
// connection's capability authorizes nothing, and the file goes when a later
// preparation prunes the record.
#include <string>
#include <string_view>

#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/store.h"

namespace torvi_connectors {

ConnectorResult<void> Engine::disconnect(std::string_view connection_id) const {
    {
        auto store = inner_->store.lock();
        auto ended = update_record(*store, connection_id, [](Record& copy) {
            copy.view.state = std::string(states::revoked);
            copy.view.error = std::string(sentences::disconnected);
            return ConnectorResult<void>{};
        });
        if (!ended) return std::unexpected(ended.error());
    }
    if (auto cleaned = cleanup_terminal_image_drafts(); !cleaned)
        return std::unexpected(cleaned.error());
    publish();
    return {};
}

}  // namespace torvi_connectors
