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

}  // namespace torvi::shell::sentences
