// Bounded discovery of Git repositories, linked worktrees, submodules and
// bare repositories under one project folder, plus the repository enclosing
// it. Bounded in time, depth, folders, path memory and repositories; never
// follows a symbolic link while walking and never writes to a repository;
// problems become warnings. Blocking (runs `git`): call on a blocking worker
// thread. Runs share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "torvi_repositories/repository.h"

namespace torvi_repositories {

struct DiscoveryLimits {
    std::size_t max_depth = 32;               // deepest level whose subfolders are queued
    std::size_t max_directories = 100'000;    // subfolders queued over the whole walk
    std::size_t max_path_bytes = 8 * 1024 * 1024;  // path text held in the queue and candidates
    std::size_t max_repositories = 128;
    std::chrono::steady_clock::duration total_time = std::chrono::seconds(30);
    // The walk phase, further capped at half of the time left when it starts.
    std::chrono::steady_clock::duration scan_time = std::chrono::seconds(15);
};

// A scan that could not start: one of the three folder sentences.
struct DiscoveryError {
    std::string sentence;
    bool operator==(const DiscoveryError&) const = default;
};

std::expected<Discovery, DiscoveryError> discover(std::string_view folder);
std::expected<Discovery, DiscoveryError> discover_with_limits(std::string_view folder,
                                                              const DiscoveryLimits& limits);

// A file HEAD and folders objects and refs (links to them count); false also
// when any cannot be examined.
bool looks_bare(const std::string& folder);

// Appends the warning unless it is already there or 64 are recorded.
void warn(Discovery& discovery, std::string_view sentence);

}  // namespace torvi_repositories
