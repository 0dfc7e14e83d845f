/*
 * Checks a review mutation against fixed rules and rewrites its identifiers to canonical form.
 * validate() dispatches on the kind to one check overload, which returns the first broken rule as
 * an error code. canonicalized() runs the same check and only then the matching make_canonical
 * overload, because the rewrite unwraps identifiers without testing them. The check of a review
 * request also canonicalizes a copy, in order to measure its JSON size.
 */
#include "torvi_tasks/reviews/review_mutation.h"

#include <cstdint>
#include <string>
#include <unordered_set>

#include "torvi/text/rules.h"
#include "torvi_tasks/reviews/id.h"
#include "torvi_tasks/reviews/review_codes.h"
#include "torvi_tasks/reviews/review_text.h"

namespace torvi_tasks::reviews {

namespace {

using Outcome = std::expected<void, std::string_view>;

// Caps the scope and the unresolved repository keys taken together: 20 of one and 13 of the other
// make 33 and are refused.
constexpr std::size_t kScopeLimit = 32;
constexpr std::size_t kReasonLimit = 1024;
constexpr std::size_t kNoteLimit = 4096;
constexpr std::size_t kCommentLimit = 4096;
constexpr std::size_t kRepositoryNameLimit = 160;
constexpr std::uint64_t kCommentSpanLimit = 199;  // a comment spans at most 200 lines
// Holds for the JSON text of the whole mutation, not for one field.
constexpr std::uint64_t kRequestTextLimit = 65536;

std::unexpected<std::string_view> refuse(std::string_view code) {
    return std::unexpected(code);
}

// Tests the text and drops the canonical spelling; rewriting is left to make_canonical.
Outcome identifier(const std::string& text) {
    if (auto canonical = id(text); !canonical) return refuse(canonical.error());
    return {};
}

// Only an absent identifier is let through untested; a present but empty one goes through the same
// rule as the rest.
Outcome optional_identifier(const std::optional<std::string>& text) {
    return text ? identifier(*text) : Outcome{};
}

// Rewrites an identifier that has passed the identifier rule.
void make_canonical(std::string& text) {
    // value() throws on a text that is no identifier, so the matching check must have accepted the
    // mutation first.
    text = id(text).value();
}

void make_canonical(std::optional<std::string>& text) {
    if (text) make_canonical(*text);
}

void make_canonical(ReviewMutation::RequestReview& request) {
    make_canonical(request.task_id);
    for (auto& input : request.repository_scope) {
        std::visit(
            [](auto& shape) {
                make_canonical(shape.repository_id);
                // The requires test lets one lambda serve every shape; a shape without a
                // checkpoint_id gets the repository rewrite alone.
                if constexpr (requires { shape.checkpoint_id; })
                    make_canonical(shape.checkpoint_id);
            },
            input.disposition);
    }
    // The unresolved repository keys are passed over, since they follow the key rule and not the
    // identifier rule.
    for (auto& head : request.expected_heads) {
        make_canonical(head.repository_id);
        make_canonical(head.checkpoint_id);
    }
}

void make_canonical(ReviewMutation::DecideReview& decide) {
    make_canonical(decide.request_id);
    make_canonical(decide.expected_previous_decision);
}

void make_canonical(ReviewMutation::SetThreadResolution& thread) {
    make_canonical(thread.feedback_id);
}

void make_canonical(ReviewMutation::RegisterRepository&) {}  // the key is not an identifier

// The snapshot stays as it was sent; only the identifiers beside it are rewritten.
void make_canonical(ReviewMutation::Publish& publish) {
    make_canonical(publish.task_id);
    make_canonical(publish.repository_id);
    make_canonical(publish.expected_previous);
}

void make_canonical(ReviewMutation::Comment& comment) {
    make_canonical(comment.task_id);
    make_canonical(comment.checkpoint_id);
}

// Counts come first, then the lists, and the JSON size last, because measuring needs identifiers
// already known to be valid. Equal counts, membership in the scope and no repeats together force
// exactly one head per scoped repository: scope A, B with heads A, A passes the count but fails on
// the second A.
Outcome check(const ReviewMutation::RequestReview& request) {
    if (auto ok = identifier(request.task_id); !ok) return ok;
    if (request.task_version < 1) return refuse(codes::invalid_task_version);
    const auto& scope = request.repository_scope;
    if (scope.empty()) return refuse(codes::invalid_review_scope);
    if (scope.size() + request.unresolved_repository_keys.size() > kScopeLimit) {
        return refuse(codes::invalid_review_scope);
    }
    if (request.expected_heads.size() != scope.size()) return refuse(codes::invalid_review_scope);

    // Holds canonical spellings, so one repository written in two ways still counts as a
    // duplicate.
    std::unordered_set<std::string> scope_repositories;
    for (const auto& input : scope) {
        auto repository = id(input.repository_id());
        if (!repository) return refuse(repository.error());
        if (!scope_repositories.insert(std::move(*repository)).second) {
            return refuse(codes::duplicate_review_repository);
        }
        const Outcome body = std::visit(
            [](const auto& shape) -> Outcome {
                // A shape with a reason must give one that is not blank; any other shape must name
                // a valid checkpoint.
                if constexpr (requires { shape.reason; }) {
                    return review_text(shape.reason, kReasonLimit, false);
                } else {
                    return identifier(shape.checkpoint_id);
                }
            },
            input.disposition);
        if (!body) return body;
    }

    // The views point into the request, which stays unchanged while the set lives. Keys are
    // compared byte for byte, with no canonical form.
    std::unordered_set<std::string_view> unresolved_keys;
    for (const auto& unresolved : request.unresolved_repository_keys) {
        if (!is_repository_key(unresolved.repository_key))
            return refuse(codes::invalid_unresolved_repository);
        if (!unresolved_keys.insert(unresolved.repository_key).second) {
            return refuse(codes::invalid_unresolved_repository);
        }
        if (auto ok = review_text(unresolved.reason, kReasonLimit, false); !ok) return ok;
    }

    std::unordered_set<std::string> head_repositories;
    for (const auto& head : request.expected_heads) {
        auto repository = id(head.repository_id);
        if (!repository) return refuse(repository.error());
        // The lookup has to come before the insert below, which moves the string away.
        if (!scope_repositories.contains(*repository)) return refuse(codes::invalid_expected_heads);
        if (!head_repositories.insert(std::move(*repository)).second)
            return refuse(codes::invalid_expected_heads);
        // A head may come without a checkpoint.
        if (auto ok = optional_identifier(head.checkpoint_id); !ok) return ok;
    }

    // The limit holds for the text that is stored and sent, which is the
    // canonical one: measuring the identifiers as received would let a long
    // spelling refuse a request that fits, and a short one pass a request
    // that does not.
    ReviewMutation canonical{request};
    // Only the copy is rewritten; the caller's request keeps its spelling.
    make_canonical(std::get<ReviewMutation::RequestReview>(canonical.kind));
    if (torvi::json::text_size(canonical) > kRequestTextLimit) {
        return refuse(codes::review_request_capacity_exceeded);
    }
    return {};
}

// Exactly 64 lowercase hexadecimal digits; uppercase ones are refused, not folded.
bool is_coverage_hash(std::string_view hash) {
    if (hash.size() != 64) return false;
    for (const char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Outcome check(const ReviewMutation::DecideReview& decide) {
    if (auto ok = identifier(decide.request_id); !ok) return ok;
    if (!is_coverage_hash(decide.coverage_hash)) return refuse(codes::invalid_coverage_hash);
    if (decide.decision != "approve" && decide.decision != "changes_requested") {
        return refuse(codes::invalid_review_decision);
    }
    if (auto ok = optional_identifier(decide.expected_previous_decision); !ok) return ok;
    // A note may be missing or blank, but a present one still has to meet the length and control
    // character rules.
    if (decide.note) return review_text(*decide.note, kNoteLimit, true);
    return {};
}

Outcome check(const ReviewMutation::SetThreadResolution& thread) {
    if (auto ok = identifier(thread.feedback_id); !ok) return ok;
    // The feedback version starts at 1, whereas 0 is accepted as the expected resolution version;
    // both failures give the same code.
    if (thread.feedback_version < 1) return refuse(codes::invalid_thread_resolution_version);
    if (thread.expected_resolution_version < 0)
        return refuse(codes::invalid_thread_resolution_version);
    if (thread.note) return review_text(*thread.note, kNoteLimit, true);
    return {};
}

Outcome check(const ReviewMutation::RegisterRepository& registration) {
    if (!is_repository_key(registration.key)) return refuse(codes::invalid_repository_registration);
    // Not blank, at most 160 bytes, and no control character at all.
    if (!torvi::text::single_line(registration.name, kRepositoryNameLimit)) {
        return refuse(codes::invalid_repository_registration);
    }
    return {};
}

Outcome check(const ReviewMutation::Publish& publish) {
    if (auto ok = identifier(publish.task_id); !ok) return ok;
    if (auto ok = identifier(publish.repository_id); !ok) return ok;
    if (auto ok = optional_identifier(publish.expected_previous); !ok) return ok;
    // Compares presence only: both sides name a predecessor or neither does. Whether they mean the
    // same checkpoint is not tested here.
    if (publish.expected_previous.has_value() != publish.snapshot.previous.has_value()) {
        return refuse(codes::previous_comparison_required);
    }
    // The snapshot's own code passes through unchanged.
    return publish.snapshot.validate();
}

Outcome check(const ReviewMutation::Comment& comment) {
    if (auto ok = identifier(comment.task_id); !ok) return ok;
    if (auto ok = identifier(comment.checkpoint_id); !ok) return ok;
    if (comment.task_version < 1) return refuse(codes::invalid_code_anchor);
    if (comment.comparison != "previous" && comment.comparison != "task")
        return refuse(codes::invalid_code_anchor);
    if (comment.side != "old" && comment.side != "new") return refuse(codes::invalid_code_anchor);
    // Lines count from 1, and a comment on a single line has equal ends.
    if (comment.line_start < 1) return refuse(codes::invalid_code_anchor);
    if (comment.line_end < comment.line_start) return refuse(codes::invalid_code_anchor);
    // In 64 bits, and only once the order holds, so the span never wraps.
    if (std::uint64_t{comment.line_end} - comment.line_start > kCommentSpanLimit) {
        return refuse(codes::invalid_code_anchor);
    }
    if (!torvi::text::multiline(comment.body, kCommentLimit, torvi::text::Blank::refused)) {
        return refuse(codes::invalid_review_comment);
    }
    return {};
}

}  // namespace

// The overload is picked at compile time for each kind, so a kind without a check does not build.
std::expected<void, std::string_view> ReviewMutation::validate() const {
    return std::visit([](const auto& body) { return check(body); }, kind);
}

// Consumes the mutation, hence the rvalue qualifier. On a refusal no identifier has been rewritten
// yet, because validation finishes before the first rewrite.
std::expected<ReviewMutation, std::string_view> ReviewMutation::canonicalized() && {
    if (auto ok = validate(); !ok) return std::unexpected(ok.error());
    std::visit([](auto& body) { make_canonical(body); }, kind);
    return std::move(*this);
}

}  // namespace torvi_tasks::reviews
