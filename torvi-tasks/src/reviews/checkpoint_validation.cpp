/*
 * Decides whether a review checkpoint's diffs are well formed. A snapshot validates its task
 * comparison and the optional previous one, then limits lines and text over both together. A
 * comparison walks its files, checking each side, the paths, the status and then the hunks.
 * check_hunk takes the hunks of a file in order and carries the ends of the last one forward in
 * HunkEnds, so overlap and gaps are judged against the hunk before. The first broken rule gives
 * the code.
 */
#include "torvi_tasks/reviews/checkpoint_validation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "torvi/json/record.h"
#include "torvi/unicode/utf8.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"
#include "torvi_tasks/reviews/diff_comparison.h"

namespace torvi_tasks::reviews {

using Check = std::expected<void, std::string_view>;

// Takes 40 or 64 hex digits, lower case only, so one object has one spelling.
bool valid_oid(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both 100644 and 100755 give "100", so a change of the executable bit is no change of type. Other
// modes stand for themselves.
std::optional<std::string_view> mode_type(std::optional<std::string_view> mode) {
    if (!mode) return std::nullopt;
    if (mode->starts_with("100")) return std::string_view("100");
    return mode;
}

namespace {

bool has_control_character(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size()) {
        // A successful decode moves position past the character; on failure the loop steps one
        // byte itself.
        const auto c = torvi::unicode::decode_next(text, position);
        if (!c) {
            // A byte that does not decode is no character, so no control one
            // either; a lone C1 byte is not U+0080 to U+009F.
            if (static_cast<unsigned char>(text[position]) < 0x20) return true;
            ++position;
            continue;
        }
        if (torvi::unicode::is_control(*c)) return true;
    }
    return false;
}

bool is_dot_git(std::string_view segment) {
    if (segment.size() != 4 || segment[0] != '.') return false;
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(segment[1]) == 'g' && lower(segment[2]) == 'i' && lower(segment[3]) == 't';
}

}  // namespace

bool valid_diff_path(std::string_view path) {
    if (path.empty() || path.size() > max_diff_path_bytes) return false;
    if (path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos) return false;
    if (has_control_character(path)) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Splitting at each slash makes "a//b" and "a/" yield an empty segment, so both are
        // refused, as are "a/../b" and ".GIT/config".
        if (segment.empty() || segment == "." || segment == ".." || is_dot_git(segment))
            return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

namespace {

bool known_mode(std::string_view mode) {
    return mode == "100644" || mode == "100755" || mode == "120000" || mode == "160000";
}

Check check_side(const std::optional<std::string>& path, const std::optional<std::string>& oid,
                 const std::optional<std::string>& mode) {
    // A side is whole or absent. After this test the object id and mode may be dereferenced
    // whenever the path is held.
    if (path.has_value() != oid.has_value() || path.has_value() != mode.has_value()) {
        return std::unexpected(checkpoint_codes::incomplete_file_side);
    }
    if (!path) return {};
    if (!valid_diff_path(*path)) return std::unexpected(checkpoint_codes::invalid_diff_path);
    if (!valid_oid(*oid)) return std::unexpected(checkpoint_codes::invalid_git_oid);
    if (!known_mode(*mode)) return std::unexpected(checkpoint_codes::invalid_git_mode);
    return {};
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Added has only a new side and deleted only an old one; the rest need both. A change from 100644
// to 100755 on one path is modified, one from 100644 to 120000 is type_changed, and a rename may
// change the type as well. An unknown status fits nothing.
bool status_fits(const FileDiff& file) {
    const bool old_side = file.old_path.has_value();
    const bool new_side = file.new_path.has_value();
    if (file.status == "added") return !old_side && new_side;
    if (file.status == "deleted") return old_side && !new_side;
    if (!old_side || !new_side) return false;
    const bool same_path = *file.old_path == *file.new_path;
    if (file.status == "renamed") return !same_path;
    const bool same_type = mode_type(view(file.old_mode)) == mode_type(view(file.new_mode));
    if (file.status == "modified") return same_path && same_type;
    if (file.status == "type_changed") return same_path && !same_type;
    return false;
}

// Every number below is held in 64 bits, so no sum or difference of the
// hunk's 32-bit fields can wrap.
struct HunkEnds {
    std::uint64_t old_end = 0;
    std::uint64_t new_end = 0;
};

Check check_hunk(const DiffHunk& hunk, const FileDiff& file, HunkEnds& ends) {
    std::uint64_t old_lines = 0;
    std::uint64_t new_lines = 0;
    // Context counts on both sides: one context line, two deletions and one addition make 3 old
    // lines and 2 new.
    for (const auto& line : hunk.lines) {
        if (line.kind != DiffLineKind::addition) ++old_lines;
        if (line.kind != DiffLineKind::deletion) ++new_lines;
    }
    if (old_lines != hunk.old_count || new_lines != hunk.new_count || hunk.lines.empty() ||
        (hunk.old_count > 0 && hunk.old_start < 1) || (hunk.new_count > 0 && hunk.new_start < 1)) {
        return std::unexpected(checkpoint_codes::invalid_hunk_counts);
    }

    // Turns 1-based starts into 0-based ones, with the end exclusive: start 5 with count 3 covers
    // 4 to 7. With count 0 the start names the line before the position, so it is used as it
    // stands: start 5 stays 5.
    const std::uint64_t old_first =
        hunk.old_count > 0 ? std::uint64_t{hunk.old_start} - 1 : std::uint64_t{hunk.old_start};
    const std::uint64_t new_first =
        hunk.new_count > 0 ? std::uint64_t{hunk.new_start} - 1 : std::uint64_t{hunk.new_start};
    if (old_first < ends.old_end || new_first < ends.new_end) {
        return std::unexpected(checkpoint_codes::overlapping_hunks);
    }
    // Lines between two hunks are unchanged, so both sides must skip the same number. After ends 5
    // and 7, starts 10 and 12 leave 4 on each side. The overlap test above keeps these differences
    // from going below zero.
    if (old_first - ends.old_end != new_first - ends.new_end) {
        return std::unexpected(checkpoint_codes::inconsistent_hunk_gaps);
    }
    const std::uint64_t old_end = old_first + hunk.old_count;
    const std::uint64_t new_end = new_first + hunk.new_count;
    if (old_end > max_hunk_end || new_end > max_hunk_end) {
        return std::unexpected(checkpoint_codes::invalid_hunk_range);
    }
    ends = {old_end, new_end};

    // An absent side has to be written as start 0 and count 0.
    if ((!file.old_path && (hunk.old_start != 0 || hunk.old_count != 0)) ||
        (!file.new_path && (hunk.new_start != 0 || hunk.new_count != 0))) {
        return std::unexpected(checkpoint_codes::absent_side_hunk);
    }

    const auto changed = [](const DiffLine& line) { return line.kind != DiffLineKind::context; };
    const auto first_change = std::find_if(hunk.lines.begin(), hunk.lines.end(), changed);
    if (first_change == hunk.lines.end()) return std::unexpected(checkpoint_codes::unchanged_hunk);
    // A change is known to exist here, so the search from the back finds one too.
    const auto last_change = std::find_if(hunk.lines.rbegin(), hunk.lines.rend(), changed);
    const auto leading = static_cast<std::size_t>(first_change - hunk.lines.begin());
    const auto trailing = static_cast<std::size_t>(last_change - hunk.lines.rbegin());
    std::size_t run = 0;
    std::size_t longest_run = 0;
    for (const auto& line : hunk.lines) {
        // Any change resets the run, so context, context, deletion, context give a longest run of
        // 2. Runs at the edges count here as well.
        run = changed(line) ? 0 : run + 1;
        longest_run = std::max(longest_run, run);
    }
    if (leading > max_hunk_edge_context || trailing > max_hunk_edge_context ||
        longest_run > max_hunk_context_run) {
        return std::unexpected(checkpoint_codes::excessive_hunk_context);
    }

    // Within a block of changes the deletions come first: addition then deletion is refused,
    // unless a context line between them starts a new block.
    bool after_addition = false;
    for (const auto& line : hunk.lines) {
        if (line.kind == DiffLineKind::deletion && after_addition) {
            return std::unexpected(checkpoint_codes::invalid_hunk_line_order);
        }
        if (line.kind == DiffLineKind::addition) after_addition = true;
        if (line.kind == DiffLineKind::context) after_addition = false;
    }

    for (const auto& line : hunk.lines) {
        // The length 2 is given because the literal holds a NUL, which would otherwise end the
        // view.
        if (line.text.size() > max_diff_line_bytes ||
            line.text.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
            return std::unexpected(checkpoint_codes::invalid_diff_line);
        }
    }
    return {};
}

std::uint64_t line_count(const DiffComparison& comparison) {
    std::uint64_t lines = 0;
    for (const auto& file : comparison.files) {
        for (const auto& hunk : file.hunks) lines += hunk.lines.size();
    }
    return lines;
}

std::uint64_t raw_text_bytes(const DiffComparison& comparison) {
    std::uint64_t bytes = 0;
    for (const auto& file : comparison.files) {
        for (const auto& hunk : file.hunks) {
            for (const auto& line : hunk.lines) bytes += line.text.size();
        }
    }
    return bytes;
}

}  // namespace

Check DiffComparison::validate() const {
    if (!valid_oid(base_revision) || !valid_oid(head_revision)) {
        return std::unexpected(checkpoint_codes::invalid_git_oid);
    }
    if (files.size() > max_comparison_files) {
        return std::unexpected(checkpoint_codes::diff_file_capacity_exceeded);
    }
    // The views point into files, which outlive both sets. Sides are kept apart, so a.txt may be
    // renamed to b.txt while another file is added as a.txt, but two files cannot share an old
    // path or a new one.
    std::unordered_set<std::string_view> old_paths;
    std::unordered_set<std::string_view> new_paths;
    for (const auto& file : files) {
        if (auto side = check_side(file.old_path, file.old_oid, file.old_mode); !side) return side;
        if (auto side = check_side(file.new_path, file.new_oid, file.new_mode); !side) return side;
        if (file.old_path && !old_paths.insert(*file.old_path).second) {
            return std::unexpected(checkpoint_codes::duplicate_diff_path);
        }
        if (file.new_path && !new_paths.insert(*file.new_path).second) {
            return std::unexpected(checkpoint_codes::duplicate_diff_path);
        }
        if (!status_fits(file)) return std::unexpected(checkpoint_codes::invalid_file_status);
        // An absent mode compares unequal to the text, so one side with this mode is enough.
        const bool submodule = file.old_mode == "160000" || file.new_mode == "160000";
        if ((file.binary || submodule) && !file.hunks.empty()) {
            return std::unexpected(checkpoint_codes::uncommentable_file_hunks);
        }
        // Starts at zero for each file and runs through its hunks, which must therefore be in line
        // order.
        HunkEnds ends;
        for (const auto& hunk : file.hunks) {
            if (auto checked = check_hunk(hunk, file, ends); !checked) return checked;
        }
    }
    return {};
}

Check CheckpointSnapshot::validate() const {
    if (auto checked = task.validate(); !checked) return checked;
    if (previous) {
        if (auto checked = previous->validate(); !checked) return checked;
        // Both comparisons must end at the same revision; their bases may differ.
        if (previous->head_revision != task.head_revision) {
            return std::unexpected(checkpoint_codes::comparison_head_mismatch);
        }
    }
    const std::uint64_t lines = line_count(task) + (previous ? line_count(*previous) : 0);
    if (lines > max_snapshot_lines) {
        return std::unexpected(checkpoint_codes::diff_line_capacity_exceeded);
    }
    // Every byte of a line text is at least one byte of the text form, so a
    // snapshot whose raw texts already pass the limit is refused without
    // escaping them; otherwise the text form is counted, never built.
    const std::uint64_t raw = raw_text_bytes(task) + (previous ? raw_text_bytes(*previous) : 0);
    if (raw > max_snapshot_text_bytes || torvi::json::text_size(*this) > max_snapshot_text_bytes) {
        return std::unexpected(checkpoint_codes::snapshot_capacity_exceeded);
    }
    return {};
}

}  // namespace torvi_tasks::reviews
