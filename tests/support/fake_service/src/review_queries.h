#pragma once
// The query side of the workspace model's review service: shared repositories, checkpoints
// with their snapshots, each task's review facts, review requests with their decisions, and
// feedback threads with their resolution events; and POST reviews/query answered from them.
// Written on nlohmann and OpenSSL alone, never on the client's records or checks, so that a
// rule the client misreads is not repeated here. Internal; every member runs under the
// model's mutex.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

class ReviewQueries {
public:
    enum class HashFault { none, other_digest, upper_case };

    // The seed's "reviews" section (see fake_workspace.h); throws std::invalid_argument on a
    // section of the wrong shape.
    void seed(const nlohmann::json& section);

    // The answer to one query body. `feedback` is the model's feedback rows (their versions
    // name a thread without resolutions); `decision_version` is the snapshot's
    // review_decision_version.
    Reply answer(const std::string& body, const nlohmann::json& feedback,
                 std::int64_t decision_version);

    // What the model holds, for "/_fake/state".
    nlohmann::json state() const;

    // Knobs, each for the next `times` queries it applies to (none: until cleared).
    void page_size(std::size_t size) { page_size_ = size; }
    void stale_coverage(std::optional<std::size_t> times) { stale_coverage_ = Knob{true, times}; }
    void wrong_hash(HashFault fault, std::optional<std::size_t> times) {
        hash_fault_ = fault;
        wrong_hash_ = Knob{fault != HashFault::none, times};
    }
    void clear_knobs() {
        page_size_ = 25;
        stale_coverage_ = {};
        wrong_hash_ = {};
        hash_fault_ = HashFault::none;
    }

private:
    struct Knob {
        bool on = false;
        std::optional<std::size_t> left;
        // Whether it applies to this query; its turn taken.
        bool take();
    };

    nlohmann::json request_view(const nlohmann::json& stored);
    nlohmann::json checkpoint_reply(const nlohmann::json& stored);

    nlohmann::json repositories_ = nlohmann::json::array();
    // {"checkpoint": summary, "snapshot": value}; the summary's content_hash is computed here.
    nlohmann::json checkpoints_ = nlohmann::json::array();
    // {"id", "workspace_id", "version", "title", "assignee_user_id", "repository_keys"}.
    nlohmann::json tasks_ = nlohmann::json::array();
    // {"request", "coverage"?, "effective_decisions"}; counts and outcome are derived.
    nlohmann::json requests_ = nlohmann::json::array();
    nlohmann::json decisions_ = nlohmann::json::array();
    nlohmann::json resolutions_ = nlohmann::json::array();
    // Context replies {"feedback_id", "feedback_version", "anchor", "truncated", "excerpt"}.
    nlohmann::json contexts_ = nlohmann::json::array();

    std::size_t page_size_ = 25;
    Knob stale_coverage_;
    Knob wrong_hash_;
    HashFault hash_fault_ = HashFault::none;
};

}  // namespace torvi::testing
