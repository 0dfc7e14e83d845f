/*
 * Turns failed git runs into checkpoint errors, whether the run itself failed or the command ended
 * with a nonzero status.
 */
#include "torvi_repositories/checkpoints/checkpoint_error.h"

namespace torvi_repositories::checkpoints {

CheckpointError from_git_error(GitError error) {
    switch (error) {
    case GitError::timed_out: return CheckpointError(messages::time_limit);
    case GitError::output_limit: return CheckpointError(messages::output_limit);
    case GitError::invalid_utf8: return CheckpointError(messages::not_utf8);
    // These share the general sentence after the switch.
    case GitError::start:
    case GitError::failed:
    case GitError::redirected:
    case GitError::read: break;
    }
    return CheckpointError(messages::objects_unreadable);
}

CheckpointResult<GitOutput> succeeded(std::expected<GitOutput, GitError> outcome) {
    if (!outcome) return std::unexpected(from_git_error(outcome.error()));
    // A command that ran but reported failure still arrives as a value, so its status is tested
    // apart from the error above.
    if (outcome->status != 0) return std::unexpected(CheckpointError(messages::objects_unreadable));
    return std::move(*outcome);
}

}  // namespace torvi_repositories::checkpoints
