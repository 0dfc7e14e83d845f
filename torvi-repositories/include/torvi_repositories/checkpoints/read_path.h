// A path as git printed it in a change listing, accepted only when review can
// show it safely. Pure: any thread.
#pragma once

#include <string>
#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"

namespace torvi_repositories::checkpoints {

// The path as text. Not UTF-8: invalid content. Empty, over 1024 bytes,
// absolute, holding a backslash or a control character, or with an empty,
// ".", ".." or ".git" (any letter case) segment: an unsafe path.
CheckpointResult<std::string> read_path(std::string_view bytes);

}  // namespace torvi_repositories::checkpoints
