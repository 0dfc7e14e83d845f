#pragma once
// The answer of a cached query: the service's reply (or the cached one, or none), the
// sentence of the failure that made it come from the cache, and whether it did. Its value form
// {"data", "error", "stale"} (keys sorted) is what query commands return. Plain value; any
// thread.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"

namespace torvi_client {

struct CachedQueryResult {
    std::optional<nlohmann::json> data;
    std::optional<std::string> error;
    bool stale = false;

    bool operator==(const CachedQueryResult&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("data", &CachedQueryResult::data),
                            json::field("error", &CachedQueryResult::error),
                            json::field("stale", &CachedQueryResult::stale))
            .named("CachedQueryResult");
    }

    // A reply just fetched.
    static CachedQueryResult fresh(nlohmann::json reply) {
        return {std::move(reply), std::nullopt, false};
    }
    // The cached reply (none when the query was never stored), served because of `sentence`.
    static CachedQueryResult cached(std::optional<nlohmann::json> reply, std::string sentence) {
        return {std::move(reply), std::move(sentence), true};
    }
};

}  // namespace torvi_client

// Compiled once, in torvi-client/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::CachedQueryResult);
