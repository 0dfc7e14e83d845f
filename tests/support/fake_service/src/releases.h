#pragma once
// The releases of the workspace model: each with its plan versions, import source, creator,
// created sequence and comments, on one workspace-wide sequence that is the watermark of every
// paged reply. Internal to the fake service; every member runs under the model's mutex.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sequence_clock.h"
#include "torvi/testing/fake_service.h"

namespace torvi::testing {

struct FakeReleases {
    struct Release {
        std::string id;
        nlohmann::json import_source;  // {"namespace", "key"}
        std::string content;           // the import's name, purpose and tasks, as text
        std::string creator_user_id;
        std::int64_t created_sequence = 0;
        std::string created_at;
        // Every plan version, oldest first: {"version", "name", "purpose", "links"}.
        std::vector<nlohmann::json> plans;
        // Oldest first: the comment records as the service writes them.
        std::vector<nlohmann::json> comments;
    };

    std::vector<Release> releases;
    std::int64_t sequence = 0;
    // Comments per page (at most 25); filler comments by another author after each new one.
    std::size_t comment_page = 25;
    std::size_t comments_after = 0;
    // The "X-Torvi-Task-Planning" header of each query, in order (null when absent).
    nlohmann::json planning_headers = nlohmann::json::array();

    // The identity the routes answer for, and the workspace's task rows.
    struct Context {
        std::string workspace_id;
        std::string user_id;
        const nlohmann::json& tasks;
        // Stamps the releases and comments made.
        const ModelClock& clock;
    };

    // POST releases/commands, the key already checked by the idempotency store.
    Reply command(const Context& context, const RecordedRequest& request);
    // POST releases/preview.
    Reply preview(const Context& context, const RecordedRequest& request) const;
    // POST releases/query.
    Reply query(const Context& context, const RecordedRequest& request);
    // The "releases" of `/_fake/state`.
    nlohmann::json state(const Context& context) const;

    // The seed's "releases" (src/release_seed.cpp): each {"source_namespace"?, "source_key",
    // "name", "purpose"?, "task_ids", "creator_user_id"?, "plans"?: [{"name"?, "purpose"?,
    // "changes"}], "comments"?: [{"author_user_id"?, "body", "task_id"?, "task_version"?}]},
    // imported, planned again and commented on in that order as their authors would (the
    // model's user when none is named). Throws std::invalid_argument when one is refused.
    void seed(const Context& context, const nlohmann::json& seeded);
    // The current plan version of a release; 0 for an unknown one.
    std::int64_t find_plan_version(const std::string& release_id) const;

    // Why a new task cannot join the release at `expected_version` (a task creation's group),
    // as the service's code, or null when it can.
    const char* placement_refusal(const std::string& release_id,
                                  std::int64_t expected_version) const;
    // Plans the new task in the release as its next plan version, which is returned; the
    // placement was checked by `placement_refusal`.
    std::int64_t place(const Context& context, const std::string& release_id,
                       const std::string& task_id);
};

}  // namespace torvi::testing
