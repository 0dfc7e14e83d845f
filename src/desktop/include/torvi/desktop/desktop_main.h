#pragma once
// The desktop mode: the private data directory, the asynchronous runtime and the desktop
// window with the interface's page. Main thread.

namespace torvi::desktop {

// Runs the desktop application and returns the process's exit status (0, or 101 when it
// cannot start). `argv` is the process's own argument vector.
int run(int argc, char** argv);

}  // namespace torvi::desktop
