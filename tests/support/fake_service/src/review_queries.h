#pragma once
// The query side of the workspace model's review service: shared repositories, checkpoints
// with their snapshots, each task's review facts, review requests with their decisions, and
// feedback threads with their resolution events; and POST reviews/query answered from them.
// Written on nlohmann and OpenSSL alone, never on the client's records or checks, so that a
// rule the client misreads is not repeated here. Internal; every member runs under the
// model's mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sequence_clock.h"
#include "torvi/testing/fake_service.h"

namespace torvi::testing {

// A member of an object; null when absent or when `object` is no object.
const nlohmann::json& review_member(const nlohmann::json& object, const char* name);
// An integer value, 0 for anything else.
std::int64_t review_integer(const nlohmann::json& value);
// The short names the review sources read the model's rows with.
inline const nlohmann::json& at(const nlohmann::json& object, const char* name) {
    return review_member(object, name);
}
inline std::int64_t integer_of(const nlohmann::json& value) {
    return review_integer(value);
}

class ReviewQueries {
public:
    enum class HashFault { none, other_digest, upper_case };

    // The seed's "reviews" section (see fake_workspace.h); throws std::invalid_argument on a
    // section of the wrong shape.
    void seed(const nlohmann::json& section);

    // The answer to one query body. `feedback` is the model's feedback rows (their versions
    // name a thread without resolutions); `tasks` its task rows (a task without review facts
    // of its own declares their "repository_keys", or none); `decision_version` is the
    // snapshot's review_decision_version.
    Reply answer(const std::string& body, const nlohmann::json& feedback,
                 const nlohmann::json& tasks, std::int64_t decision_version);

    // What the model holds, for "/_fake/state".
    nlohmann::json state() const;

    // The workspace a command applies in (src/review_commands.cpp).
    struct CommandContext {
        std::string workspace_id;
        std::string user_id;
        std::string device_id;
        std::string role;
        // The model's task and feedback rows.
        const nlohmann::json& tasks;
        const nlohmann::json& feedback;
        // Logs an event of the workspace (a comment's "feedback.created").
        std::function<void(const std::string& type, nlohmann::json data)> append;
        // Keeps a new feedback row out of that many further snapshots.
        std::function<void(const std::string& feedback_id, std::size_t snapshots)> lag;
        // Stamps the records made.
        const ModelClock& clock;
    };
    // POST reviews/commands, its key already checked by the idempotency store: one of the six
    // kinds applied with its receipt (201), or its precondition's code (404, 409, 422).
    Reply command(const CommandContext& context, const std::string& body);

    // Command knobs, each for the next `times` commands it applies to.
    // New review requests are refused with "review_request_limit".
    void request_limit(std::size_t times) { request_limit_ = Knob{true, times}; }
    // After each applied command the next `queries` queries answer from the state before it,
    // and a new comment stays out of that many snapshots.
    void read_back_lag(std::size_t commands, std::size_t queries) {
        lag_ = Knob{true, commands};
        lag_queries_ = queries;
    }
    // Decisions find their request's coverage moved since they were made.
    void moved_coverage(std::size_t times) { moved_coverage_ = Knob{true, times}; }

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
        request_limit_ = {};
        lag_ = {};
        moved_coverage_ = {};
        lagged_.reset();
        lagged_left_ = 0;
    }

private:
    struct Knob {
        bool on = false;
        std::optional<std::size_t> left;
        // Whether it applies to this query; its turn taken.
        bool take();
    };

    nlohmann::json request_view(const nlohmann::json& stored);
    Reply answer_now(const nlohmann::json& query, const nlohmann::json& feedback,
                     const nlohmann::json& tasks, std::int64_t decision_version);
    // The review facts of a task: the seed's, else those of the workspace's task row; null for
    // an unknown task.
    nlohmann::json review_task(const nlohmann::json& task_id, const nlohmann::json& tasks) const;
    // The seven lists as `state` writes them, put back.
    void restore(const nlohmann::json& saved);
    // One above every sequence the records hold.
    std::int64_t next_sequence() const;
    Reply checkpoint_reply(const nlohmann::json& stored);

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
    Knob request_limit_;
    Knob lag_;
    std::size_t lag_queries_ = 0;
    Knob moved_coverage_;
    // The state before the last lagged command, and the queries it still answers.
    std::optional<nlohmann::json> lagged_;
    std::size_t lagged_left_ = 0;
};

}  // namespace torvi::testing
