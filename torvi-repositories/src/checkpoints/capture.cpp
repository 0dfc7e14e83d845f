#include "torvi_repositories/checkpoints/capture.h"

#include <chrono>
#include <string>

#include "checkpoints/empty_tree.h"
#include "torvi_repositories/checkpoints/comparison.h"
#include "torvi_repositories/checkpoints/fingerprint.h"
#include "torvi_repositories/checkpoints/inspect.h"
#include "torvi_repositories/checkpoints/resolve.h"

namespace torvi_repositories::checkpoints {
namespace {

using torvi_tasks::reviews::CheckpointSnapshot;

// The object id the base text stands for.
CheckpointResult<std::string> base_id(const Git& git, std::string_view base_text,
                                      const std::string& head_id,
                                      const std::string& empty_tree_id) {
    if (base_text.empty() || base_text == empty_tree_id) return empty_tree_id;
    if (base_text == "HEAD") return head_id;
    return resolve(git, base_text);
}

}  // namespace

CheckpointResult<CheckpointSnapshot> capture(std::string_view path, std::string_view worktree_id,
                                             std::string_view base_text,
                                             std::optional<std::string_view> previous_text) {
    const auto git =
        inspect(path, worktree_id, std::chrono::steady_clock::now() + operation_time_limit);
    if (!git) return std::unexpected(git.error());
    const auto before = fingerprint(*git);
    if (!before) return std::unexpected(before.error());
    // Fixed here: a commit made while the capture runs is not seen.
    const auto head = resolve(*git, "HEAD");
    if (!head) return std::unexpected(head.error());
    const auto empty = empty_tree(*git);
    if (!empty) return std::unexpected(empty.error());

    const auto base = base_id(*git, base_text, *head, *empty);
    if (!base) return std::unexpected(base.error());
    std::optional<std::string> previous;
    if (previous_text) {
        auto resolved = resolve(*git, *previous_text);
        if (!resolved) return std::unexpected(resolved.error());
        previous = std::move(*resolved);
    }

    CheckpointSnapshot snapshot;
    auto task = comparison(*git, *base, *head);
    if (!task) return std::unexpected(task.error());
    snapshot.task = std::move(*task);
    if (previous) {
        auto since_previous = comparison(*git, *previous, *head);
        if (!since_previous) return std::unexpected(since_previous.error());
        snapshot.previous = std::move(*since_previous);
    }
    if (auto valid = snapshot.validate(); !valid)
        return std::unexpected(CheckpointError(valid.error()));

    if (auto same = unchanged(*git, *before); !same) return std::unexpected(same.error());
    return snapshot;
}

}  // namespace torvi_repositories::checkpoints
