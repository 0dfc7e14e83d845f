#include "checkpoints/patch_listing.h"

namespace torvi_repositories::checkpoints {
namespace {

// The listing alone's bound.
constexpr std::size_t records_output_bytes = 1024 * 1024;

// What a file's own line diff prints besides its hunks: its four header
// lines over "old" and "new" (73 bytes), and a heading after each hunk
// header of at most 80 bytes and a space. Its patch's headings may differ
// (a diff driver of the repository picks them), so its bound is judged
// from the most those could be.
constexpr std::size_t own_header_bytes = 200;
constexpr std::size_t own_heading_bytes = 81;

constexpr std::string_view patch_start = "diff --git ";
constexpr std::string_view hunk_start = "@@ -";

// Where the records end: at the zero byte that separates them from the
// patches, or at the end of an output without patches. Nothing when the
// records do not read as records.
std::optional<std::size_t> records_end(std::string_view output) {
    std::size_t at = 0;
    while (at < output.size()) {
        if (output[at] == '\0') return at;
        const std::size_t metadata_end = output.find('\0', at);
        if (metadata_end == std::string_view::npos) return std::nullopt;
        const std::string_view metadata = output.substr(at, metadata_end - at);
        const std::size_t space = metadata.rfind(' ');
        if (space == std::string_view::npos || space + 1 == metadata.size()) return std::nullopt;
        const char status = metadata[space + 1];
        at = metadata_end + 1;
        // A rename or a copy names both paths.
        for (int paths = status == 'R' || status == 'C' ? 2 : 1; paths > 0; --paths) {
            const std::size_t path_end = output.find('\0', at);
            if (path_end == std::string_view::npos) return std::nullopt;
            at = path_end + 1;
        }
    }
    return at;
}

// Each patch from its "diff --git" line to the next; nothing before the
// first. A content line always starts with its marker, never with "d", and
// a path holding a line feed is quoted.
std::vector<std::pair<std::size_t, std::size_t>> split_patches(std::string_view output,
                                                               std::size_t start) {
    std::vector<std::pair<std::size_t, std::size_t>> patches;
    if (!output.substr(start).starts_with(patch_start)) return patches;
    std::size_t begin = start;
    std::size_t line = start;
    while (true) {
        const std::size_t feed = output.find('\n', line);
        const std::size_t next = feed == std::string_view::npos ? output.size() : feed + 1;
        if (next == output.size() || output.substr(next).starts_with(patch_start)) {
            patches.emplace_back(begin, next - begin);
            if (next == output.size()) return patches;
            begin = next;
        }
        line = next;
    }
}

// Whether the patch goes from object `from` to object `to`: its
// "index FROM..TO" line (followed by the mode when both sides share it).
// Only header lines can start with "index".
bool goes_between(std::string_view patch, std::string_view from, std::string_view to) {
    const std::string expected = "index " + std::string(from) + ".." + std::string(to);
    std::size_t line = 0;
    while (line < patch.size()) {
        const std::size_t feed = patch.find('\n', line);
        const std::string_view text =
            patch.substr(line, feed == std::string_view::npos ? std::string_view::npos
                                                              : feed - line);
        if (text.starts_with("index "))
            return text == expected || text.starts_with(expected + " ");
        if (text.starts_with(hunk_start) || feed == std::string_view::npos) return false;
        line = feed + 1;
    }
    return false;
}

// The hunks of one patch, from its first hunk header on, as the file's own
// line diff reads them.
std::optional<PatchHunks> hunks_of(std::string_view patch) {
    std::size_t first = patch.find(std::string("\n") + std::string(hunk_start));
    // No hunk: git judged a side binary (an attribute, a size setting).
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view hunks = patch.substr(first + 1);
    std::size_t headers = 0;
    for (std::size_t at = 0; at != std::string_view::npos;
         at = hunks.find(std::string("\n") + std::string(hunk_start), at + 1))
        ++headers;
    if (own_header_bytes + hunks.size() + headers * own_heading_bytes > line_diff_output_bytes)
        return std::nullopt;
    PatchHunks result;
    auto read = file_hunks(hunks, result.lines);
    if (!read) return std::nullopt;
    result.hunks = std::move(*read);
    return result;
}

}  // namespace

std::vector<std::string> listing_arguments(std::string_view base_id, std::string_view head_id) {
    return {"-c",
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
            "--"};
}

PatchListing::PatchListing(std::string output, std::size_t records_end)
    : output_(std::move(output)), records_end_(records_end) {
    if (records_end_ < output_.size()) patches_ = split_patches(output_, records_end_ + 1);
}

std::vector<std::string> patch_listing_arguments(
    std::optional<std::pair<std::string_view, std::string_view>> ids) {
    // The listing's words with the line diff's: the same algorithm, context
    // and prefixes, full object ids on the index lines, a submodule as its
    // commit line. The settings a repository could change the hunks with
    // are fixed here; the others are read by porcelain commands only.
    std::vector<std::string> arguments = {"-c", "core.attributesFile=/dev/null", "-c",
                                          "diff.suppressBlankEmpty=false"};
    auto listing = ids ? listing_arguments(ids->first, ids->second) : listing_arguments("", "");
    arguments.insert(arguments.end(), listing.begin(), listing.end() - 3);
    for (const char* word : {"-p", "--full-index", "--submodule=short", "--diff-algorithm=myers",
                             "--no-indent-heuristic", "--unified=3", "--inter-hunk-context=0",
                             "--src-prefix=a/", "--dst-prefix=b/", "--line-prefix="})
        arguments.emplace_back(word);
    if (ids)
        arguments.insert(arguments.end(), listing.end() - 3, listing.end());
    else
        arguments.insert(arguments.end(), {"--stdin", "--"});
    return arguments;
}

std::optional<PatchListing> PatchListing::run(const Git& git, const TemporaryDirectory& scratch,
                                              std::string_view base_id,
                                              std::string_view head_id) {
    auto output = git.run_with_limit(patch_listing_arguments(std::pair(base_id, head_id)),
                                     patch_listing_bytes, scratch.file("index"));
    if (!output) return std::nullopt;
    return read(std::move(output->standard_output), output->status);
}

std::optional<PatchListing> PatchListing::read(std::string output, int status) {
    if (status != 0) return std::nullopt;
    const auto end = records_end(output);
    if (!end || *end > records_output_bytes) return std::nullopt;
    return PatchListing(std::move(output), *end);
}

std::optional<PatchHunks> PatchListing::take_hunks(const torvi_tasks::reviews::FileDiff& file) {
    // An absent side is the zero id of the other's length.
    const std::string& some_id = file.old_oid ? *file.old_oid : *file.new_oid;
    const std::string none(some_id.size(), '0');
    const std::string_view from = file.old_oid ? *file.old_oid : none;
    const std::string_view to = file.new_oid ? *file.new_oid : none;
    for (std::size_t i = next_patch_; i < patches_.size(); ++i) {
        const std::string_view patch =
            std::string_view(output_).substr(patches_[i].first, patches_[i].second);
        if (!goes_between(patch, from, to)) continue;
        next_patch_ = i + 1;
        return hunks_of(patch);
    }
    return std::nullopt;
}

}  // namespace torvi_repositories::checkpoints
