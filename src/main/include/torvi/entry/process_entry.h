#pragma once
// The process entry of `torvi`: the command-line modes first, the desktop module when they
// decline. Main thread.

namespace torvi {

// Returns the process's exit status: 0 when a command-line mode or the desktop ended in
// order, 1 when a command-line mode failed (its sentence is on standard error), 101 when the
// desktop could not start.
int main(int argc, char** argv);

}  // namespace torvi
