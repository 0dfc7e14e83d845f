// The reviewable content of one published checkpoint: the diff from the
// task's base revision to the checkpoint's head and, when an earlier
// checkpoint was published, the diff from it to the same head. The compact
// text of its value form is the input of the content hash that the
// workspace service recomputes, so both forms' bytes are exact.
// Plain value; validate is pure: any thread.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/diff_comparison.h"

namespace torvi_tasks::reviews {

struct CheckpointSnapshot {
    DiffComparison task;
    std::optional<DiffComparison> previous;

    bool operator==(const CheckpointSnapshot&) const = default;

    // The first broken rule: task's code, previous's code,
    // "comparison_head_mismatch", "diff_line_capacity_exceeded",
    // "snapshot_capacity_exceeded". The size is measured without building
    // the text.
    std::expected<void, std::string_view> validate() const;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("task", &CheckpointSnapshot::task),
                            json::field("previous", &CheckpointSnapshot::previous))
            .named("CheckpointSnapshot");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::CheckpointSnapshot);
