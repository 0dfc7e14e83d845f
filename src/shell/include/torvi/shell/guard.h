#pragma once
// The one guard of every feature module: refuses while the application shuts down (with the
// module's own sentence), without an active connection, and when the caller's `profile` does
// not name the active connection byte for byte; else yields a copy of the coordinator.
// Tasks of the asynchronous runtime; they take only the short hold of `active_connection`.

#include <expected>
#include <string>
#include <string_view>

#include "torvi/platform/async.h"
#include "torvi/shell/desktop_state.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_client/coordinator.h"

namespace torvi::shell {

using Guarded = std::expected<torvi_client::Coordinator, std::string>;

// The modules whose work is refused while the application shuts down.
enum class Module { reviews, images, tasks, releases, groups, control };

// The module's refusal while the application shuts down.
std::string_view shutdown_sentence(Module module);

platform::Task<Guarded> checked(DesktopState& state,
                                const torvi_bridge::agent::ProfileIdentity& profile,
                                std::string_view shutdown_sentence);

inline platform::Task<Guarded> checked(DesktopState& state,
                                       const torvi_bridge::agent::ProfileIdentity& profile,
                                       Module module) {
    return checked(state, profile, shutdown_sentence(module));
}

namespace reviews {
inline platform::Task<Guarded> checked(DesktopState& state,
                                       const torvi_bridge::agent::ProfileIdentity& profile) {
    return shell::checked(state, profile, Module::reviews);
}
}  // namespace reviews

namespace attachments {
inline platform::Task<Guarded> checked(DesktopState& state,
                                       const torvi_bridge::agent::ProfileIdentity& profile) {
    return shell::checked(state, profile, Module::images);
}
}  // namespace attachments

namespace releases {
inline platform::Task<Guarded> checked_coordinator(
    DesktopState& state, const torvi_bridge::agent::ProfileIdentity& profile) {
    return shell::checked(state, profile, Module::releases);
}
}  // namespace releases

namespace tasks {
inline platform::Task<Guarded> checked_coordinator(
    DesktopState& state, const torvi_bridge::agent::ProfileIdentity& profile) {
    return shell::checked(state, profile, Module::tasks);
}
}  // namespace tasks

namespace groups {
inline platform::Task<Guarded> checked(DesktopState& state,
                                       const torvi_bridge::agent::ProfileIdentity& profile) {
    return shell::checked(state, profile, Module::groups);
}
}  // namespace groups

}  // namespace torvi::shell
