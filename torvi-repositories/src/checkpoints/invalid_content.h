// The failure of git output that does not read as the listing, hunks or
// comparison a checkpoint expects. Plain value: any thread.
#pragma once

#include "torvi_repositories/checkpoints/checkpoint_error.h"

namespace torvi_repositories::checkpoints {

inline CheckpointError invalid() {
    return CheckpointError(messages::invalid_content);
}

}  // namespace torvi_repositories::checkpoints
