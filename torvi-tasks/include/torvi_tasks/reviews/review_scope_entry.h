// One entry of a stored review request's scope, as the workspace service
// records it: the scope input at the same position of the request, with the
// repository's key added and, for "checkpoint", the checkpoint's revisions and
// content hash. Read only from a parsed service reply (json::read_value or
// json::read_tree) and written only in the value form (json::to_value), when
// the review client compares it with the scope input it sent.
// Plain data: any thread, one writer at a time.
#pragma once

#include <string>
#include <variant>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

struct ReviewScopeEntry {
    struct Checkpoint {
        std::string repository_id;
        std::string repository_key;
        std::string checkpoint_id;
        std::string base_revision;
        std::string head_revision;
        std::string content_hash;

        bool operator==(const Checkpoint&) const = default;
        static constexpr auto json_fields() {
            namespace json = torvi::json;
            return json::fields(json::field("repository_id", &Checkpoint::repository_id),
                                json::field("repository_key", &Checkpoint::repository_key),
                                json::field("checkpoint_id", &Checkpoint::checkpoint_id),
                                json::field("base_revision", &Checkpoint::base_revision),
                                json::field("head_revision", &Checkpoint::head_revision),
                                json::field("content_hash", &Checkpoint::content_hash));
        }
    };

    struct Missing {
        std::string repository_id;
        std::string repository_key;
        std::string reason;

        bool operator==(const Missing&) const = default;
        static constexpr auto json_fields() {
            namespace json = torvi::json;
            return json::fields(json::field("repository_id", &Missing::repository_id),
                                json::field("repository_key", &Missing::repository_key),
                                json::field("reason", &Missing::reason));
        }
    };

    std::variant<Checkpoint, Missing> disposition;

    bool operator==(const ReviewScopeEntry&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::tagged("disposition", &ReviewScopeEntry::disposition, "checkpoint",
                                   "missing");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewScopeEntry::Checkpoint);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewScopeEntry::Missing);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewScopeEntry);
