// One changed file of a diff comparison: where it lies on each side, its
// object id and mode there, the kind of change, and its hunks. The old side
// is old_path, old_oid and old_mode; a side is present when its path is.
// Plain value; reading takes any texts (validation judges them). Pure: any
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/diff_hunk.h"

namespace torvi_tasks::reviews {

struct FileDiff {
    std::optional<std::string> old_path;
    std::optional<std::string> new_path;
    std::optional<std::string> old_oid;
    std::optional<std::string> new_oid;
    std::optional<std::string> old_mode;
    std::optional<std::string> new_mode;
    std::string status;  // "added", "deleted", "modified", "renamed", "type_changed"
    bool binary = false;
    std::vector<DiffHunk> hunks;
    bool old_no_newline = false;  // the old content is not empty and ends without a line feed
    bool new_no_newline = false;

    bool operator==(const FileDiff&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("old_path", &FileDiff::old_path),
                            json::field("new_path", &FileDiff::new_path),
                            json::field("old_oid", &FileDiff::old_oid),
                            json::field("new_oid", &FileDiff::new_oid),
                            json::field("old_mode", &FileDiff::old_mode),
                            json::field("new_mode", &FileDiff::new_mode),
                            json::field("status", &FileDiff::status),
                            json::field("binary", &FileDiff::binary),
                            json::field("hunks", &FileDiff::hunks),
                            json::defaulted_field("old_no_newline", &FileDiff::old_no_newline),
                            json::defaulted_field("new_no_newline", &FileDiff::new_no_newline))
            .named("FileDiff");
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::FileDiff);
