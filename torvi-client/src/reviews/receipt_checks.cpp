// The check of a review command's receipt, by the command's kind.
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "check_rules.h"
#include "torvi/json/value_classes.h"
#include "torvi_client/reviews/receipts.h"

namespace torvi_client::reviews {
namespace {

namespace torvi_json = torvi::json;
using torvi_json::member;
using torvi_tasks::reviews::ReviewMutation;

// Kinds whose receipt may report one of two outcomes pass both words here; the others pass a
// single one.
bool action_is(const nlohmann::json& receipt, std::initializer_list<std::string_view> words) {
    return check_rules::is_one_of(member(receipt, "action"), words);
}

bool same_text(const nlohmann::json& receipt, std::string_view key, std::string_view command) {
    return torvi_json::text_equals(member(receipt, key), command);
}

bool uuid_at(const nlohmann::json& receipt, std::string_view key) {
    return torvi_json::is_uuid_text(member(receipt, key));
}

}  // namespace

// Each command kind picks its own branch at compile time. Ids and hashes the command cannot know
// are checked for form only, while values the command sent must come back unchanged. The first
// rule that does not hold ends the check.
Checked validate_receipt(const ReviewMutation& command, const nlohmann::json& receipt) {
    return std::visit(
        [&](const auto& kind) -> Checked {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, ReviewMutation::RequestReview>) {
                TORVI_RULE(uuid_at(receipt, "request_id"));
                TORVI_RULE(action_is(receipt, {"review_requested"}));
                TORVI_RULE(same_text(receipt, "task_id", kind.task_id));
                TORVI_RULE(valid_hash(member(receipt, "coverage_hash")));
            } else if constexpr (std::is_same_v<K, ReviewMutation::DecideReview>) {
                TORVI_RULE(uuid_at(receipt, "decision_id"));
                // The command is matched by its request_id alone, so the task id is only checked
                // for form.
                TORVI_RULE(uuid_at(receipt, "task_id"));
                TORVI_RULE(action_is(receipt, {"review_decided"}));
                TORVI_RULE(same_text(receipt, "request_id", kind.request_id));
            } else if constexpr (std::is_same_v<K, ReviewMutation::SetThreadResolution>) {
                TORVI_RULE(uuid_at(receipt, "resolution_id"));
                TORVI_RULE(uuid_at(receipt, "task_id"));
                TORVI_RULE(action_is(receipt, {"thread_resolution_set"}));
                TORVI_RULE(same_text(receipt, "feedback_id", kind.feedback_id));
                const auto feedback_version =
                    torvi_json::as_integer(member(receipt, "feedback_version"));
                // The emptiness test must come first, since a member that is no integer leaves
                // nothing to dereference.
                TORVI_RULE(feedback_version && *feedback_version == kind.feedback_version);
                // The next version of a command at the largest version cannot exist.
                const auto resolution_version =
                    torvi_json::as_integer(member(receipt, "resolution_version"));
                // The limit test stands before the addition because signed overflow is undefined.
                // A command that expects version 3 accepts only a receipt with version 4.
                TORVI_RULE(resolution_version &&
                           kind.expected_resolution_version <
                               std::numeric_limits<std::int64_t>::max() &&
                           *resolution_version == kind.expected_resolution_version + 1);
                const auto& resolved = member(receipt, "resolved");
                // The type test comes first because get<bool>() throws on a value that is not a
                // boolean.
                TORVI_RULE(resolved.is_boolean() && resolved.get<bool>() == kind.resolved);
            } else if constexpr (std::is_same_v<K, ReviewMutation::RegisterRepository>) {
                TORVI_RULE(uuid_at(receipt, "repository_id"));
                // Both words pass, so a repository that was already registered still gives a valid
                // receipt.
                TORVI_RULE(action_is(receipt, {"registered", "existing"}));
            } else if constexpr (std::is_same_v<K, ReviewMutation::Publish>) {
                TORVI_RULE(uuid_at(receipt, "checkpoint_id"));
                TORVI_RULE(action_is(receipt, {"published", "existing"}));
                TORVI_RULE(same_text(receipt, "task_id", kind.task_id));
                TORVI_RULE(same_text(receipt, "repository_id", kind.repository_id));
                // The hash is computed again from the snapshot the command carries, so the receipt
                // must name that very content. Computing it can fail, and that failure is passed
                // on before the result is dereferenced.
                const auto hash = snapshot_hash(kind.snapshot);
                TORVI_CHECKED(hash);
                TORVI_RULE(same_text(receipt, "content_hash", *hash));
            } else {
                // A kind added to the command variant without a branch of its own stops the build
                // here instead of being checked as a comment.
                static_assert(std::is_same_v<K, ReviewMutation::Comment>);
                TORVI_RULE(uuid_at(receipt, "feedback_id"));
                TORVI_RULE(action_is(receipt, {"commented"}));
                TORVI_RULE(same_text(receipt, "task_id", kind.task_id));
                TORVI_RULE(same_text(receipt, "checkpoint_id", kind.checkpoint_id));
            }
            return {};
        },
        command.kind);
}

}  // namespace torvi_client::reviews
