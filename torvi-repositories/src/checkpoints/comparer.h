// The comparisons of one capture computed together, so that their cost does
// not grow with the number of files: one `git diff-tree` per comparison for
// the listing and the line diffs (patch_listing.h), one `git cat-file --batch`
// for every file content, and one `git diff --no-index`, in one scratch
// directory, for the line diffs of the files whose patch cannot stand for
// theirs. A lone pair lies as "old" and "new" in the scratch directory
// itself, so its run is the per-file one; from the second on, the pairs lie
// in two scratch trees, "old/N" and "new/N". The result, each sentence and
// the order in which files are judged are those of comparing file by file,
// which stays here as the reference and as the way out when the run over
// the trees fails. Blocking: runs git. One owner, one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "checkpoints/blob_reader.h"
#include "checkpoints/listing_reader.h"
#include "checkpoints/patch_listing.h"
#include "checkpoints/temporary_directory.h"
#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"
#include "torvi_tasks/reviews/diff_comparison.h"

namespace torvi_repositories::checkpoints {

class Comparer {
  public:
    // `git` must outlive the comparer; `blobs` reads for every comparison
    // that will be added, and may already have been started. The scratch
    // directory is removed once finish() has returned.
    Comparer(const Git& git, TemporaryDirectory scratch, BlobReader blobs);

    // Lists the changed files from `base_id` to `head_id` and reads their
    // contents; the line diffs wait for finish(). With `commits` (both ids
    // then name commits) the listing comes from that reader.
    void add(std::string_view base_id, std::string_view head_id,
             ListingReader* commits = nullptr);

    // Every comparison added, in order, or the first failure in that order.
    CheckpointResult<std::vector<torvi_tasks::reviews::DiffComparison>> finish();

  private:
    struct Pending {
        torvi_tasks::reviews::DiffComparison result;
        // For each file of result.files, its pair in the scratch trees when
        // it needs a line diff.
        std::vector<std::optional<std::size_t>> pairs;
        // For each file, its hunks when they come from its patch instead.
        std::vector<std::optional<PatchHunks>> patched;
        // The failure met after result.files.
        std::optional<CheckpointError> stop;
    };

    // Reads the contents of the listed files; a file that needs a line diff
    // takes its hunks from `patches` where it can (none: not one can).
    void read_contents(Pending& pending, PatchListing* patches);

    // Writes the two contents of the next pair where the layout puts it.
    CheckpointResult<std::size_t> place_pair(std::string_view old_content,
                                             std::string_view new_content);

    const Git& git_;
    std::optional<TemporaryDirectory> scratch_;
    BlobReader blobs_;
    std::vector<Pending> pending_;
    std::size_t pair_count_ = 0;
    bool in_trees_ = false;  // from the second pair on
};

// The reference: each side read by its own `git cat-file blob` and each
// line diff run on its own, with a scratch directory of its own.
CheckpointResult<torvi_tasks::reviews::DiffComparison> comparison_file_by_file(
    const Git& git, std::string_view base_id, std::string_view head_id);

}  // namespace torvi_repositories::checkpoints
