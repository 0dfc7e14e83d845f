// A started child: its own process group, its pidfd, the read ends of its
// output pipes and, when asked for, the write end of its input pipe. The owner must end it with
// `finish`; the destructor does so too, so no path leaves a child running or unreaped. One thread
// only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>

#include "torvi/platform/child_process.h"
#include "unique_fd.h"

namespace torvi::platform {

// Where the child's standard input comes from.
enum class ChildInput { null_device, pipe };

// Where the child's standard error goes.
enum class ChildErrorOutput { pipe, null_device };

// A start behind a gate (start_gate.h): the child waits on `gate` (its
// waiting end) until `until` at most before it runs the program.
struct HeldStart {
  int gate = -1;
  std::chrono::steady_clock::time_point until;
};

class SpawnedChild {
public:
  // Starts the command; the pipe ends kept here are non-blocking and
  // close-on-exec. A held start returns once the child runs the program, or
  // fails: `start` when the gate closed, `timed_out` when it stayed shut
  // until the end of the hold.
  static std::expected<SpawnedChild, ChildError> spawn(
      const ChildCommand& command, ChildInput input = ChildInput::null_device,
      ChildErrorOutput error = ChildErrorOutput::pipe, const HeldStart* held = nullptr);

  SpawnedChild(SpawnedChild&& other) noexcept;
  SpawnedChild& operator=(SpawnedChild&&) = delete;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  ~SpawnedChild();

  int standard_input() const { return stdin_.get(); }  // -1 unless piped
  int standard_output() const { return stdout_.get(); }
  int standard_error() const { return stderr_.get(); }  // -1 when the null device
  int pidfd() const { return pidfd_.get(); }

  // Whether the child has ended, looked at through the pidfd without reaping
  // it: an unreaped child keeps its process id and group id from being
  // reused, so the group can still be signalled safely.
  std::expected<bool, ChildError> ended() const;

  // Kills whatever is left of the process group, then reaps the child and
  // returns its wait status. Only the first call does anything.
  std::expected<int, ChildError> finish();

  // Sends SIGKILL to what is left of the process group without reaping the
  // child, so that its exit can still be watched through the pidfd.
  void kill_group() const;

  // Closes the input pipe, so that the child sees its end.
  void close_input() { stdin_.reset(); }

private:
  SpawnedChild(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace torvi::platform
