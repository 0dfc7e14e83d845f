// A release query: memberships of tasks, a page of releases, one release in
// detail, or a page of one release's comments. Its canonical text form is both
// the service body and the release query cache key. Plain value; validate and
// canonicalize are pure: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvi/json/record.h"

namespace torvi_tasks::releases {

struct ReleaseQuery {
    struct Memberships {
        std::vector<std::string> task_ids;
        bool operator==(const Memberships&) const = default;
        static constexpr auto json_fields() {
            return torvi::json::fields(torvi::json::field("task_ids", &Memberships::task_ids));
        }
    };
    struct List {
        std::optional<std::int64_t> before;
        std::optional<std::int64_t> watermark;
        bool operator==(const List&) const = default;
        static constexpr auto json_fields() {
            return torvi::json::fields(torvi::json::field("before", &List::before),
                                       torvi::json::field("watermark", &List::watermark));
        }
    };
    struct Detail {
        std::string release_id;
        std::optional<std::int64_t> plan_version;
        bool operator==(const Detail&) const = default;
        static constexpr auto json_fields() {
            return torvi::json::fields(torvi::json::field("release_id", &Detail::release_id),
                                       torvi::json::field("plan_version", &Detail::plan_version));
        }
    };
    struct Comments {
        std::string release_id;
        std::optional<std::int64_t> before;
        std::optional<std::int64_t> watermark;
        bool operator==(const Comments&) const = default;
        static constexpr auto json_fields() {
            return torvi::json::fields(torvi::json::field("release_id", &Comments::release_id),
                                       torvi::json::field("before", &Comments::before),
                                       torvi::json::field("watermark", &Comments::watermark));
        }
    };

    std::variant<Memberships, List, Detail, Comments> kind;

    bool operator==(const ReleaseQuery&) const = default;

    static constexpr auto json_fields() {
        return torvi::json::tagged("kind", &ReleaseQuery::kind, "memberships", "list", "detail",
                                   "comments");
    }

    // The first broken rule of the kind: "invalid_release_uuid",
    // "invalid_membership_task_count", "invalid_release_pagination",
    // "invalid_plan_version".
    std::expected<void, std::string_view> validate() const;

    // Validates, then writes identifiers as canonical UUID text and sorts the
    // task ids of a memberships query byte-wise; on failure the query is left
    // as it was.
    std::expected<void, std::string_view> canonicalize();
};

}  // namespace torvi_tasks::releases

// Compiled once, in torvi-tasks/src/releases/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseQuery::Memberships);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseQuery::List);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseQuery::Detail);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseQuery::Comments);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::releases::ReleaseQuery);
