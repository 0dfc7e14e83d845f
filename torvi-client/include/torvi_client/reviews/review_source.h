#pragma once
// A publication source: this device's binding of one task to one shared
// repository and one local worktree, with the base revision its checkpoints
// are compared against and its publication mode. Kept only in the cache
// database, never sent. Text form (the stored value): fourteen keys in
// declaration order, `last_head` and `error` null when absent; value form:
// the same keys sorted. Reading refuses undeclared members, takes
// `last_head` and `error` missing or null, and a missing
// `identity_fingerprint` as "". Plain data: any thread; `load_sources` runs
// under the cache lock.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_client/client_error.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client::reviews {

// Sources a cache database holds at most.
inline constexpr std::size_t kMaxSources = 32;

struct ReviewSource {
    std::string id;
    std::string task_id;
    std::string repository_id;
    std::string repository_key;
    std::string repository_name;
    std::string worktree_id;
    std::string worktree_name;
    std::string path;
    std::string base_revision;
    std::string identity_fingerprint;
    std::string mode;  // "commit" or "manual", checked when saved
    bool enabled = false;
    std::optional<std::string> last_head;
    std::optional<std::string> error;

    bool operator==(const ReviewSource&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("id", &ReviewSource::id),
                            json::field("task_id", &ReviewSource::task_id),
                            json::field("repository_id", &ReviewSource::repository_id),
                            json::field("repository_key", &ReviewSource::repository_key),
                            json::field("repository_name", &ReviewSource::repository_name),
                            json::field("worktree_id", &ReviewSource::worktree_id),
                            json::field("worktree_name", &ReviewSource::worktree_name),
                            json::field("path", &ReviewSource::path),
                            json::field("base_revision", &ReviewSource::base_revision),
                            json::defaulted_field("identity_fingerprint",
                                                  &ReviewSource::identity_fingerprint),
                            json::field("mode", &ReviewSource::mode),
                            json::field("enabled", &ReviewSource::enabled),
                            json::field("last_head", &ReviewSource::last_head),
                            json::field("error", &ReviewSource::error))
            .named("ReviewSource");
    }
};

// Every stored source in listing order (the order of each one's latest
// save); one unreadable row fails the whole list with the cache sentence.
std::expected<std::vector<ReviewSource>, ClientError> load_sources(sqlite::Database& database);

// Nothing, or the unsupported-data sentence for the first field rule the
// source breaks: the four identifiers in any UUID text form, the mode, the
// base revision, the path (absolute, at most 4,096 bytes), the repository
// name (160) and worktree name (1,024), and a present last head.
std::expected<void, ClientError> check_source(const ReviewSource& source);

}  // namespace torvi_client::reviews

// Compiled once, in torvi-client/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::reviews::ReviewSource);
