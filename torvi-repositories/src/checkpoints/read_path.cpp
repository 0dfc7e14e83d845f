#include "torvi_repositories/checkpoints/read_path.h"

#include "torvi/unicode/utf8.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_repositories::checkpoints {

CheckpointResult<std::string> read_path(std::string_view bytes) {
    if (!torvi::unicode::is_valid_utf8(bytes))
        return std::unexpected(CheckpointError(messages::invalid_content));
    // The same rule the snapshot's own validation applies to every path.
    if (!torvi_tasks::reviews::valid_diff_path(bytes))
        return std::unexpected(CheckpointError(messages::unsafe_path));
    return std::string(bytes);
}

}  // namespace torvi_repositories::checkpoints
