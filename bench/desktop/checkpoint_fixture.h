#pragma once
// A published checkpoint of one task for the window benchmarks: its summary, and a snapshot
// whose one file is a single hunk of the given lines, mostly context, with a deletion and an
// addition in every ten.

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace torvi::bench {

inline nlohmann::json checkpoint_summary(const std::string& checkpoint, const std::string& task, int changed_lines) {
    return {{"id", checkpoint}, {"task_id", task}, {"repository_id", "a0000000-0000-4000-8000-000000000001"},
            {"repository_key", "api"}, {"repository_name", "api"}, {"base_revision", std::string(40, 'b')},
            {"head_revision", std::string(40, 'd')}, {"file_count", 1}, {"additions", changed_lines},
            {"deletions", changed_lines}, {"created_at", "2026-01-05T10:01:00Z"}, {"publisher_user_id", nullptr}};
}

inline nlohmann::json checkpoint_snapshot(int line_count, const std::function<std::string(int)>& line_text) {
    nlohmann::json lines = nlohmann::json::array();
    int old_count = 0, new_count = 0;
    for (int i = 0; i < line_count; ++i) {
        const char* kind = i % 10 == 3 ? "deletion" : i % 10 == 7 ? "addition" : "context";
        old_count += i % 10 != 7;
        new_count += i % 10 != 3;
        lines.push_back({{"kind", kind}, {"text", line_text(i)}});
    }
    const nlohmann::json file = {{"old_path", "src/parser.ts"}, {"new_path", "src/parser.ts"}, {"old_mode", "100644"},
                                 {"new_mode", "100644"}, {"status", "modified"}, {"binary", false},
                                 {"hunks", {{{"old_start", 1}, {"old_count", old_count}, {"new_start", 1},
                                             {"new_count", new_count}, {"lines", std::move(lines)}}}},
                                 {"old_no_newline", false}, {"new_no_newline", false}};
    return {{"task", {{"base_revision", std::string(40, 'b')}, {"head_revision", std::string(40, 'd')},
                      {"files", {file}}}},
            {"previous", nullptr}};
}

}  // namespace torvi::bench
