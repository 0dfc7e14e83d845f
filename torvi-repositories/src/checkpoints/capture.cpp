#include "torvi_repositories/checkpoints/capture.h"

#include <chrono>
#include <string>

#include "checkpoints/comparer.h"
#include "checkpoints/empty_tree.h"
#include "checkpoints/opening.h"
#include "checkpoints/temporary_directory.h"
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
    auto opening =
        open_capture(path, worktree_id, std::chrono::steady_clock::now() + operation_time_limit);
    if (!opening) return std::unexpected(opening.error());
    // The head is fixed here: a commit made while the capture runs is not seen.
    const Git& git = opening->git;
    const std::string& head = opening->head;

    const auto base = base_id(git, base_text, head, opening->empty_tree);
    if (!base) return std::unexpected(base.error());
    std::optional<std::string> previous;
    if (previous_text) {
        auto resolved = resolve(git, *previous_text);
        if (!resolved) return std::unexpected(resolved.error());
        previous = std::move(*resolved);
    }

    // One scratch directory, one content reader and one line diff run for
    // both comparisons.
    auto scratch = TemporaryDirectory::create();
    if (!scratch) return std::unexpected(scratch.error());
    Comparer comparer(git, *scratch, previous ? 2 : 1);
    comparer.add(*base, head);
    if (previous) comparer.add(*previous, head);
    auto comparisons = comparer.finish();
    if (!comparisons) return std::unexpected(comparisons.error());
    CheckpointSnapshot snapshot;
    snapshot.task = std::move(comparisons->front());
    if (previous) snapshot.previous = std::move(comparisons->back());
    if (auto valid = snapshot.validate(); !valid)
        return std::unexpected(CheckpointError(valid.error()));

    if (auto same = unchanged(git, opening->fingerprint); !same)
        return std::unexpected(same.error());
    return snapshot;
}

}  // namespace torvi_repositories::checkpoints
