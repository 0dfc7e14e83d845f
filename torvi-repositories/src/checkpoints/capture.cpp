#include "torvi_repositories/checkpoints/capture.h"

#include <chrono>
#include <memory>
#include <string>

#include "checkpoints/beside.h"
#include "checkpoints/comparer.h"
#include "checkpoints/empty_tree.h"
#include "checkpoints/listing_reader.h"
#include "checkpoints/opening.h"
#include "checkpoints/replacement_check.h"
#include "checkpoints/temporary_directory.h"
#include "torvi_repositories/checkpoints/comparison.h"
#include "torvi_repositories/checkpoints/inspect.h"
#include "torvi_repositories/checkpoints/resolve.h"

namespace torvi_repositories::checkpoints {
namespace {

using torvi_tasks::reviews::CheckpointSnapshot;
using Resolution = Beside<CheckpointResult<std::string>>;

// A revision that must be resolved by git whatever the opening answers: not
// empty, not "HEAD" and neither object format's empty tree.
bool needs_resolving(std::string_view text) {
    if (text.empty() || text == "HEAD") return false;
    for (const char* format : {"sha1", "sha256"})
        if (const auto empty = empty_tree_for(std::string(format)); empty && *empty == text)
            return false;
    return true;
}

// The object id the base text stands for; `resolved` is what the opening's
// own run found for it, if anything.
CheckpointResult<std::string> base_id(const Git& git, std::optional<std::string> resolved,
                                      std::string_view base_text, const std::string& head_id,
                                      const std::string& empty_tree_id) {
    if (base_text.empty() || base_text == empty_tree_id) return empty_tree_id;
    if (base_text == "HEAD") return head_id;
    if (resolved) return std::move(*resolved);
    // The other object format's empty tree is resolved like any name.
    return resolve(git, base_text);
}

}  // namespace

CheckpointResult<CheckpointSnapshot> capture(std::string_view path, std::string_view worktree_id,
                                             std::string_view base_text,
                                             std::optional<std::string_view> previous_text) {
    const auto deadline = std::chrono::steady_clock::now() + operation_time_limit;
    // The base is resolved by the opening's own run where it can be, the
    // previous head while that run goes on, once the folder itself has been
    // examined; a failed opening still decides the outcome first.
    if (auto examined = examined_folder(path, worktree_id); !examined)
        return std::unexpected(examined.error());
    const Git early{.directory = path, .deadline = deadline};
    std::unique_ptr<Resolution> previous_resolution;
    if (previous_text)
        previous_resolution = std::make_unique<Resolution>(
            [&early, text = *previous_text] { return resolve(early, text); });

    // The opening's run starts first, then the listing and the object
    // reader, so that they are ready once it has ended: a start holds this
    // thread until the child has called exec. All from this thread, which
    // reads them all: a thread's end would kill the children it started (the
    // parent-death signal). Like the previous head's resolution, they run
    // under the runner's rules before the opening has judged the folder, and
    // read nothing until then. The scratch directory is made ahead for the
    // listing's private index; a failure to make it is met again, in its
    // place, below.
    auto early_scratch = TemporaryDirectory::create();
    BlobReader blobs = BlobReader::for_comparisons(early, previous_text ? 2 : 1);
    auto opening_run = OpeningRun::start(
        early, needs_resolving(base_text) ? std::optional(base_text) : std::nullopt);
    std::optional<ListingReader> listing;
    if (early_scratch) listing.emplace(ListingReader::start(early, *early_scratch));
    blobs.start();
    // The check that follows every read is made now too, and held until then.
    ReplacementCheck replacement(early);
    auto opening = open_capture(path, worktree_id, deadline, std::move(opening_run));
    if (!opening) return std::unexpected(opening.error());
    // The head is fixed here: a commit made while the capture runs is not seen.
    const Git& git = opening->git;
    const std::string& head = opening->head;

    const auto base =
        base_id(git, std::move(opening->also_resolved), base_text, head, opening->empty_tree);
    if (!base) return std::unexpected(base.error());
    std::optional<std::string> previous;
    if (previous_resolution) {
        auto resolved = previous_resolution->take();
        if (!resolved) return std::unexpected(resolved.error());
        previous = std::move(*resolved);
    }

    // One scratch directory, one content reader and one line diff run for
    // both comparisons.
    auto scratch = early_scratch ? std::move(early_scratch) : TemporaryDirectory::create();
    if (!scratch) return std::unexpected(scratch.error());
    Comparer comparer(git, std::move(*scratch), std::move(blobs));
    // The listing compares commits only: the empty tree is listed apart.
    comparer.add(*base, head, listing && *base != opening->empty_tree ? &*listing : nullptr);
    if (previous) comparer.add(*previous, head);
    // Every read of the repository is done: the line diffs read only the
    // scratch trees, so the check for a replaced repository runs beside them.
    replacement.let_go();
    auto comparisons = comparer.finish();
    const auto same_repository = replacement.unchanged_from(opening->fingerprint);
    // The object reader starts before the listing, so a repository replaced
    // under it can make a read fail: the replacement is what to report.
    if (!same_repository && same_repository.error().message() == messages::repository_changed)
        return std::unexpected(same_repository.error());
    if (!comparisons) return std::unexpected(comparisons.error());
    CheckpointSnapshot snapshot;
    snapshot.task = std::move(comparisons->front());
    if (previous) snapshot.previous = std::move(comparisons->back());
    if (auto valid = snapshot.validate(); !valid)
        return std::unexpected(CheckpointError(valid.error()));

    if (!same_repository) return std::unexpected(same_repository.error());
    return snapshot;
}

}  // namespace torvi_repositories::checkpoints
