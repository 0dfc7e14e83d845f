// One repository of a review request's scope: the review covers one published
// checkpoint of it ("checkpoint") or none ("missing", with the requester's
// reason), told apart by the tag "disposition". Identifiers are held as given;
// only the review mutation's canonical form rewrites them.
// Plain data: any thread, one writer at a time.
#pragma once

#include <string>
#include <variant>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

struct ReviewScopeInput {
    struct Checkpoint {
        std::string repository_id;
        std::string checkpoint_id;

        bool operator==(const Checkpoint&) const = default;
        static constexpr auto json_fields() {
            namespace json = torvi::json;
            return json::fields(json::field("repository_id", &Checkpoint::repository_id),
                                json::field("checkpoint_id", &Checkpoint::checkpoint_id));
        }
    };

    struct Missing {
        std::string repository_id;
        std::string reason;

        bool operator==(const Missing&) const = default;
        static constexpr auto json_fields() {
            namespace json = torvi::json;
            return json::fields(json::field("repository_id", &Missing::repository_id),
                                json::field("reason", &Missing::reason));
        }
    };

    std::variant<Checkpoint, Missing> disposition;

    // The repository identifier, which both dispositions carry.
    const std::string& repository_id() const {
        return std::visit(
            [](const auto& shape) -> const std::string& { return shape.repository_id; },
            disposition);
    }

    bool operator==(const ReviewScopeInput&) const = default;
    static constexpr auto json_fields() {
        return torvi::json::tagged("disposition", &ReviewScopeInput::disposition, "checkpoint",
                                   "missing");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewScopeInput::Checkpoint);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewScopeInput::Missing);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewScopeInput);
