/*
 * Brings a review query to canonical form: first the identifier, for the kinds that have one, then
 * the paging bounds or the feedback version, depending on the kind. The first failure is returned
 * as an error code. validate() has no rules of its own; it canonicalizes a copy and drops the
 * result, so both accept the same queries.
 */
#include "torvi_tasks/reviews/review_query.h"

#include "torvi_tasks/reviews/id.h"
#include "torvi_tasks/reviews/review_codes.h"

namespace torvi_tasks::reviews {

namespace {

using Outcome = std::expected<void, std::string_view>;

// Matches by member names, so a kind that gains both members is bounds-checked with no further
// change.
template <class Kind>
concept Paged = requires(Kind k) {
    k.before;
    k.watermark;
};

// Both bounds or neither; a page starts below 1 at the lowest, and the
// watermark of a first page may be 0. The bounds are not compared.
template <Paged Kind>
Outcome check_bounds(const Kind& kind) {
    if (kind.before.has_value() != kind.watermark.has_value()) {
        return std::unexpected(codes::invalid_review_pagination);
    }
    if (kind.before && *kind.before < 1) return std::unexpected(codes::invalid_review_pagination);
    if (kind.watermark && *kind.watermark < 0) return std::unexpected(codes::invalid_review_pagination);
    return {};
}

// Overwrites the text only once the canonical form exists; on failure it stays as it was.
Outcome canonical_id(std::string& identifier) {
    auto canonical = id(identifier);
    if (!canonical) return std::unexpected(canonical.error());
    identifier = std::move(*canonical);
    return {};
}

// The kind's one identifier member.
std::string* identifier_of(ReviewQuery::Kind& kind) {
    return std::visit(
        [](auto& k) -> std::string* {
            using K = std::decay_t<decltype(k)>;
            // The order matters for a kind with several of these members: only the first match is
            // returned and made canonical.
            if constexpr (requires { k.task_id; }) {
                return &k.task_id;
            } else if constexpr (requires { k.request_id; }) {
                return &k.request_id;
            } else if constexpr (requires { k.decision_id; }) {
                return &k.decision_id;
            } else if constexpr (requires { k.resolution_id; }) {
                return &k.resolution_id;
            } else if constexpr (requires { k.feedback_id; }) {
                return &k.feedback_id;
            } else if constexpr (requires { k.checkpoint_id; }) {
                return &k.checkpoint_id;
            } else {
                // Stops the build for a new kind that has none of the members above, which would
                // otherwise go through with its identifier untested.
                static_assert(std::is_same_v<K, ReviewQuery::Repositories>);
                return nullptr;
            }
        },
        kind);
}

}  // namespace

std::expected<ReviewQuery, std::string_view> ReviewQuery::canonicalized() && {
    // Null means that the kind has no identifier. Otherwise the pointer leads into kind, so the
    // query is rewritten in place, even if the bounds are refused afterwards.
    if (std::string* identifier = identifier_of(kind)) {
        if (auto canonical = canonical_id(*identifier); !canonical) return std::unexpected(canonical.error());
    }
    const Outcome bounds = std::visit(
        [](const auto& k) -> Outcome {
            using K = std::decay_t<decltype(k)>;
            if constexpr (Paged<K>) {
                return check_bounds(k);
            } else if constexpr (std::is_same_v<K, Context>) {
                if (k.feedback_version < 1) return std::unexpected(codes::invalid_feedback_version);
                return {};
            } else {
                return {};
            }
        },
        kind);
    if (!bounds) return std::unexpected(bounds.error());
    return std::move(*this);
}

std::expected<void, std::string_view> ReviewQuery::validate() const {
    // canonicalized() needs an rvalue, hence the temporary copy; this query stays unchanged.
    auto canonical = ReviewQuery(*this).canonicalized();
    if (!canonical) return std::unexpected(canonical.error());
    return {};
}

}  // namespace torvi_tasks::reviews
