#pragma once
// The failures that several of the engine's operations and its store answer
// with, each one fixed sentence. Any thread.

#include <expected>

#include "torvi_connectors/connector_error.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors::detail {

inline std::unexpected<ConnectorError> invalid() {
    return connector_failure(sentences::invalid_request);
}

inline std::unexpected<ConnectorError> not_authorized() {
    return connector_failure(sentences::not_authorized);
}

inline std::unexpected<ConnectorError> stale() {
    return connector_failure(sentences::stale);
}

inline std::unexpected<ConnectorError> storage_failure() {
    return connector_failure(sentences::storage);
}

}  // namespace torvi_connectors::detail
