/*
 * Validates a query about releases and puts it in canonical form, by a check and a rewrite
 * overload for each shape that kind can hold. canonicalize() runs validate() first, and the
 * rewrites depend on that: they dereference the result of id() without testing it.
 */
#include "torvi_tasks/releases/release_query.h"

#include <algorithm>

#include "refusal_code.h"
#include "torvi_tasks/releases/id.h"

namespace torvi_tasks::releases {
namespace {

using Result = std::expected<void, std::string_view>;

// Both values come together or not at all: before 1 with watermark 0 passes, before 5 alone does
// not.
Result check_page(const std::optional<std::int64_t>& before,
                  const std::optional<std::int64_t>& watermark) {
    if (before.has_value() != watermark.has_value() || (before && *before < 1) ||
        (watermark && *watermark < 0)) {
        return code("invalid_release_pagination");
    }
    return {};
}

Result check(const ReleaseQuery::Memberships& query) {
    std::vector<std::string> canonical;
    canonical.reserve(query.task_ids.size());
    for (const auto& task_id : query.task_ids) {
        auto canonical_id = id(task_id);
        if (!canonical_id) return std::unexpected(canonical_id.error());
        canonical.push_back(std::move(*canonical_id));
    }
    // Unlike distinct() for release plans, an empty list is refused; from 1 to 100 identifiers
    // pass.
    if (canonical.empty() || canonical.size() > 100) return code("invalid_membership_task_count");
    // Sorted canonical forms put two spellings of one identifier side by side.
    std::ranges::sort(canonical);
    if (std::ranges::adjacent_find(canonical) != canonical.end()) {
        return code("invalid_membership_task_count");
    }
    return {};
}

Result check(const ReleaseQuery::List& query) { return check_page(query.before, query.watermark); }

Result check(const ReleaseQuery::Detail& query) {
    if (auto release = id(query.release_id); !release) return std::unexpected(release.error());
    if (query.plan_version && *query.plan_version < 1) return code("invalid_plan_version");
    return {};
}

Result check(const ReleaseQuery::Comments& query) {
    if (auto page = check_page(query.before, query.watermark); !page) return page;
    if (auto release = id(query.release_id); !release) return std::unexpected(release.error());
    return {};
}

void rewrite(ReleaseQuery::Memberships& query) {
    for (auto& task_id : query.task_ids) task_id = *id(task_id);
    // The same identifiers listed in another order give the same canonical query. Sorting must
    // follow the rewrite, as the spelling decides the order.
    std::ranges::sort(query.task_ids);
}

// Nothing to rewrite, but std::visit needs an overload for every shape.
void rewrite(ReleaseQuery::List&) {}

void rewrite(ReleaseQuery::Detail& query) { query.release_id = *id(query.release_id); }

void rewrite(ReleaseQuery::Comments& query) { query.release_id = *id(query.release_id); }

}  // namespace

std::expected<void, std::string_view> ReleaseQuery::validate() const {
    return std::visit([](const auto& shape) { return check(shape); }, kind);
}

std::expected<void, std::string_view> ReleaseQuery::canonicalize() {
    if (auto valid = validate(); !valid) return valid;
    std::visit([](auto& shape) { rewrite(shape); }, kind);
    return {};
}

}  // namespace torvi_tasks::releases
