// Reads the records of `git diff-tree --raw -z` one at a time, each into a
// file diff with its sides and status filled and no content yet. Borrows the
// output; one owner, any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_tasks/reviews/file_diff.h"

namespace torvi_repositories::checkpoints {

class ChangeListing {
public:
    explicit ChangeListing(std::string_view output) : output_(output) {}

    // Another record follows.
    bool more() const { return position_ < output_.size(); }

    // The next record. A record that breaks the layout (metadata not ended
    // by a zero byte, not UTF-8, not ":" and five space-separated parts, a
    // missing path, a status other than A, D, M, T or R) is invalid content;
    // a path that review cannot show safely is refused by read_path.
    CheckpointResult<torvi_tasks::reviews::FileDiff> next();

private:
    struct Field {
        std::string_view bytes;
        bool terminated = false;
    };
    // The next zero-ended field; the last one may lack its zero byte.
    Field field();

    std::string_view output_;
    std::size_t position_ = 0;
};

}  // namespace torvi_repositories::checkpoints
