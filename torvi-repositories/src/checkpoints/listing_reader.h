// The listing with patches from a `git diff-tree --stdin` started before the
// ids it compares are known, so that its start overlaps the opening's run:
// the pair of commits is written once known and the output read to its
// end; the output is the one the listing with both ids as arguments prints.
// Started and used on one thread, which must outlive the child (the
// parent-death signal); blocking.
#pragma once

#include <optional>
#include <string_view>

#include "checkpoints/patch_listing.h"
#include "checkpoints/temporary_directory.h"
#include "torvi/platform/piped_child.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

class ListingReader {
  public:
    // Starts the command with the private index in `scratch`; a failure to
    // start leaves nothing to list.
    static ListingReader start(const Git& git, const TemporaryDirectory& scratch);

    // The listing from commit `base_id` to commit `head_id`, once: both must
    // name commits (a tree given as the base prints nothing at all). Nothing
    // when it cannot be had this way; the caller then lists the other way.
    std::optional<PatchListing> list(std::string_view base_id, std::string_view head_id);

  private:
    explicit ListingReader(const Git& git) : git_(git) {}

    const Git& git_;
    std::optional<torvi::platform::PipedChild> child_;
};

}  // namespace torvi_repositories::checkpoints
