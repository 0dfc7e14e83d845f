// What discovery reads out of git's answers once they are text: the times of
// the last activity, the combined reflog answer, and the remote and content
// filter entries of the configuration. Internal to discovery. Pure: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvi_repositories/git.h"

namespace torvi_repositories {

// A time as `--format=%ct` prints it: decimal digits after an optional sign,
// within 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view text);

// The time of a reflog selector as `--date=unix --format=%gD` prints it,
// "HEAD@{TIME}".
std::optional<std::int64_t> reflog_time(std::string_view selector);

// The commit time's and the selector's texts of the combined reflog answer
// "COMMIT\0TIME\0SELECTOR", when the entry it shows is the commit `head`.
std::optional<std::pair<std::string, std::string>> head_reflog_texts(std::string_view answer,
                                                                     std::string_view head);

// The entries of the union of the remote URL and content filter patterns,
// each under the one of the two that its key matches, in order.
struct RemotesAndFilters {
    std::vector<ConfigEntry> remotes;
    std::vector<ConfigEntry> filters;
};
RemotesAndFilters split_remotes_and_filters(std::vector<ConfigEntry> entries);

// For each filter driver named by the entries, the overrides that neutralise
// it: its "clean", "smudge" and "process" commands emptied and "required"
// false, drivers in name order; none when no entry names a driver.
std::vector<ConfigEntry> filter_overrides(const std::vector<ConfigEntry>& filters);

}  // namespace torvi_repositories
