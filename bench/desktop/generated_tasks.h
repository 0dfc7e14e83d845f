#pragma once
// Tasks the window benchmarks fill a view with: titles of mixed length, labels, repository keys,
// owners and some pending feedback.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi_client/client_view.h"

namespace torvi::bench {

inline std::string generated_task_id(int index) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", 0x10000000 + index, index);
    return id;
}

// Adds `count` tasks to the view; those from `retitled_from` on, `retitled_count` of them, carry
// another title, as after a view that re-titled them.
inline void add_generated_tasks(torvi_client::ClientView& view, int count, int retitled_from = -1,
                                int retitled_count = 0) {
    static const std::vector<std::string> words = {"Fix", "the", "login", "flow", "for", "imported",
        "workspaces", "and", "tidy", "release", "notes", "before", "the", "next", "review"};
    static const std::vector<std::string> statuses = {"todo", "in_progress", "in_review", "blocked", "done"};
    for (int i = 0; i < count; ++i) {
        std::string title;
        for (int w = 0; w < 2 + (i * 7) % 12; ++w) title += (w ? " " : "") + words[(i + w * 3) % words.size()];
        if (i >= retitled_from && i < retitled_from + retitled_count) title = "Updated " + std::to_string(i);
        nlohmann::json task = {{"id", generated_task_id(i)}, {"workspace_id", *view.workspace_id}, {"title", title},
                               {"status", statuses[i % 5]}, {"version", 1},
                               {"labels", i % 4 == 0 ? nlohmann::json::array({"frontend", "p1"}) : nlohmann::json::array()},
                               {"repository_keys", i % 3 == 0 ? nlohmann::json::array({"web", "api", "infra"})
                                                              : nlohmann::json::array({"api"})}};
        if (i % 5 == 3) task["blocked_reason"] = "Waiting on review";
        if (i % 2 == 0) task["assignee_user_id"] = *view.user_id;
        view.tasks.push_back(std::move(task));
        if (i % 50 == 0) {
            view.pending.push_back({"op-" + std::to_string(i), generated_task_id(i), "A note",
                                    i % 100 ? "pending" : "failed", std::nullopt});
        }
    }
}

}  // namespace torvi::bench
