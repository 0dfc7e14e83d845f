// The snake_case codes that the validation of review requests reports, one
// constant each, so that callers and tests compare them exactly.
#pragma once

#include <string_view>

namespace torvi_tasks::reviews::codes {

// Each constant views a string literal, which has static storage, so a code returned through
// std::expected<void, std::string_view> stays readable after the rejected request is gone.
// Equality compares the characters, not the addresses.
inline constexpr std::string_view invalid_review_uuid = "invalid_review_uuid";
inline constexpr std::string_view invalid_task_version = "invalid_task_version";
inline constexpr std::string_view invalid_review_scope = "invalid_review_scope";
inline constexpr std::string_view duplicate_review_repository = "duplicate_review_repository";
inline constexpr std::string_view invalid_review_text = "invalid_review_text";
inline constexpr std::string_view invalid_unresolved_repository = "invalid_unresolved_repository";
inline constexpr std::string_view invalid_expected_heads = "invalid_expected_heads";
// Distinct from checkpoint_codes::snapshot_capacity_exceeded: a publish mutation passes its
// snapshot's own code on, so its callers must expect codes from outside this list too.
inline constexpr std::string_view review_request_capacity_exceeded = "review_request_capacity_exceeded";
inline constexpr std::string_view invalid_coverage_hash = "invalid_coverage_hash";
inline constexpr std::string_view invalid_review_decision = "invalid_review_decision";
inline constexpr std::string_view invalid_thread_resolution_version = "invalid_thread_resolution_version";
inline constexpr std::string_view invalid_repository_registration = "invalid_repository_registration";
inline constexpr std::string_view previous_comparison_required = "previous_comparison_required";
inline constexpr std::string_view invalid_code_anchor = "invalid_code_anchor";
inline constexpr std::string_view invalid_review_comment = "invalid_review_comment";
// For a query this ranks after the identifier check: a malformed task_id together with bad page
// bounds yields invalid_review_uuid.
inline constexpr std::string_view invalid_review_pagination = "invalid_review_pagination";
// No query kind holds both page bounds and a feedback version, so one query can never break both
// this rule and the pagination rule.
inline constexpr std::string_view invalid_feedback_version = "invalid_feedback_version";

}  // namespace torvi_tasks::reviews::codes
