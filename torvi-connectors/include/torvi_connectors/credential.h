#pragma once
// The bridge credential file of one connection: "<connection id>.json" in the
// connector directory, one compact object {capability, socket_path} in that
// order without a line feed, mode 0600. The capability lies in the clear
// because the bridge process of the agent must read it; the file and its
// directory are the user's alone. Plain value: any thread.

#include <string>

#include "torvi/json/record.h"

namespace torvi_connectors {

struct BridgeCredential {
    std::string capability;
    std::string socket_path;

    bool operator==(const BridgeCredential&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("capability", &BridgeCredential::capability),
                            json::field("socket_path", &BridgeCredential::socket_path))
            .ignoring_unknown()
            .named("BridgeCredential");
    }
};

}  // namespace torvi_connectors

// Compiled once, in torvi-connectors/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_connectors::BridgeCredential);
