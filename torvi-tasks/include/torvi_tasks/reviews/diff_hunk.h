// Diff lines and hunks: one contiguous changed region of a file's unified
// diff, its old and new ranges and the lines leading from one to the other.
// Plain values (deep copies, exact equality); reading checks no relation
// between the numbers and the lines. Pure: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

enum class DiffLineKind { context, addition, deletion };

constexpr auto json_units(DiffLineKind) {
    using enum DiffLineKind;
    return torvi::json::units<DiffLineKind>(
               {{context, "context"}, {addition, "addition"}, {deletion, "deletion"}})
        .with_object_form();
}

struct DiffLine {
    DiffLineKind kind = DiffLineKind::context;
    std::string text;  // without its line feed and without a diff marker

    bool operator==(const DiffLine&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("kind", &DiffLine::kind),
                            json::field("text", &DiffLine::text))
            .named("DiffLine");
    }
};

// The numbers follow the unified-diff hunk header: a start is 1-based, or,
// with a count of 0, the line after which the empty range lies.
struct DiffHunk {
    std::uint32_t old_start = 0;
    std::uint32_t old_count = 0;
    std::uint32_t new_start = 0;
    std::uint32_t new_count = 0;
    std::vector<DiffLine> lines;

    bool operator==(const DiffHunk&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("old_start", &DiffHunk::old_start),
                            json::field("old_count", &DiffHunk::old_count),
                            json::field("new_start", &DiffHunk::new_start),
                            json::field("new_count", &DiffHunk::new_count),
                            json::field("lines", &DiffHunk::lines))
            .named("DiffHunk");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::DiffLine);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::DiffHunk);
