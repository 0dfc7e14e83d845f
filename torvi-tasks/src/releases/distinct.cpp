/*
 * Checks that a list names at most ten tasks, each by a valid identifier and none twice; both
 * overloads share one template and differ in how an entry gives its identifier.
 */
#include "torvi_tasks/releases/distinct.h"

#include <algorithm>
#include <vector>

#include "torvi_tasks/releases/id.h"

namespace torvi_tasks::releases {

namespace {

template <typename Entries, typename IdOf>
std::expected<void, std::string_view> distinct_ids(const Entries& entries, IdOf id_of) {
    std::vector<std::string> canonical;
    canonical.reserve(entries.size());
    for (const auto& entry : entries) {
        auto canonical_id = id(id_of(entry));
        if (!canonical_id) return std::unexpected(canonical_id.error());
        canonical.push_back(std::move(*canonical_id));
    }
    // Tested after the loop, so a bad identifier is reported before a wrong count. An empty list
    // passes.
    if (canonical.size() > 10) return std::unexpected(std::string_view{"invalid_release_task_count"});
    // Sorting the canonical forms brings two spellings of one identifier side by side, where
    // adjacent_find sees them.
    std::ranges::sort(canonical);
    if (std::ranges::adjacent_find(canonical) != canonical.end()) {
        return std::unexpected(std::string_view{"invalid_release_task_count"});
    }
    return {};
}

}  // namespace

std::expected<void, std::string_view> distinct(std::span<const std::string> task_ids) {
    return distinct_ids(task_ids, [](const std::string& text) -> const std::string& { return text; });
}

std::expected<void, std::string_view> distinct(std::span<const PlanChange> changes) {
    return distinct_ids(changes, [](const PlanChange& change) -> const std::string& {
        return change.task_id;
    });
}

}  // namespace torvi_tasks::releases
