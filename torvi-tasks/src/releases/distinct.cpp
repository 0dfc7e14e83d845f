#include "torvi_tasks/releases/distinct.h"

#include <algorithm>
#include <vector>

#include "torvi_tasks/releases/id.h"

namespace torvi_tasks::releases {

std::expected<void, std::string_view> distinct(std::span<const std::string> task_ids) {
    std::vector<std::string> canonical;
    canonical.reserve(task_ids.size());
    for (const auto& text : task_ids) {
        auto canonical_id = id(text);
        if (!canonical_id) return std::unexpected(canonical_id.error());
        canonical.push_back(std::move(*canonical_id));
    }
    if (canonical.size() > 10) return std::unexpected(std::string_view{"invalid_release_task_count"});
    std::ranges::sort(canonical);
    if (std::ranges::adjacent_find(canonical) != canonical.end()) {
        return std::unexpected(std::string_view{"invalid_release_task_count"});
    }
    return {};
}

}  // namespace torvi_tasks::releases
