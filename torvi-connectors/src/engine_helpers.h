#pragma once
// Small helpers that the engine's operations share: the coordinator's view
// (an empty one when it has none yet), a member of a service row, the record
// of a capability and the storage failure. Any thread.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/crypto/constant_time.h"
#include "torvi_connectors/connector_error.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/store.h"
#include "torvi_connectors/workspace_client.h"

namespace torvi_connectors::detail {

inline torvi_client::SharedView current_view(const WorkspaceClient& client) {
    auto view = client.view();
    if (!view) view = std::make_shared<const torvi_client::ClientView>();
    return view;
}

// The member of an object row, null when the row is no object or lacks it.
inline const nlohmann::json& member(const nlohmann::json& row, std::string_view name) {
    static const nlohmann::json null;
    if (!row.is_object()) return null;
    auto found = row.find(name);
    return found == row.end() ? null : *found;
}

// The record whose capability equals `capability`; every stored one is
// compared in full so the time taken tells nothing about the others.
inline const Record* by_capability(const Store& store, std::string_view capability) {
    const Record* found = nullptr;
    for (const auto& record : store.records) {
        if (torvi::crypto::same_capability(capability, record.capability) && found == nullptr)
            found = &record;
    }
    return found;
}

inline std::unexpected<ConnectorError> storage_failure() {
    return connector_failure(sentences::storage);
}

}  // namespace torvi_connectors::detail
