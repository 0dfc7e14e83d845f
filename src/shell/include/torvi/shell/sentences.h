#pragma once
// Every sentence the shell itself answers, in one table so that tests compare each exactly.
// Constants; any thread.

#include <string_view>

namespace torvi::shell::sentences {

inline constexpr std::string_view connect_first = "Connect a workspace first.";

// The feature modules' refusals while the application shuts down.
inline constexpr std::string_view shutting_down = "Torvi is shutting down.";
inline constexpr std::string_view shutting_down_check_state =
    "Torvi is shutting down. Check its state before retrying.";
inline constexpr std::string_view shutting_down_reopen =
    "Torvi is shutting down. Reopen it before retrying.";
inline constexpr std::string_view shutting_down_operation =
    "Torvi is shutting down. Check its state before retrying an operation.";

// Commands.
inline constexpr std::string_view not_encoded = "Torvi could not encode its local state.";
inline constexpr std::string_view not_available =
    "This command is not available in this build of Torvi.";

// The invitation inbox.
inline constexpr std::string_view invitation_link_refused =
    "This invitation link is incomplete or unsupported. Ask the workspace owner for a new link.";
inline constexpr std::string_view invitation_queue_full =
    "Finish reviewing an invitation before opening another link.";
inline constexpr std::string_view invitation_not_open =
    "This invitation is no longer open. Open its link again.";
inline constexpr std::string_view invitation_joining =
    "Wait for this join to finish before closing the invitation.";

}  // namespace torvi::shell::sentences
