// The diff between two committed revisions of one repository: one file diff
// per changed file, in the producer's order (code comments point into it by
// position). Plain value; validate is pure: any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/file_diff.h"

namespace torvi_tasks::reviews {

struct DiffComparison {
    std::string base_revision;
    std::string head_revision;
    std::vector<FileDiff> files;

    bool operator==(const DiffComparison&) const = default;

    // The first broken rule, in order: "invalid_git_oid" (revisions),
    // "diff_file_capacity_exceeded", then per file "incomplete_file_side",
    // "invalid_diff_path", "invalid_git_oid", "invalid_git_mode",
    // "duplicate_diff_path", "invalid_file_status", "uncommentable_file_hunks",
    // and per hunk "invalid_hunk_counts", "overlapping_hunks",
    // "inconsistent_hunk_gaps", "invalid_hunk_range", "absent_side_hunk",
    // "unchanged_hunk", "excessive_hunk_context", "invalid_hunk_line_order",
    // "invalid_diff_line".
    std::expected<void, std::string_view> validate() const;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("base_revision", &DiffComparison::base_revision),
                            json::field("head_revision", &DiffComparison::head_revision),
                            json::field("files", &DiffComparison::files))
            .named("DiffComparison");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::DiffComparison);
