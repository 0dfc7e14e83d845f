// The release list rule over task identifiers and over plan changes (keyed by
// their task identifiers). Pure: any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "torvi_tasks/releases/plan_change.h"

namespace torvi_tasks::releases {

// Every entry is UUID text (first failure, in list order:
// "invalid_release_uuid"), then at most 10 entries and no two naming the same
// UUID in any form ("invalid_release_task_count"). An empty list passes.
std::expected<void, std::string_view> distinct(std::span<const std::string> task_ids);
std::expected<void, std::string_view> distinct(std::span<const PlanChange> changes);

}  // namespace torvi_tasks::releases
