#include "torvi_repositories/checkpoints/comparison.h"

#include <optional>
#include <string>

#include "checkpoints/change_listing.h"
#include "checkpoints/line_diff.h"
#include "checkpoints/temporary_directory.h"
#include "torvi/unicode/utf8.h"
#include "torvi_tasks/reviews/checkpoint_validation.h"

namespace torvi_repositories::checkpoints {
namespace {

using torvi_tasks::reviews::DiffComparison;
using torvi_tasks::reviews::FileDiff;
using torvi_tasks::reviews::valid_oid;

constexpr std::string_view submodule_mode = "160000";

CheckpointError invalid() {
    return CheckpointError(messages::invalid_content);
}

// The raw listing of changed files, with rename detection at 50 % similarity
// over at most 128 files. The private index keeps git from touching the
// repository's own.
CheckpointResult<std::string> changed_files(const Git& git, std::string_view base_id,
                                            std::string_view head_id) {
    auto scratch = TemporaryDirectory::create();
    if (!scratch) return std::unexpected(scratch.error());
    auto output = git.run_with_index({"-c",
                                      "diff.orderFile=/dev/null",
                                      "diff-tree",
                                      "-r",
                                      "--no-commit-id",
                                      "--no-ext-diff",
                                      "--no-textconv",
                                      "--no-color",
                                      "--no-relative",
                                      "--ignore-submodules=none",
                                      "--no-renames",
                                      "-M50%",
                                      "--no-rename-empty",
                                      "-l128",
                                      "--raw",
                                      "-z",
                                      "--abbrev=64",
                                      std::string(base_id),
                                      std::string(head_id),
                                      "--"},
                                     scratch->file("index"));
    if (!output) return std::unexpected(from_git_error(output.error()));
    if (output->status != 0) return std::unexpected(invalid());
    return std::move(output->standard_output);
}

// One side's committed content; a submodule's commit and an absent side read
// as empty.
CheckpointResult<std::string> content(const Git& git, const std::optional<std::string>& oid,
                                      const std::optional<std::string>& mode) {
    if (!oid || mode == submodule_mode) return std::string();
    if (!valid_oid(*oid)) return std::unexpected(invalid());
    auto output = git.run_with_index({"cat-file", "blob", *oid}, std::nullopt);
    if (!output) return std::unexpected(from_git_error(output.error()));
    if (output->status != 0) return std::unexpected(CheckpointError(messages::object_unavailable));
    return std::move(output->standard_output);
}

bool binary(std::string_view bytes) {
    return bytes.find('\0') != std::string_view::npos || !torvi::unicode::is_valid_utf8(bytes);
}

bool no_newline(std::string_view bytes) {
    return !bytes.empty() && !bytes.ends_with('\n');
}

CheckpointResult<void> fill_contents(const Git& git, FileDiff& file, std::size_t& line_count) {
    const auto old_content = content(git, file.old_oid, file.old_mode);
    if (!old_content) return std::unexpected(old_content.error());
    const auto new_content = content(git, file.new_oid, file.new_mode);
    if (!new_content) return std::unexpected(new_content.error());

    file.binary = binary(*old_content) || binary(*new_content);
    file.old_no_newline = no_newline(*old_content);
    file.new_no_newline = no_newline(*new_content);
    const bool submodule = file.old_mode == submodule_mode || file.new_mode == submodule_mode;
    if (file.binary || submodule || *old_content == *new_content) return {};

    auto hunks = line_diff(git.deadline, *old_content, *new_content, line_count);
    if (!hunks) return std::unexpected(hunks.error());
    file.hunks = std::move(*hunks);
    return {};
}

}  // namespace

CheckpointResult<DiffComparison> comparison(const Git& git, std::string_view base_id,
                                            std::string_view head_id) {
    // Only object ids reach git's revision arguments: any other text could
    // be read as an option.
    if (!valid_oid(base_id) || !valid_oid(head_id))
        return std::unexpected(
            CheckpointError(torvi_tasks::reviews::checkpoint_codes::invalid_git_oid));

    const auto listing = changed_files(git, base_id, head_id);
    if (!listing) return std::unexpected(listing.error());

    DiffComparison result{
        .base_revision = std::string(base_id), .head_revision = std::string(head_id), .files = {}};
    ChangeListing records(*listing);
    std::size_t line_count = 0;
    while (records.more()) {
        if (result.files.size() == torvi_tasks::reviews::max_comparison_files)
            return std::unexpected(CheckpointError(messages::too_many_files));
        auto file = records.next();
        if (!file) return std::unexpected(file.error());
        if (auto filled = fill_contents(git, *file, line_count); !filled)
            return std::unexpected(filled.error());
        result.files.push_back(std::move(*file));
    }

    if (auto valid = result.validate(); !valid)
        return std::unexpected(CheckpointError(valid.error()));
    return result;
}

}  // namespace torvi_repositories::checkpoints
