/*
 * Parses unified diff text into DiffHunk values in one forward pass over the view. A header line
 * opens a new hunk through hunk_header, and a prefixed line joins the hunk opened last. The
 * caller's line_count carries over from call to call, so one limit can span several files; a
 * failed call leaves in it what was counted up to then.
 */
#include "checkpoints/unified_hunks.h"

#include "checkpoints/invalid_content.h"
#include "torvi_repositories/checkpoints/hunk_range.h"

namespace torvi_repositories::checkpoints {
namespace {

using torvi_tasks::reviews::DiffHunk;
using torvi_tasks::reviews::DiffLine;
using torvi_tasks::reviews::DiffLineKind;

constexpr std::string_view hunk_marker = "@@ -";
constexpr std::string_view no_newline_marker = "\\ No newline at end of file";

// "@@ -OLD +NEW @@ section" with the marker already removed.
CheckpointResult<DiffHunk> hunk_header(std::string_view rest) {
    // For "1,3 +1,4 @@ main" the old range is "1,3" and the new one "1,4". The section text after
    // " @@" is dropped.
    const std::size_t plus = rest.find(" +");
    if (plus == std::string_view::npos) return std::unexpected(invalid());
    const std::string_view remainder = rest.substr(plus + 2);
    const std::size_t close = remainder.find(" @@");
    if (close == std::string_view::npos) return std::unexpected(invalid());
    const auto old_range = range(rest.substr(0, plus));
    if (!old_range) return std::unexpected(old_range.error());
    const auto new_range = range(remainder.substr(0, close));
    if (!new_range) return std::unexpected(new_range.error());
    return DiffHunk{.old_start = old_range->start,
                    .old_count = old_range->count,
                    .new_start = new_range->start,
                    .new_count = new_range->count,
                    .lines = {}};
}

}  // namespace

CheckpointResult<std::vector<DiffHunk>> unified_hunks(std::string_view output,
                                                      std::size_t& line_count) {
    std::vector<DiffHunk> hunks;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        // The last line may lack a line feed; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);

        // Content carries a prefix, so a deleted line reading "@@ -" arrives as "-@@ -" and is not
        // taken for a header.
        if (line.starts_with(hunk_marker)) {
            auto hunk = hunk_header(line.substr(hunk_marker.size()));
            if (!hunk) return std::unexpected(hunk.error());
            hunks.push_back(std::move(*hunk));
            continue;
        }
        // The file header before the first hunk is not content.
        if (hunks.empty() || line == no_newline_marker) continue;
        if (line.empty()) return std::unexpected(invalid());

        DiffLineKind kind;
        switch (line.front()) {
            case '-':
                kind = DiffLineKind::deletion;
                break;
            case '+':
                kind = DiffLineKind::addition;
                break;
            case ' ':
                kind = DiffLineKind::context;
                break;
            default:
                return std::unexpected(invalid());
        }
        const std::string_view text = line.substr(1);
        if (++line_count > max_comparison_lines || text.size() > max_line_text_bytes)
            return std::unexpected(CheckpointError(messages::line_limit));
        hunks.back().lines.push_back(DiffLine{.kind = kind, .text = std::string(text)});
    }
    return hunks;
}

}  // namespace torvi_repositories::checkpoints
