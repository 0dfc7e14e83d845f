// The rules every checkpoint snapshot must pass: object ids, modes, paths,
// and the codes and limits of DiffComparison::validate and
// CheckpointSnapshot::validate. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvi_tasks::reviews {

// Exactly 40 or 64 bytes, each 0-9 or a-f (upper case is refused).
bool valid_oid(std::string_view text);

// "100" for every mode starting with "100" (regular files, executable or
// not), the mode itself otherwise; absent for an absent mode.
std::optional<std::string_view> mode_type(std::optional<std::string_view> mode);

// 1 to 1024 bytes, relative, no backslash, no control character, and no
// empty, ".", ".." or ".git" (any letter case) segment.
bool valid_diff_path(std::string_view path);

inline constexpr std::size_t max_comparison_files = 64;
inline constexpr std::size_t max_diff_path_bytes = 1024;
inline constexpr std::size_t max_diff_line_bytes = 16384;
inline constexpr std::size_t max_hunk_edge_context = 3;
inline constexpr std::size_t max_hunk_context_run = 6;
inline constexpr std::uint64_t max_snapshot_lines = 10000;
inline constexpr std::uint64_t max_snapshot_text_bytes = 524288;
// A hunk must end below the largest unsigned 32-bit number.
inline constexpr std::uint64_t max_hunk_end = 4294967294;

// The validation codes, in the order the checks can raise them.
namespace checkpoint_codes {
inline constexpr std::string_view invalid_git_oid = "invalid_git_oid";
inline constexpr std::string_view diff_file_capacity_exceeded = "diff_file_capacity_exceeded";
inline constexpr std::string_view incomplete_file_side = "incomplete_file_side";
inline constexpr std::string_view invalid_diff_path = "invalid_diff_path";
inline constexpr std::string_view invalid_git_mode = "invalid_git_mode";
inline constexpr std::string_view duplicate_diff_path = "duplicate_diff_path";
inline constexpr std::string_view invalid_file_status = "invalid_file_status";
inline constexpr std::string_view uncommentable_file_hunks = "uncommentable_file_hunks";
inline constexpr std::string_view invalid_hunk_counts = "invalid_hunk_counts";
inline constexpr std::string_view overlapping_hunks = "overlapping_hunks";
inline constexpr std::string_view inconsistent_hunk_gaps = "inconsistent_hunk_gaps";
inline constexpr std::string_view invalid_hunk_range = "invalid_hunk_range";
inline constexpr std::string_view absent_side_hunk = "absent_side_hunk";
inline constexpr std::string_view unchanged_hunk = "unchanged_hunk";
inline constexpr std::string_view excessive_hunk_context = "excessive_hunk_context";
inline constexpr std::string_view invalid_hunk_line_order = "invalid_hunk_line_order";
inline constexpr std::string_view invalid_diff_line = "invalid_diff_line";
inline constexpr std::string_view comparison_head_mismatch = "comparison_head_mismatch";
inline constexpr std::string_view diff_line_capacity_exceeded = "diff_line_capacity_exceeded";
inline constexpr std::string_view snapshot_capacity_exceeded = "snapshot_capacity_exceeded";
}  // namespace checkpoint_codes

}  // namespace torvi_tasks::reviews
