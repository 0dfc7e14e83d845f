// A repository registered in the workspace, read only from a parsed service
// reply (json::read_value or json::read_tree).
// Plain data: any thread, one writer at a time.
#pragma once

#include <string>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

struct SharedRepository {
    std::string id;
    std::string workspace_id;
    std::string key;
    std::string name;

    bool operator==(const SharedRepository&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("id", &SharedRepository::id),
                            json::field("workspace_id", &SharedRepository::workspace_id),
                            json::field("key", &SharedRepository::key), json::field("name", &SharedRepository::name));
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::SharedRepository);
