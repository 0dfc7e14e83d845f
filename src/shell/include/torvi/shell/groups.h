#pragma once
// The group message and group context commands on both routes, in the frame of the release
// commands (operation lock held to the answer, `groups::checked`, one coordinator operation).
// A coordinator refusal answers its sentence alone; a send that failed is an answer, the saved
// message with its state and error. Tasks of the asynchronous runtime.

#include <cstdint>
#include <expected>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/shell/desktop_state.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_tasks/groups/group_feedback.h"

namespace torvi::shell::groups {

using GroupAnswer = std::expected<std::string, std::string>;
using torvi_bridge::agent::ProfileIdentity;

// The saved message after its first send.
platform::Task<GroupAnswer> publish_group_feedback(DesktopState& state, ProfileIdentity profile,
                                                   std::string operation_id,
                                                   torvi_tasks::groups::GroupFeedback request);
// The service's context page of the group binding, from its start.
platform::Task<GroupAnswer> group_context(DesktopState& state, ProfileIdentity profile,
                                          std::string group_id, std::string binding_id,
                                          std::int64_t generation);
// The saved message after the attempt; the identity is passed on unchanged.
platform::Task<GroupAnswer> retry_group_feedback(DesktopState& state, ProfileIdentity profile,
                                                 std::string operation_id);
// Every saved message, oldest first.
platform::Task<GroupAnswer> group_feedback_operations(DesktopState& state,
                                                      ProfileIdentity profile);

}  // namespace torvi::shell::groups
