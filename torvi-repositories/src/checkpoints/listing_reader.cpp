/*
 * Starts a listing command ahead of time and later feeds it one pair of commits. start may leave
 * the reader without a child, and list then returns nothing, as it does when a step of the
 * exchange fails.
 */
#include "checkpoints/listing_reader.h"

#include <string>

#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_repositories::checkpoints {

ListingReader ListingReader::start(const Git& git, const TemporaryDirectory& scratch) {
    ListingReader reader(git);
    auto started = git.start_batch(patch_listing_arguments(std::nullopt), patch_listing_bytes,
                                   scratch.file("index"));
    if (started) reader.child_.emplace(std::move(*started));
    return reader;
}

std::optional<PatchListing> ListingReader::list(std::string_view base_id,
                                                std::string_view head_id) {
    if (!child_) return std::nullopt;
    // Taken out before any check, so a second call finds no child even if this one fails early.
    auto child = std::move(*child_);
    child_.reset();
    // Only object ids reach git: the line is the commit and its "parent".
    if (!torvi_tasks::reviews::valid_oid(base_id) || !torvi_tasks::reviews::valid_oid(head_id))
        return std::nullopt;
    // One deadline covers the write, the read and the wait together.
    const auto deadline = git_.exchange_deadline();
    if (!child.write(std::string(head_id) + " " + std::string(base_id) + "\n", deadline))
        return std::nullopt;
    // The command reads pairs until its input ends; with the input left open, it would wait for
    // more and the read below would not reach the end.
    child.close_input();
    auto output = child.read_to_end(deadline);
    if (!output) return std::nullopt;
    const auto status = child.wait(deadline);
    if (!status) return std::nullopt;
    return PatchListing::read(std::move(*output), *status);
}

}  // namespace torvi_repositories::checkpoints
