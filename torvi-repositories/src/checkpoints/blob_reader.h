// Committed file contents read through one long-lived `git cat-file --batch`
// instead of one `git cat-file blob` per side: object ids written on its
// standard input, each reply header checked and its body read by its size.
// Started ahead of or at the first request; one owner, one thread; blocking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

class BlobReader {
  public:
    // `git` must outlive the reader; at most `max_objects` are asked for.
    BlobReader(const Git& git, std::size_t max_objects) : git_(git), max_objects_(max_objects) {}

    // A reader for `comparisons` comparisons, each asking for both sides of
    // at most every file a comparison may list.
    static BlobReader for_comparisons(const Git& git, std::size_t comparisons);

    // Moved into its comparer, started or not.
    BlobReader(BlobReader&&) = default;

    // Starts the command ahead of the first request, so that its start
    // overlaps other work; a failure to start is reported by ask().
    void start();

    // Asks for the objects; their replies come, in this order, from next().
    CheckpointResult<void> ask(const std::vector<std::string>& object_ids);

    // The content of the next object asked for, which must be a blob: a
    // missing object or one of another type is the unavailable object, as a
    // failed `git cat-file blob` is; a blob past 1 MiB is the output limit.
    CheckpointResult<std::string> next();

    // Ends the command, if it was started.
    void finish();

    // Kills the command once every reply is read, so that its end overlaps
    // the work after it; finish() still reaps it.
    void stop();

  private:
    const Git& git_;
    std::size_t max_objects_;
    std::optional<torvi::platform::PipedChild> child_;
    std::optional<CheckpointError> start_failure_;
    std::vector<std::string> waiting_;  // asked for, reply not read yet (oldest first)
    std::size_t next_waiting_ = 0;
};

}  // namespace torvi_repositories::checkpoints
