// One side of a unified-diff hunk header ("12,3" or "12"), read into its
// start and count. Pure: any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"

namespace torvi_repositories::checkpoints {

struct HunkRange {
    std::uint32_t start = 0;
    std::uint32_t count = 0;

    bool operator==(const HunkRange&) const = default;
};

// A start, optionally followed by "," and a count (1 when left out, as git
// leaves it out); both plain decimal digits that fit in 32 bits unsigned.
// Anything else is invalid content.
CheckpointResult<HunkRange> range(std::string_view text);

}  // namespace torvi_repositories::checkpoints
