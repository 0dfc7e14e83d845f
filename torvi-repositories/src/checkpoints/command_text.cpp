/*
 * Runs a git command and turns its standard output into checked text or a folder path. Both
 * runners pass through succeeded() first, so the output of a failed command is never taken for an
 * answer, then hand it to the matching answer function, which also serves output obtained
 * elsewhere.
 */
#include "torvi_repositories/checkpoints/command_text.h"

#include <optional>
#include <utility>

namespace torvi_repositories::checkpoints {

CheckpointResult<std::string> command_text(const Git& git,
                                           const std::vector<std::string>& arguments) {
    auto output = succeeded(git.run_with_index(arguments, std::nullopt));
    if (!output) return std::unexpected(output.error());
    return answer_text(std::move(output->standard_output));
}

CheckpointResult<std::string> command_folder(const Git& git,
                                             const std::vector<std::string>& arguments) {
    auto output = succeeded(git.run_with_index(arguments, std::nullopt));
    if (!output) return std::unexpected(output.error());
    return answer_folder(std::move(output->standard_output));
}

CheckpointResult<std::string> answer_text(std::string output) {
    auto text = text_output(std::move(output));
    if (!text) return std::unexpected(from_git_error(text.error()));
    return std::move(*text);
}

CheckpointResult<std::string> answer_folder(std::string output) {
    auto printed = answer_text(std::move(output));
    if (!printed) return std::unexpected(printed.error());
    // The folder is worked out from text that has already passed answer_text, and a failure of
    // either step is reported through from_git_error.
    auto folder = canonical_output(*printed);
    if (!folder) return std::unexpected(from_git_error(folder.error()));
    return std::move(*folder);
}

}  // namespace torvi_repositories::checkpoints
