#pragma once
// The harness's second way of stopping a child halfway, for files written
// without kill points of their own (the connector store, credential files,
// saved launches): strace kills the child with SIGKILL at the Nth call of one
// system call, so a test can run N = 1, 2, ... until the child completes and
// reopen what each killed run left:
//
//   for (const std::string call : {"pwrite64", "fsync", "rename"}) {
//       for (int nth = 1;; ++nth) {
//           ... fresh copy of the files ...
//           auto run = run_killed_at_call(command, call, nth, scratch);
//           ASSERT_TRUE(run.completed || run.killed);
//           ... reopen, check the old or the new state whole ...
//           if (run.completed) break;
//       }
//   }
//
// Call from the test's thread.

#include <filesystem>
#include <string>
#include <vector>

#include "torvi/platform/child_process.h"

namespace torvi::testing {

struct KilledRun {
    bool completed = false;  // exited 0 without being killed
    bool killed = false;     // died of the injected SIGKILL
    platform::ChildOutput output;
    // The folders under /tmp that the child made ("mkdir" is traced too), so
    // the test can remove what a killed child left.
    std::vector<std::filesystem::path> made_in_tmp;
    // How the run ended, for failure messages.
    std::string description;
};

// Runs `command` under strace (LeakSanitizer off, which cannot run under a
// tracer), its standard input read from `input` when that is not empty, and
// kills it at the `nth` call of `call`. `scratch` holds the trace.
KilledRun run_killed_at_call(const platform::ChildCommand& command, const std::string& call,
                             int nth, const std::filesystem::path& scratch,
                             const std::filesystem::path& input = {});

// Removes the folders the run made directly in /tmp whose names are `prefix`
// and six more characters (a killed child's private temporary folders).
void remove_temporary_directories(const KilledRun& run, const std::string& prefix);

}  // namespace torvi::testing
