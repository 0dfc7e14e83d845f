#pragma once
// Stored connection records for the connector engine's tests: a live task or
// group connection prepared at a given time, which a test changes field by
// field. Plain values: one thread.

#include <cstdint>
#include <string>

#include "torvi_connectors/records.h"

namespace torvi::testing {

inline constexpr const char* kWorktreeId = "3b9e6f2a-7c1d-4e8f-a2b3-c4d5e6f7a8b9";

// An "awaiting_session" task connection for `task_id` with one worktree at
// `worktree_path`, prepared at `created` (expiring 600 seconds later).
torvi_connectors::Record task_record(const std::string& id, const std::string& task_id,
                                     std::uint64_t created,
                                     const std::string& worktree_path = "/work/tree");

// The same for a group connection.
torvi_connectors::Record group_record(const std::string& id, const std::string& group_id,
                                      std::uint64_t created,
                                      const std::string& worktree_path = "/work/tree");

// A provided, not yet synced offer of a delivery.
torvi_connectors::Attempt provided_attempt(const std::string& id, const std::string& delivery_id);

}  // namespace torvi::testing
