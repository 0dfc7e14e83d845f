// The checks of the single records inside review replies, and the snapshot
// content hash.
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "check_rules.h"
#include "torvi/crypto/sha256.h"
#include "torvi/json/record.h"
#include "torvi/json/strict_equal.h"
#include "torvi/json/value_classes.h"
#include "torvi/uuid/uuid.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"
#include "torvi_client/reviews/checks.h"
#include "torvi_tasks/reviews/review_decision.h"
#include "torvi_tasks/reviews/review_request_view.h"
#include "torvi_tasks/reviews/thread_resolution.h"

namespace torvi_client::reviews {
namespace {

namespace torvi_json = torvi::json;
using torvi_json::member;

constexpr std::size_t kMaxNoteCharacters = 4096;
// Bounds the scope entries and the unresolved keys taken together, not each list alone.
constexpr std::size_t kMaxScopeEntries = 32;
constexpr std::size_t kMaxEffectiveDecisions = 1000;
constexpr std::uint64_t kMaxSummaryFiles = 64;

using check_rules::is_one_of;

// A note that is absent or null passes; a present one counts characters.
bool note_fits(const nlohmann::json& note) {
    if (note.is_null()) return true;
    const auto characters = torvi_json::character_count(note);
    // A note without a character count fails, and one of exactly 4096 characters still passes.
    return characters && *characters <= kMaxNoteCharacters;
}

// Without a given value the comparison passes, so callers that do not know the id in advance can
// use the same check.
bool equals_given(const nlohmann::json& value, std::optional<std::string_view> given) {
    return !given || torvi_json::text_equals(value, *given);
}

}  // namespace

// The part that decisions, resolutions and review requests have in common: who acted, in which
// role, and in which workspace. The workspace must be the caller's own, so a well-formed record
// from another workspace fails.
Checked validate_actor_record(const nlohmann::json& value, std::string_view workspace_id) {
    TORVI_RULE(torvi_json::is_uuid_text(member(value, "id")));
    TORVI_RULE(torvi_json::is_uuid_text(member(value, "actor_user_id")));
    TORVI_RULE(torvi_json::is_uuid_text(member(value, "actor_device_id")));
    TORVI_RULE(torvi_json::as_positive(member(value, "created_sequence")));
    TORVI_RULE(torvi_json::text_equals(member(value, "workspace_id"), workspace_id));
    TORVI_RULE(is_one_of(member(value, "actor_role"), {"member", "owner"}));
    TORVI_RULE(torvi_json::text_equals(member(value, "credential_class"), "user_device"));
    TORVI_RULE(torvi_json::is_non_empty_text(member(value, "created_at")));
    return {};
}

// The typed read comes first and settles the record's overall shape; the rules after it look at
// the raw JSON for what the types do not express, such as uuid form and the allowed words. Passing
// a request_id also ties the decision to that request.
Checked validate_decision(const nlohmann::json& value, std::string_view workspace_id,
                          std::optional<std::string_view> request_id) {
    TORVI_RULE(torvi_json::read_value<torvi_tasks::reviews::ReviewDecision>(value));
    TORVI_CHECKED(validate_actor_record(value, workspace_id));
    TORVI_RULE(torvi_json::is_uuid_text(member(value, "request_id")));
    const auto& previous = member(value, "previous_decision_id");
    // Null is accepted here, so a decision need not follow an earlier one.
    TORVI_RULE(previous.is_null() || torvi_json::is_uuid_text(previous));
    TORVI_RULE(equals_given(member(value, "request_id"), request_id));
    TORVI_RULE(torvi_json::is_hash_text(member(value, "coverage_hash")));
    TORVI_RULE(is_one_of(member(value, "decision"), {"approve", "changes_requested"}));
    TORVI_RULE(note_fits(member(value, "note")));
    return {};
}

// A resolution carries a snapshot of the feedback it resolves. Besides the event's own fields,
// this checks that the snapshot agrees with the event on id, workspace and version, so the two
// cannot describe different feedback.
Checked validate_resolution(const nlohmann::json& value, std::string_view workspace_id,
                            std::optional<std::string_view> feedback_id) {
    const auto event = torvi_json::read_value<torvi_tasks::reviews::ThreadResolutionEvent>(value);
    TORVI_RULE(event);
    TORVI_CHECKED(validate_actor_record(value, workspace_id));
    const auto& snapshot = member(value, "feedback_snapshot");
    TORVI_RULE(torvi_json::is_uuid_text(member(value, "feedback_id")));
    TORVI_RULE(torvi_json::is_uuid_text(member(snapshot, "task_id")));
    TORVI_RULE(equals_given(member(value, "feedback_id"), feedback_id));
    TORVI_RULE(torvi_json::text_equals(member(snapshot, "id"), event->feedback_id));
    TORVI_RULE(torvi_json::text_equals(member(snapshot, "workspace_id"), workspace_id));
    const auto snapshot_version = torvi_json::as_integer(member(snapshot, "version"));
    // An event for feedback version 2 passes only with a snapshot at version 2; a pair that agrees
    // on 0 still fails.
    TORVI_RULE(snapshot_version && event->feedback_version >= 1 &&
               *snapshot_version == event->feedback_version);
    TORVI_RULE(event->resolution_version >= 1);
    TORVI_RULE(note_fits(member(value, "note")));
    return {};
}

// Checks a request view from the inside out: the request, its task snapshot, the scope, the
// expected heads, then the decisions. The tallies and the outcome are worked out again from those
// parts and must equal what the view states. Later steps rely on earlier ones, as the head loop
// uses the ids gathered by the scope loop.
Checked validate_request_view(const nlohmann::json& value, std::string_view workspace_id,
                              std::optional<std::string_view> task_id) {
    const auto view = torvi_json::read_value<torvi_tasks::reviews::ReviewRequestView>(value);
    TORVI_RULE(view);
    const auto& request_value = member(value, "request");
    const auto& request = view->request;
    TORVI_CHECKED(validate_actor_record(request_value, workspace_id));
    TORVI_RULE(torvi_json::is_uuid_text(member(request_value, "task_id")));
    TORVI_RULE(!task_id || request.task_id == *task_id);
    TORVI_RULE(request.task_version >= 1);

    // The embedded task must be the one the request names, at the same version, in the same
    // workspace and with the repository keys the request declares.
    const auto& task = request.task_snapshot;
    TORVI_RULE(torvi_json::text_equals(member(task, "id"), request.task_id));
    TORVI_RULE(torvi_json::text_equals(member(task, "workspace_id"), workspace_id));
    const auto task_version = torvi_json::as_integer(member(task, "version"));
    TORVI_RULE(task_version && *task_version == request.task_version);
    TORVI_RULE(torvi_json::strict_equal(member(task, "repository_keys"),
                                  member(request_value, "declared_repository_keys")));
    TORVI_RULE(torvi_json::is_hash_text(member(request_value, "coverage_hash")));

    TORVI_RULE(request.repository_scope.size() <= kMaxScopeEntries);
    // With 20 scope entries, 12 unresolved keys still pass and 13 fail.
    TORVI_RULE(request.repository_scope.size() + request.unresolved_repository_keys.size() <=
               kMaxScopeEntries);
    // Equal sizes, together with the membership and no-repeat rules in the head loop, leave
    // exactly one expected head for each scope entry.
    TORVI_RULE(request.expected_heads.size() == request.repository_scope.size());
    TORVI_RULE(is_one_of(member(member(value, "coverage"), "state"),
                         {"current", "uncovered_changes", "unknown"}));
    TORVI_RULE(is_one_of(member(value, "outcome"),
                         {"pending", "approved_for_scope", "partial_review", "changes_requested"}));
    TORVI_RULE(view->effective_decisions.size() <= kMaxEffectiveDecisions);

    // The record read above guarantees arrays of objects from here on.
    check_rules::Seen scope_ids;
    bool scope_missing = false;
    for (const auto& entry : member(request_value, "repository_scope")) {
        const auto& repository_id = member(entry, "repository_id");
        TORVI_RULE(torvi_json::is_uuid_text(repository_id));
        // The uuid rule just above establishes that there is text to dereference.
        TORVI_RULE(check_rules::first_time(scope_ids, *torvi_json::text_of(repository_id)));
        // A missing repository has no checkpoint details to check. Its id is already recorded at
        // this point, so an expected head may still name it, and the flag feeds the derived
        // outcome below.
        if (torvi_json::text_equals(member(entry, "disposition"), "missing")) {
            scope_missing = true;
            continue;
        }
        TORVI_RULE(torvi_json::is_uuid_text(member(entry, "checkpoint_id")));
        TORVI_RULE(torvi_json::is_hash_text(member(entry, "content_hash")));
        TORVI_RULE(torvi_json::is_object_id(member(entry, "base_revision")));
        TORVI_RULE(torvi_json::is_object_id(member(entry, "head_revision")));
    }

    check_rules::Seen head_ids;
    for (const auto& head : member(request_value, "expected_heads")) {
        const auto* repository_id = torvi_json::text_of(member(head, "repository_id"));
        // The pointer is null for a head whose repository_id is not text, so it is tested before
        // the lookup.
        TORVI_RULE(repository_id && scope_ids.contains(*repository_id));
        TORVI_RULE(check_rules::first_time(head_ids, *repository_id));
        const auto& checkpoint_id = member(head, "checkpoint_id");
        // Null passes, so a repository in scope may have no expected checkpoint.
        TORVI_RULE(checkpoint_id.is_null() || torvi_json::is_uuid_text(checkpoint_id));
    }

    const auto& decisions = member(value, "effective_decisions");
    TORVI_RULE(decisions.is_array());
    std::uint64_t approvals = 0;
    std::uint64_t change_requests = 0;
    check_rules::Seen decision_ids;
    // Each reviewer may hold only one effective decision; a second one by the same user fails even
    // under a new decision id.
    check_rules::Seen reviewers;
    for (const auto& decision : decisions) {
        const auto& id = member(decision, "id");
        const auto& reviewer = member(decision, "actor_user_id");
        const auto& word = member(decision, "decision");
        TORVI_RULE(torvi_json::is_uuid_text(id));
        TORVI_RULE(torvi_json::is_uuid_text(reviewer));
        TORVI_RULE(torvi_json::as_positive(member(decision, "created_sequence")));
        // A word that matches neither is counted nowhere, and the rule on the allowed words then
        // rejects the record.
        if (torvi_json::text_equals(word, "approve")) ++approvals;
        if (torvi_json::text_equals(word, "changes_requested")) ++change_requests;
        TORVI_RULE(check_rules::first_time(decision_ids, *torvi_json::text_of(id)));
        TORVI_RULE(is_one_of(word, {"approve", "changes_requested"}));
        TORVI_RULE(torvi_json::is_non_empty_text(member(decision, "created_at")));
        TORVI_RULE(check_rules::first_time(reviewers, *torvi_json::text_of(reviewer)));
    }
    // Two approvals and one change request in the list require stated counts of 2 and 1.
    TORVI_RULE(view->effective_decision_counts.approve == approvals);
    TORVI_RULE(view->effective_decision_counts.changes_requested == change_requests);

    // The order of the cases is the precedence. A single change request outweighs any number of
    // approvals, and an incomplete scope outweighs the approval count. One approval with one
    // missing repository therefore gives "partial_review", as does no approval at all with that
    // gap. Approval for the scope remains only when nothing is missing and at least one reviewer
    // approved.
    std::string_view derived = "approved_for_scope";
    if (change_requests > 0)
        derived = "changes_requested";
    else if (!request.unresolved_repository_keys.empty() || scope_missing)
        derived = "partial_review";
    else if (approvals == 0)
        derived = "pending";
    TORVI_RULE(view->outcome == derived);

    for (const auto& affected : view->coverage.affected_repository_ids)
        TORVI_RULE(torvi::uuid::is_uuid_text(affected));
    return {};
}

// Unlike the checks above, this hands back the typed record, so a caller gets a summary only after
// it has passed the rules.
std::expected<torvi_tasks::reviews::CheckpointSummary, ClientError> summary(
    const nlohmann::json& value, std::string_view workspace_id) {
    auto read = torvi_json::read_value<torvi_tasks::reviews::CheckpointSummary>(value);
    TORVI_RULE(read);
    for (const char* key :
         {"id", "task_id", "repository_id", "publisher_user_id", "publisher_device_id"})
        TORVI_RULE(torvi_json::is_uuid_text(member(value, key)));
    // A summary without a previous checkpoint passes; a stated one must be a uuid.
    TORVI_RULE(!read->previous_id || torvi::uuid::is_uuid_text(*read->previous_id));
    TORVI_RULE(read->workspace_id == workspace_id);
    TORVI_RULE(read->created_sequence >= 1);
    // Zero files pass, and so do exactly 64.
    TORVI_RULE(read->file_count <= kMaxSummaryFiles);
    TORVI_RULE(torvi_tasks::reviews::valid_oid(read->base_revision));
    TORVI_RULE(torvi_tasks::reviews::valid_oid(read->head_revision));
    TORVI_RULE(torvi_json::is_hash_text(member(value, "content_hash")));
    return std::move(*read);
}

// The hash is taken over the text that value_text writes for the snapshot, so a change in how that
// text is written changes the hash. The publish receipt's content_hash is compared with this
// result.
std::expected<std::string, ClientError> snapshot_hash(
    const torvi_tasks::reviews::CheckpointSnapshot& snapshot) {
    try {
        return torvi::crypto::sha256_hex(torvi_json::value_text(snapshot));
    } catch (const std::exception&) {
        return unsupported();
    }
}

bool valid_hash(const nlohmann::json& value) { return torvi_json::is_hash_text(value); }

}  // namespace torvi_client::reviews
