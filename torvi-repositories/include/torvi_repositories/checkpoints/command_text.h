// The text answers of checkpoint commands, judged by the one rule of the
// module: a runner failure or a status other than 0 becomes its sentence.
// Stateless: any thread, blocking (never on an asynchronous task).
#pragma once

#include <string>
#include <vector>

#include "torvi_repositories/checkpoints/checkpoint_error.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

// Standard output of the command, without an index file, as UTF-8 text
// without one trailing line feed.
CheckpointResult<std::string> command_text(const Git& git,
                                           const std::vector<std::string>& arguments);

// The folder the command printed, in its canonical absolute form; one that
// cannot be resolved reads as objects that could not be read.
CheckpointResult<std::string> command_folder(const Git& git,
                                             const std::vector<std::string>& arguments);

// The same judgements of output already read, as one command's own.
CheckpointResult<std::string> answer_text(std::string output);
CheckpointResult<std::string> answer_folder(std::string output);

}  // namespace torvi_repositories::checkpoints
