// The failure of a checkpoint inspection or capture: one fixed sentence (or a
// record validation code passed through from the snapshot checks), shown to
// the user unchanged. Plain value: any thread.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {

namespace messages {
inline constexpr std::string_view invalid_content =
    "Git returned unsupported or invalid checkpoint content.";
inline constexpr std::string_view time_limit = "Checkpoint inspection exceeded its time limit.";
inline constexpr std::string_view output_limit =
    "Checkpoint content exceeded the bounded Git output limit.";
inline constexpr std::string_view not_utf8 = "Checkpoint metadata is not valid UTF-8.";
inline constexpr std::string_view objects_unreadable =
    "Committed Git objects could not be read. Check repository identity and object "
    "availability.";
inline constexpr std::string_view not_worktree_top =
    "Checkpoint capture requires the exact discovered working folder.";
inline constexpr std::string_view worktree_identity_changed =
    "The selected worktree identity has changed. Choose the worktree again.";
inline constexpr std::string_view invalid_revision = "Choose a valid committed base revision.";
inline constexpr std::string_view repository_changed =
    "The repository changed during inspection. Set up its publication source again.";
inline constexpr std::string_view object_unavailable =
    "A committed file object is unavailable locally.";
inline constexpr std::string_view too_many_files = "Checkpoint exceeds 64 changed files.";
inline constexpr std::string_view unsafe_path =
    "A committed path cannot be safely represented in review.";
inline constexpr std::string_view line_limit =
    "Checkpoint exceeds the diff line or line length limit.";
}  // namespace messages

class CheckpointError {
public:
    explicit CheckpointError(std::string_view message) : message_(message) {}

    const std::string& message() const { return message_; }

    bool operator==(const CheckpointError&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const CheckpointError& error) {
        return out << error.message_;
    }

private:
    std::string message_;
};

template <class T>
using CheckpointResult = std::expected<T, CheckpointError>;

// The one mapping of a runner failure onto the sentence the user sees.
CheckpointError from_git_error(GitError error);

// A command's outcome with its wait status judged: anything but 0 reads as
// objects that could not be read.
CheckpointResult<GitOutput> succeeded(std::expected<GitOutput, GitError> outcome);

}  // namespace torvi_repositories::checkpoints
