#pragma once
// Reading lines from a descriptor under a deadline, in blocks: a `LineReader` keeps the bytes
// after a line feed for its next line, so one reader serves a whole stream (the MCP server's
// standard input) and a 64 KiB reply costs a few system calls, not one per byte. The bridge
// modes, the bridge client and the agent command read with it. Blocking; a reader belongs to
// one thread at a time.
//
// Without a deadline the first byte may take any time; from the first byte on, the rest of
// the line must arrive within 2 seconds.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace torvi_bridge::transport {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How long the rest of a line may take once its first byte came, when no deadline was given.
inline constexpr auto line_completion = std::chrono::seconds(2);

// The reader's own failures; any other is the system's error code.
enum class LineError {
    deadline = 1,        // "deadline": the deadline passed
    invalid_descriptor,  // "invalid descriptor": the descriptor is not open
    frame_too_large,     // "frame too large": a byte past the limit before the line feed
};
const std::error_category& line_category();
std::error_code make_error_code(LineError error);

// Waits until `descriptor` is ready for `events` (POLLIN or POLLOUT). A hang-up or an error
// counts as ready, so that the following read or write reports it.
std::expected<void, std::error_code> ready(int descriptor, short events,
                                           std::optional<Deadline> deadline);

class LineReader {
  public:
    // Reads `descriptor`, which the caller keeps open and closes.
    explicit LineReader(int descriptor) : descriptor_(descriptor) {}

    // One line without its line feed (an empty line included); the bytes read so far when
    // the input ends after at least one byte; nullopt when it ends before any. A line of
    // exactly `limit` bytes followed by a line feed is accepted; one byte more before it
    // fails with "frame too large".
    std::expected<std::optional<std::string>, std::error_code> read_line(
        std::size_t limit, std::optional<Deadline> deadline);

  private:
    int descriptor_;
    std::string pending_;  // read past the last line feed handed out
    bool ended_ = false;
};

}  // namespace torvi_bridge::transport

template <>
struct std::is_error_code_enum<torvi_bridge::transport::LineError> : std::true_type {};
