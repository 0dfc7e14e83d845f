/*
 * Fills plain records with fixed typical values, so that a test states only the ids, time and path
 * it cares about.
 */
#include "torvi/testing/connector_records.h"

#include <string_view>

namespace torvi::testing {

torvi_connectors::Record task_record(const std::string& id, const std::string& task_id,
                                     std::uint64_t created, const std::string& worktree_path) {
    torvi_connectors::Record record;
    record.view.id = id;
    record.view.task_id = task_id;
    record.view.provider = "claude_code";
    record.view.worktree_ids = {kWorktreeId};
    record.view.state = std::string(torvi_connectors::states::awaiting_session);
    record.view.session_cwd = worktree_path;
    record.capability = std::string(64, 'a');
    // The same worktree id stands in view.worktree_ids, and the path is also session_cwd; a test
    // that changes one should change its partner.
    record.worktrees = {{kWorktreeId, worktree_path}};
    record.created = created;
    // A record created at 1000 expires at 1600.
    record.expires = created + 600;
    return record;
}

torvi_connectors::Record group_record(const std::string& id, const std::string& group_id,
                                      std::uint64_t created, const std::string& worktree_path) {
    // Built on the task record with an empty task id, so a later change to the shared fields
    // reaches both kinds.
    auto record = task_record(id, "", created, worktree_path);
    record.view.group_id = group_id;
    return record;
}

torvi_connectors::Attempt provided_attempt(const std::string& id, const std::string& delivery_id) {
    torvi_connectors::Attempt attempt;
    attempt.id = id;
    attempt.delivery = {{"id", delivery_id}, {"state", "queued"}};
    attempt.feedback = {{"id", "feedback"}};
    attempt.leased_until = 15;
    attempt.provided = true;
    return attempt;
}

}  // namespace torvi::testing
