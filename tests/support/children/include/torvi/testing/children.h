// Observing child processes in tests. Call from the test's own thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace torvi::testing {

// Makes this process the reaper of its orphaned descendants, so that a test
// can see how a grandchild ended; until the end of the current test, when the
// ended orphans are reaped.
void adopt_orphans();

// True when this process has no child left to reap, running or ended.
bool no_children_left();

// Waits (at most 20 seconds) for an adopted orphan to end, reaps it and
// returns its wait status; -1 when it did not end.
int reap_orphan(pid_t pid);

// The number of descriptors this process has open.
int open_descriptor_count();

// The unprivileged user (and group) that tests drop to, where root's reads
// would pass every permission.
inline constexpr uid_t other_user = 65534;

// Runs `body` in a forked child that has dropped its supplementary groups and
// set its group and user ids to other_user (setresgid, setresuid); the
// result is the child's exit status, `body`'s result (100 when dropping
// failed, 128 + the signal when it was killed).
int run_as_other_user(const std::function<int()>& body);

// Runs the current test alone again, in a new process of this test program with `environment`
// added to this one's; the result is its exit status (0 when it passed, 128 + the signal when
// it was killed). For tests that need a process whose session bus (or other process-wide
// state) has not been set up yet: in that process `in_rerun_test()` is true. Its output (standard
// output and error) goes to `output` when one is named.
int rerun_test(const std::map<std::string, std::string>& environment = {},
               const std::filesystem::path& output = {});
bool in_rerun_test();

// The process id written as decimal text in a file, or 0.
pid_t read_pid(const std::filesystem::path& file);

}  // namespace torvi::testing
