#include "torvi_repositories/checkpoints/queries.h"

#include <chrono>

#include "torvi_repositories/checkpoints/fingerprint.h"
#include "torvi_repositories/checkpoints/inspect.h"
#include "torvi_repositories/checkpoints/resolve.h"

namespace torvi_repositories::checkpoints {

CheckpointResult<std::string> head(std::string_view path, std::string_view worktree_id) {
    const auto git =
        inspect(path, worktree_id, std::chrono::steady_clock::now() + operation_time_limit);
    if (!git) return std::unexpected(git.error());
    const auto before = fingerprint(*git);
    if (!before) return std::unexpected(before.error());
    auto object_id = resolve(*git, "HEAD");
    if (!object_id) return std::unexpected(object_id.error());
    if (auto same = unchanged(*git, *before); !same) return std::unexpected(same.error());
    return std::move(*object_id);
}

CheckpointResult<std::string> identity(std::string_view path, std::string_view worktree_id) {
    const auto git =
        inspect(path, worktree_id, std::chrono::steady_clock::now() + operation_time_limit);
    if (!git) return std::unexpected(git.error());
    auto first = fingerprint(*git);
    if (!first) return std::unexpected(first.error());
    const auto second = fingerprint(*git);
    if (!second) return std::unexpected(second.error());
    if (*first != *second) return std::unexpected(CheckpointError(messages::repository_changed));
    return std::move(*first);
}

}  // namespace torvi_repositories::checkpoints
