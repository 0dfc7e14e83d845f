#pragma once
// What a connection may read of one delivery's code context or images: the
// result of `Engine::feedback_grant`, the connection and the offer it was
// checked against. Plain value: any thread.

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

}  // namespace torvi_connectors
