#pragma once
// What an image operation may act for: the snapshot of a linked task
// connection and its current binding that `Engine::image_binding` returns,
// and the agent origin that tags everything it stages or publishes. Two
// grants are equal when every member is, the worktrees element by element.
// Plain values: any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "torvi_connectors/records.h"
#include "torvi_tasks/attachments/image_records.h"

namespace torvi_connectors::attachments {

struct BindingGrant {
    std::string connection_id;
    std::string task_id;
    std::string binding_id;
    std::string session_id;
    std::string provider_session;
    std::vector<WorktreeContext> worktrees;
    std::int64_t task_version = 0;
    std::int64_t binding_generation = 0;

    bool operator==(const BindingGrant&) const = default;
};

inline torvi_tasks::attachments::ImageOrigin agent_origin(const BindingGrant& grant) {
    return torvi_tasks::attachments::ImageOrigin::agent(grant.binding_id, grant.binding_generation);
}

}  // namespace torvi_connectors::attachments
