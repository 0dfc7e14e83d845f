// A program the caller talks to while it runs, under the rules of
// `run_child`: its own process group, no descriptor but the three standard
// streams, standard input a pipe the caller writes, each output stream
// bounded over the child's whole life (standard error drained meanwhile),
// every exchange bounded by a deadline after which the whole group is
// killed. The first failure ends the group; nothing of it outlives the
// value: dropping it kills the group and reaps the child.
//
// Two ways to drive it, never mixed on one child: the blocking calls, one
// thread at a time (never a thread that serves asynchronous tasks), or the
// `_async` calls, from one task at a time on the runtime, which wait on the
// child's pipes and its pidfd without holding a thread. A task stopped while
// it waits leaves the child to its owner, whose drop ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "torvi/platform/async.h"
#include "torvi/platform/child_process.h"

namespace torvi::platform {

// Which of the child's standard input and error are pipes; the others are
// the null device. Standard output is always a pipe.
struct PipedStreams {
    bool input = true;
    bool error = true;
};

class PipedChild {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Starts the command; `limits.deadline` bounds the child's whole life. A
    // deadline already passed starts nothing.
    static std::expected<PipedChild, ChildError> start(const ChildCommand& command,
                                                       const ChildLimits& limits,
                                                       PipedStreams streams = {});

    PipedChild(PipedChild&&) noexcept;
    PipedChild& operator=(PipedChild&&) noexcept;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild();

    // Writes every byte to standard input, reading the outputs meanwhile so
    // that a child answering while it reads never blocks. `closed`: the
    // child no longer reads its input.
    std::expected<void, ChildError> write(std::string_view bytes, TimePoint deadline);

    // The next line of standard output without its line feed. More than
    // `max_bytes` before the line feed is the output limit; `closed`: the
    // output ended first.
    std::expected<std::string, ChildError> read_line(std::size_t max_bytes, TimePoint deadline);

    // The next `count` bytes of standard output; `closed`: the output ended
    // first.
    std::expected<std::string, ChildError> read_bytes(std::size_t count, TimePoint deadline);

    // Closes standard input, so that the child sees its end.
    void close_input();

    // Everything standard output still sends, up to its end.
    std::expected<std::string, ChildError> read_to_end(TimePoint deadline);

    // Waits through the pidfd until the child has ended (reading the outputs
    // meanwhile), then ends what is left of its group and reaps it: its wait
    // status.
    std::expected<int, ChildError> wait(TimePoint deadline);

    // Kills whatever is left of the group and reaps the child: its wait
    // status. Only the first call (or the first failure) does anything.
    std::expected<int, ChildError> finish();

    // Kills the group without reaping the child, so that its end overlaps
    // the caller's next work; no exchange may follow, and finish() (or the
    // drop) still reaps it.
    void kill();

    // The same exchanges in a task. Reading differs in one way: at the end
    // of the output, the bytes left without a line feed are the last line.
    Task<std::expected<void, ChildError>> write_async(std::string bytes, TimePoint deadline);
    Task<std::expected<std::string, ChildError>> read_line_async(std::size_t max_bytes,
                                                                 TimePoint deadline);

    // Everything standard output still sends, up to its end.
    Task<std::expected<std::string, ChildError>> read_to_end_async(TimePoint deadline);

    // Waits through the pidfd until the child has ended (reading the outputs
    // meanwhile), then ends what is left of its group and reaps it: its wait
    // status.
    Task<std::expected<int, ChildError>> wait_async(TimePoint deadline);

    // Kills the group, waits without a deadline until the child has ended,
    // and reaps it: its wait status.
    Task<std::expected<int, ChildError>> finish_async();

  private:
    struct impl;
    explicit PipedChild(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

}  // namespace torvi::platform
