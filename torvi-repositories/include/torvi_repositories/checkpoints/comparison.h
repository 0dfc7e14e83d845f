// The changed files, with their line hunks, between two committed revisions
// of one repository, read from git's own listing and diff under fixed limits.
// Reads committed objects only. Blocking: runs git on the calling thread
// (a blocking worker, never an asynchronous task); any thread, many at once.
#pragma once

#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"
#include "torvi_tasks/reviews/diff_comparison.h"

namespace torvi_repositories::checkpoints {

// The comparison from `base_id` to `head_id`, both object ids already
// resolved (the base may be the empty tree's). Every command runs with the
// handle's deadline. Fails with the first limit crossed (64 files, 10,000
// lines, 16,384 bytes of one line, the output bound), an unsafe path, a file
// object missing locally, git output of another layout, or the comparison
// validation code.
CheckpointResult<torvi_tasks::reviews::DiffComparison> comparison(const Git& git,
                                                                  std::string_view base_id,
                                                                  std::string_view head_id);

}  // namespace torvi_repositories::checkpoints
