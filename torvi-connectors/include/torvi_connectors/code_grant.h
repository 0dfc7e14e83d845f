#pragma once
// What a connection may read of one delivery's code context or images (the
// result of `Engine::feedback_grant`, the connection and the offer it was
// checked against) and of its group's context. Plain values: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi_connectors {

struct CodeGrant {
    std::optional<std::int64_t> binding_generation;
    std::string connection_id;
    std::string capability;
    std::string task_id;
    std::optional<std::string> session_id;
    std::optional<std::string> binding_id;
    std::vector<std::string> worktree_ids;
    std::optional<std::string> provider_session;
    std::string attempt_id;
    nlohmann::json anchor;

    bool operator==(const CodeGrant&) const = default;
};

// What a group connection may read of its group's context: the result of
// `Engine::group_grant`.
struct GroupGrant {
    std::string group_id;
    std::string binding_id;
    std::int64_t binding_generation = 0;
    std::string connection_id;

    bool operator==(const GroupGrant&) const = default;
};

}  // namespace torvi_connectors
