/*
 * Runs `git diff --no-index` over scratch contents and turns what it prints into hunks. line_diff
 * handles a single pair: line_diff_output runs git and file_hunks checks the bytes and parses
 * them. tree_diff covers many pairs in one run: it cuts the output at the part headers, files the
 * parts by index, then rewrites the numbered names so that each part reads like the output of a
 * single run. Both ways share line_diff_arguments, and the equality of their outputs rests on
 * that.
 */
#include "checkpoints/line_diff.h"

#include <sys/wait.h>

#include <charconv>

#include "checkpoints/unified_hunks.h"
#include "torvi/unicode/utf8.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::checkpoints {
namespace {

constexpr std::string_view part_header = "diff --git a/old/";

// Exit code 1 only says that the two differ.
bool diff_status(int status) {
    // A child ended by a signal has no exit code to read, so it is refused first.
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

// What the names "old/N" and "new/N" add to a part over "old" and "new":
// they appear twice each, in the "diff --git", "---" and "+++" lines.
std::size_t name_bytes(std::size_t index) {
    // For index 12, "a/old/12" is 3 bytes longer than "a/old", and four such names add 12 bytes.
    return 4 * (1 + std::to_string(index).size());
}

// The index of a part header "diff --git a/old/N b/new/N", or nothing.
std::optional<std::size_t> part_index(std::string_view line) {
    if (!line.starts_with(part_header)) return std::nullopt;
    const std::string_view rest = line.substr(part_header.size());
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    const std::string_view digits = rest.substr(0, static_cast<std::size_t>(end - rest.data()));
    // The rest of the line must repeat the same number and then end: "diff --git a/old/3 b/new/3"
    // gives 3, while "b/new/4" or trailing text gives nothing.
    if (rest.substr(digits.size()) != " b/new/" + std::string(digits)) return std::nullopt;
    return index;
}

}  // namespace

// Most of these words override settings that could otherwise change the output, such as an
// external diff, colour or other prefixes. The "a/" and "b/" prefixes must stay as they are,
// because tree_diff finds its part headers and names by them. "--text" makes git print lines even
// for content it would take as binary. "-c" and its value must come before "diff", as they are
// options of git itself.
std::vector<std::string> line_diff_arguments(std::string old_path, std::string new_path) {
    return {"-c",
            "core.attributesFile=/dev/null",
            "diff",
            "--no-index",
            "--no-ext-diff",
            "--no-textconv",
            "--no-color",
            "--text",
            "--diff-algorithm=myers",
            "--no-indent-heuristic",
            "--unified=3",
            "--src-prefix=a/",
            "--dst-prefix=b/",
            "--line-prefix=",
            "--",
            std::move(old_path),
            std::move(new_path)};
}

CheckpointResult<Hunks> file_hunks(std::string_view output, std::size_t& line_count) {
    // Checked over the whole output before parsing, so line_count is not touched when the encoding
    // is wrong.
    if (!torvi::unicode::is_valid_utf8(output))
        return std::unexpected(CheckpointError(messages::invalid_content));
    return unified_hunks(output, line_count);
}

CheckpointResult<std::string> line_diff_output(std::chrono::steady_clock::time_point deadline,
                                               const std::string& folder) {
    const Git git{.directory = folder, .deadline = deadline};
    auto output = git.run_with_index(line_diff_arguments("old", "new"), std::nullopt);
    if (!output) return std::unexpected(from_git_error(output.error()));
    if (!diff_status(output->status))
        return std::unexpected(CheckpointError(messages::invalid_content));
    return std::move(output->standard_output);
}

CheckpointResult<Hunks> line_diff(std::chrono::steady_clock::time_point deadline,
                                  const std::string& folder, std::size_t& line_count) {
    const auto output = line_diff_output(deadline, folder);
    if (!output) return std::unexpected(output.error());
    return file_hunks(*output, line_count);
}

std::string old_tree_name(std::size_t index) {
    return "old/" + std::to_string(index);
}

std::string new_tree_name(std::size_t index) {
    return "new/" + std::to_string(index);
}

std::optional<std::vector<std::expected<std::string, GitError>>> tree_diff(
    std::chrono::steady_clock::time_point deadline, const std::string& folder,
    const std::vector<std::size_t>& indices) {
    // Enough for every part at the per-file bound: a part past it is
    // reported as that file's output limit below.
    std::size_t bound = 0;
    // For the indices 3 and 12 this is twice the per-file bound plus 8 and 12 bytes for the longer
    // names.
    for (std::size_t index : indices) bound += line_diff_output_bytes + name_bytes(index);
    const Git git{.directory = folder, .deadline = deadline};
    auto output = git.run_with_limit(line_diff_arguments("old", "new"), bound);
    if (!output || !diff_status(output->status)) return std::nullopt;

    // Each part runs from its header at the start of a line to the next
    // one; a content line always starts with its prefix, never with "d".
    std::vector<std::optional<std::string_view>> parts_by_index;
    std::optional<std::size_t> current;
    std::size_t part_start = 0;
    std::size_t position = 0;
    const std::string_view all = output->standard_output;
    // Ends the open part just before `end` and files it under its index. The list grows as needed
    // because parts need not come in number order: sorted as text, "10" stands before "2".
    auto close_part = [&](std::size_t end) {
        if (!current) return;
        if (parts_by_index.size() <= *current) parts_by_index.resize(*current + 1);
        parts_by_index[*current] = all.substr(part_start, end - part_start);
    };
    while (position < all.size()) {
        const std::size_t line_end = all.find('\n', position);
        const std::string_view line =
            all.substr(position, line_end == std::string_view::npos ? std::string_view::npos
                                                                    : line_end - position);
        // A header line both closes the part before it and opens its own, so the header belongs to
        // the part it starts. Other lines need no action, as they fall inside the open part.
        if (const auto index = part_index(line)) {
            close_part(position);
            current = index;
            part_start = position;
        } else if (!current) {
            return std::nullopt;  // bytes before the first header
        }
        position = line_end == std::string_view::npos ? all.size() : line_end + 1;
    }
    // The last part has no header after it to close it.
    close_part(all.size());

    std::vector<std::expected<std::string, GitError>> parts;
    parts.reserve(indices.size());
    for (std::size_t index : indices) {
        // A pair with equal contents prints no part, so its index leads here too and the whole
        // result is nothing, not an empty output for that pair.
        if (index >= parts_by_index.size() || !parts_by_index[index]) return std::nullopt;
        const std::string_view part = *parts_by_index[index];
        // The per-file run's own bytes: the names in the four header lines
        // as "old" and "new".
        std::string own;
        own.reserve(part.size());
        const std::string number = std::to_string(index);
        std::size_t at = 0;
        // Only the first four lines are rewritten, so a content line that happens to hold
        // "a/old/7" stays as it is. In part 7 the line "--- a/old/7" becomes "--- a/old". A part
        // with fewer lines ends the loop early.
        for (int line = 0; line < 4 && at < part.size(); ++line) {
            const std::size_t end = part.find('\n', at);
            const std::size_t stop = end == std::string_view::npos ? part.size() : end + 1;
            std::string text(part.substr(at, stop - at));
            for (std::string_view name : {"a/old/", "b/new/"}) {
                const std::string with_number = std::string(name) + number;
                const std::size_t found = text.find(with_number);
                if (found != std::string::npos)
                    text.replace(found, with_number.size(), name.substr(0, name.size() - 1));
            }
            own += text;
            at = stop;
        }
        own.append(part.substr(at));
        // Measured after the names are shortened, so the limit applies to the bytes a single run
        // would print. A part of exactly the bound still passes, and one over it fails alone
        // without spoiling the others.
        if (own.size() > line_diff_output_bytes)
            parts.emplace_back(std::unexpected(GitError::output_limit));
        else
            parts.emplace_back(std::move(own));
    }
    return parts;
}

}  // namespace torvi_repositories::checkpoints
