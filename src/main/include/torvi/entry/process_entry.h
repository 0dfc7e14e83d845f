#pragma once
// The process entry of `torvi`: the command-line modes first; when they decline, the usage or
// the version if the first argument asks for one, else the desktop module. Main thread.

namespace torvi {

// Returns the process's exit status: 0 when a command-line mode or the desktop ended in
// order, or the usage or version was printed; 1 when a command-line mode failed (its sentence is
// on standard error) or the usage or version could not be written; 101 when the desktop could
// not start.
int main(int argc, char** argv);

}  // namespace torvi
