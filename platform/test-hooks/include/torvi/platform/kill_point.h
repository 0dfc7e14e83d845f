#pragma once
// Named kill points for proving journals: a step that must survive a crash
// calls `kill_point("journal.step")` where a crash would hurt most. In builds
// with TORVI_TEST_HOOKS the process is killed with SIGKILL (no handler, no
// flush, no destructor runs) when the environment variable TORVI_KILL_AT
// equals the name; in every other build the call compiles to nothing. A test
// runs the program as a child with TORVI_KILL_AT set, then reopens its files
// (see torvi/testing/kill_points.h). Any thread; reads the environment only.

#include <string_view>

#if defined(TORVI_TEST_HOOKS) && TORVI_TEST_HOOKS
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace torvi::platform {

// The environment variable that names the point to die at.
inline constexpr std::string_view kKillAtVariable = "TORVI_KILL_AT";

#if defined(TORVI_TEST_HOOKS) && TORVI_TEST_HOOKS
inline void kill_point(std::string_view name) {
    const char* at = ::getenv(kKillAtVariable.data());
    if (at == nullptr || name != at) return;
    // SIGKILL ends the whole process whichever thread sends it; it cannot be
    // caught, so nothing below runs.
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}
#else
inline void kill_point(std::string_view) {}
#endif

}  // namespace torvi::platform
