#pragma once
// Small helpers that the engine's operations share: the coordinator's view
// (an empty one when it has none yet) and the record of a capability. Any
// thread.

#include <memory>
#include <string_view>

#include "torvi/crypto/constant_time.h"
#include "torvi_connectors/store.h"
#include "torvi_connectors/workspace_client.h"

namespace torvi_connectors::detail {

inline torvi_client::SharedView current_view(const WorkspaceClient& client) {
    auto view = client.view();
    if (!view) view = std::make_shared<const torvi_client::ClientView>();
    return view;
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

}  // namespace torvi_connectors::detail
