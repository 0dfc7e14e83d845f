#pragma once
// The identity of one workspace connection as agents and the interface name it: the service
// URL and the workspace, user and device ids, each an exact string. Plain value: any thread.
//
// Reading (json::read_text, json::read_value, json::read_tree): the object with exactly these
// four keys in any order, or the array of the four strings in declaration order; strings are
// taken as they stand (no trimming, no format check, the empty string included); a missing,
// repeated or undeclared key, null or any other type fails. Writing: the text form
// (json::to_text) in declaration order, the value form (json::to_value) with sorted keys.

#include <string>

#include "torvi/json/record.h"

namespace torvi_bridge::agent {

struct ProfileIdentity {
    std::string server_url;
    std::string workspace_id;
    std::string user_id;
    std::string device_id;

    bool operator==(const ProfileIdentity&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("server_url", &ProfileIdentity::server_url),
                            json::field("workspace_id", &ProfileIdentity::workspace_id),
                            json::field("user_id", &ProfileIdentity::user_id),
                            json::field("device_id", &ProfileIdentity::device_id))
            .named("ProfileIdentity");
    }
};

}  // namespace torvi_bridge::agent

// Compiled once, in torvi-bridge/src/agent/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_bridge::agent::ProfileIdentity);
