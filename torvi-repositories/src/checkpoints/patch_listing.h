// The listing of changed files and their line diffs from one
// `git diff-tree --raw -z -p`, so that a comparison needs no line diff run
// of its own: the records first, byte for byte those of the listing alone,
// then one patch per file in the same order. A file's hunks are taken from
// its patch only where they are certainly what `git diff --no-index` of its
// two contents gives (the same algorithm and context, no heading, colour,
// driver, conversion or external tool, within the same output bound); any
// other file is diffed on its own. Blocking: runs git. One owner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkpoints/line_diff.h"
#include "checkpoints/temporary_directory.h"
#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"
#include "torvi_tasks/reviews/file_diff.h"

namespace torvi_repositories::checkpoints {

// The listing alone: raw records with rename detection at 50 % similarity
// over at most 128 files.
std::vector<std::string> listing_arguments(std::string_view base_id, std::string_view head_id);

// The words of the listing with patches: between the two ids, or, without
// them, for the pairs of commits read from standard input ("HEAD BASE"),
// which prints the same.
std::vector<std::string> patch_listing_arguments(
    std::optional<std::pair<std::string_view, std::string_view>> ids);

// The bound of the listing with patches: the listing alone's, and room for
// every file's patch at the bound of its own line diff. Past it the listing
// alone runs.
inline constexpr std::size_t patch_listing_bytes =
    1024 * 1024 + torvi_tasks::reviews::max_comparison_files * line_diff_output_bytes;

// A file's hunks from its patch and the diff lines they hold.
struct PatchHunks {
    Hunks hunks;
    std::size_t lines = 0;
};

class PatchListing {
  public:
    // Runs the listing with patches, with the private index in `scratch`.
    // Nothing when the run fails in any way, or when its records are not
    // what the listing alone prints within its bound: the listing alone
    // then runs and decides the sentence.
    static std::optional<PatchListing> run(const Git& git, const TemporaryDirectory& scratch,
                                           std::string_view base_id, std::string_view head_id);

    // The listing with patches read from its output and exit status, on the
    // same terms as run().
    static std::optional<PatchListing> read(std::string output, int status);

    // The records, exactly the output of the listing alone.
    std::string_view records() const { return std::string_view(output_).substr(0, records_end_); }

    // The hunks of the next patch after the last one taken that goes from
    // the file's old object to its new one, with its lines counted from 0.
    // Nothing when there is none, or when its hunks could differ from the
    // file's own line diff or meet a limit there: the file is then diffed on
    // its own, which decides.
    std::optional<PatchHunks> take_hunks(const torvi_tasks::reviews::FileDiff& file);

    bool operator==(const PatchListing&) const = default;

  private:
    PatchListing(std::string output, std::size_t records_end);

    std::string output_;
    std::size_t records_end_;
    std::vector<std::pair<std::size_t, std::size_t>> patches_;  // offset and size in output_
    std::size_t next_patch_ = 0;
};

}  // namespace torvi_repositories::checkpoints
