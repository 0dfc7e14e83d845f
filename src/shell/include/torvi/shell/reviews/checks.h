#pragma once
// The checks run before any committed code of this device is previewed, bound to a source or
// published: who may publish for the task, which exact discovered worktree is meant, the
// task's online checkpoint heads, and a capture (or a head read) that proves the repository's
// identity before and after Git is read. Each answers its value or one complete sentence and
// writes nothing of its own (the heads query is cached by the review client like every review
// query). Callers hold the operation lock. `publication_access` and `discovered` complete at
// once on the calling thread; the others are tasks of the asynchronous runtime, the Git work on
// a blocking worker.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/reviews/review_source.h"
#include "torvi_repositories/repository.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"

namespace torvi::shell::reviews {

template <class T>
using Checked = std::expected<T, std::string>;

// Nothing when the view lets its user publish code for the task (a UUID in any spelling, then
// the first view task of exactly that "id", online, the owner or the task's assignee).
Checked<void> publication_access(const torvi_client::Coordinator& coordinator,
                                 std::string_view task_id);

// The first non-bare entry of the saved discovery with exactly that worktree id.
Checked<torvi_repositories::Repository> discovered(const std::filesystem::path& private_directory,
                                                   std::string_view worktree_id);

// The items of a fresh (not stale) "heads" reply of the task.
platform::Task<Checked<std::vector<nlohmann::json>>> heads(
    const torvi_client::Coordinator& coordinator, std::string task_id);

// The first heads item of that repository id, if any.
std::optional<nlohmann::json> current_head(const std::vector<nlohmann::json>& heads,
                                           std::string_view repository_id);
// A text member of a JSON object, if it is one.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

struct Capture {
    torvi_tasks::reviews::CheckpointSnapshot snapshot;
    std::string identity_fingerprint;  // read before the capture
};

// One blocking job: the identity, the expected one when given, the capture, the identity again.
platform::Task<Checked<Capture>> capture(torvi_repositories::Repository record,
                                         std::string base_revision,
                                         std::optional<std::string> previous_head,
                                         std::optional<std::string> expected_identity);

// One blocking job: the source's identity proof around the read of its worktree's head commit.
platform::Task<Checked<std::string>> read_head(torvi_client::reviews::ReviewSource source);

}  // namespace torvi::shell::reviews
