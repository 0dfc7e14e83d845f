/*
 * Validates a change to a release and puts its identifiers in canonical form. Each shape in kind
 * has a check and a rewrite overload, picked by std::visit. validate() first measures the request
 * as it would be sent, by rewriting a copy, and then runs the shape's check; canonicalize()
 * validates and only then rewrites the request itself, so a refused one stays as it was.
 */
#include "torvi_tasks/releases/release_mutation.h"

#include "refusal_code.h"
#include "torvi/json/record.h"
#include "torvi/text/key.h"
#include "torvi/text/rules.h"
#include "torvi_tasks/releases/distinct.h"
#include "torvi_tasks/releases/id.h"
#include "torvi_tasks/releases/multiline.h"
#include "torvi_tasks/valid_text.h"

namespace torvi_tasks::releases {
namespace {

// Counted on the whole request's JSON text, not on one field.
constexpr std::size_t kMaxTextBytes = 12288;

using Result = std::expected<void, std::string_view>;

bool valid_purpose(const std::string& purpose) {
    return torvi::text::multiline(purpose, 4096, torvi::text::Blank::allowed);
}

bool valid_reason(const std::string& reason) {
    return torvi::text::multiline(reason, 240, torvi::text::Blank::allowed);
}

Result check(const ReleaseMutation::ImportPlan& plan) {
    if (!torvi::text::is_key(plan.source_namespace, 80) || !torvi::text::is_key(plan.source_key, 96)) {
        return code("invalid_release_source");
    }
    if (!valid_text(plan.name, 160) || !valid_purpose(plan.purpose)) {
        return code("invalid_release_text");
    }
    return distinct(plan.task_ids);
}

Result check(const ReleaseMutation::UpdatePlan& plan) {
    if (!id(plan.release_id)) return code("invalid_release_uuid");
    if (plan.expected_version < 1) return code("invalid_plan_version");
    if (!valid_text(plan.name, 160) || !valid_purpose(plan.purpose)) {
        return code("invalid_release_text");
    }
    // The error of distinct is passed on as it is: it covers bad identifiers, repeats and more
    // than ten changes. No changes at all is accepted.
    if (auto listed = distinct(plan.changes); !listed) return listed;
    for (const auto& change : plan.changes) {
        if (!valid_reason(change.reason)) return code("invalid_release_reason");
    }
    return {};
}

Result check(const ReleaseMutation::Comment& comment) {
    if (!id(comment.release_id)) return code("invalid_release_uuid");
    if (comment.plan_version < 1) return code("invalid_plan_version");
    // The target is both a task and its version or neither; one without the other, or a version
    // under 1, is refused.
    if (comment.task_id.has_value() != comment.task_version.has_value() ||
        (comment.task_version && *comment.task_version < 1)) {
        return code("invalid_release_task_target");
    }
    if (comment.task_id && !id(*comment.task_id)) return code("invalid_release_uuid");
    // The releases rule: blank text is refused here, unlike the purpose and the reasons above.
    if (!multiline(comment.body)) return code("invalid_release_comment");
    return {};
}

// An identifier that is no UUID stays as held (validation refuses it).
std::string canonical(const std::string& text) { return id(text).value_or(text); }

void rewrite(ReleaseMutation::ImportPlan& plan) {
    // Spelling may change, order does not: the list keeps the sequence it came in.
    for (auto& task_id : plan.task_ids) task_id = canonical(task_id);
}

void rewrite(ReleaseMutation::UpdatePlan& plan) {
    plan.release_id = canonical(plan.release_id);
    for (auto& change : plan.changes) change.task_id = canonical(change.task_id);
}

void rewrite(ReleaseMutation::Comment& comment) {
    comment.release_id = canonical(comment.release_id);
    if (comment.task_id) comment.task_id = canonical(*comment.task_id);
}

// The limit holds for the text that is stored and sent, the canonical one:
// measured as held, 32-digit identifiers would let a request through that is
// sent over the limit, and braced ones refuse one that fits.
std::size_t sent_size(const ReleaseMutation& request) {
    // This runs before the checks, so the rewrites here may meet any text; canonical() keeps what
    // id() refuses rather than failing.
    ReleaseMutation sent{request};
    std::visit([](auto& shape) { rewrite(shape); }, sent.kind);
    return torvi::json::text_size(sent);
}

}  // namespace

std::expected<void, std::string_view> ReleaseMutation::validate() const {
    if (sent_size(*this) > kMaxTextBytes) return code("release_payload_too_large");
    return std::visit([](const auto& shape) { return check(shape); }, kind);
}

std::expected<void, std::string_view> ReleaseMutation::canonicalize() {
    if (auto valid = validate(); !valid) return valid;
    std::visit([](auto& shape) { rewrite(shape); }, kind);
    return {};
}

}  // namespace torvi_tasks::releases
