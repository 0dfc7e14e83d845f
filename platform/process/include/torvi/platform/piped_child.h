// A program the caller talks to while it runs, under the rules of
// `run_child`: its own process group, no descriptor but the three standard
// streams, standard input a pipe the caller writes, each output stream
// bounded over the child's whole life (standard error drained meanwhile),
// every exchange bounded by a deadline after which the whole group is
// killed. The first failure ends the group; nothing of it outlives the
// value. Blocking; one thread at a time (never a thread that serves
// asynchronous tasks).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "torvi/platform/child_process.h"

namespace torvi::platform {

class PipedChild {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Starts the command; `limits.deadline` bounds the child's whole life. A
    // deadline already passed starts nothing.
    static std::expected<PipedChild, ChildError> start(const ChildCommand& command,
                                                       const ChildLimits& limits);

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

    // Kills whatever is left of the group and reaps the child: its wait
    // status. Only the first call (or the first failure) does anything.
    std::expected<int, ChildError> finish();

  private:
    struct impl;
    explicit PipedChild(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

}  // namespace torvi::platform
