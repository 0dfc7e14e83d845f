// A child's start paid ahead of its run. A child started behind a gate is
// made at once, so that the wait of a new process for a processor lies
// behind it, but runs its program only once the gate opens; until then it
// holds no descriptor but its standard streams and the gate, so it keeps no
// other pipe from ending. Closing the gate instead runs nothing, and the
// start fails. A gate serves one start. Open or close it once, from any
// thread; it must outlive the start's call, and the owner must open or close
// it before waiting for that call (a dropped gate closes).
#pragma once

#include <chrono>
#include <expected>

#include "torvi/platform/child_process.h"

namespace torvi::platform {

class StartGate {
  public:
    // `input_pipe` when no pipe can be made.
    static std::expected<StartGate, ChildError> make();

    StartGate(StartGate&& other) noexcept;
    StartGate& operator=(StartGate&&) = delete;
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    ~StartGate();

    // Lets the held child run its program.
    void open();
    // Tells the held child to end without running it.
    void close();

    // The end the held child waits on.
    int waiting_end() const { return read_end_; }

  private:
    StartGate(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}
    void decide(char word);

    int read_end_ = -1;
    int write_end_ = -1;  // -1 once decided
};

// As run_child, with the child made at once and its program run once `gate`
// opens: the child waits for that until `limits.deadline` at most
// (`timed_out` after it; `start` when the gate closes), then runs for
// `run_time` at most, counted from the opening, never past the deadline.
// Blocking, on the thread that will wait for the child's end: that thread's
// end would kill it.
std::expected<ChildOutput, ChildError> run_child_after(const StartGate& gate,
                                                       const ChildCommand& command,
                                                       const ChildLimits& limits,
                                                       std::chrono::steady_clock::duration run_time);

// The byte that opens a gate; any other byte, or none, closes it.
inline constexpr char start_gate_open = 'g';

}  // namespace torvi::platform
