#pragma once
// What an agent asks of session discovery: one coding-agent client's sessions in one folder,
// optionally one exact session name. Plain value: any thread.
//
// Reading (json::read_text, json::read_value, json::read_tree): the object with the keys
// "provider" and "workspace" (strings, required, never null) and "name" (a string, missing or
// null for none), in any order, each at most once, nothing else; or the array of all three in
// declaration order (the name may be null there, never left off). Strings are taken as they
// stand: the checks are discovery's. Writing: the text form in declaration order, the value
// form with sorted keys.

#include <optional>
#include <string>

#include "torvi/json/record.h"

namespace torvi_bridge::agent {

struct Sessions {
    std::string provider;
    std::string workspace;
    std::optional<std::string> name;

    bool operator==(const Sessions&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("provider", &Sessions::provider),
                            json::field("workspace", &Sessions::workspace),
                            json::field("name", &Sessions::name))
            .named("Sessions");
    }
};

}  // namespace torvi_bridge::agent

// Compiled once, in torvi-bridge/src/agent/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_bridge::agent::Sessions);
