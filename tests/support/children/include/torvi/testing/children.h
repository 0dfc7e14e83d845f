// Observing child processes in tests. Call from the test's own thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace torvi::testing {

// Makes this process the reaper of its orphaned descendants, so that a test
// can see how a grandchild ended.
void adopt_orphans();

// True when this process has no child left to reap, running or ended.
bool no_children_left();

// Waits (at most 20 seconds) for an adopted orphan to end, reaps it and
// returns its wait status; -1 when it did not end.
int reap_orphan(pid_t pid);

// The number of descriptors this process has open.
int open_descriptor_count();

// The process id written as decimal text in a file, or 0.
pid_t read_pid(const std::filesystem::path& file);

}  // namespace torvi::testing
