// Blocking socket input and output bounded by one absolute deadline on the
// monotonic clock. Each call blocks its thread and keeps no shared state.
// Running out of time is reported as std::errc::timed_out, like any other
// system error of the step.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

#include "torvi/control/file_handle.h"

namespace torvi_control {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Failures of a stream that are not system errors.
enum class StreamError {
    end_of_stream = 1,  // the peer closed before the buffer was filled
    zero_length_write,  // a write accepted no bytes
};
const std::error_category& stream_category();
std::error_code make_error_code(StreamError error);

// The time left before `deadline`, zero once it has passed.
Clock::duration remaining(Deadline deadline);

// Whole milliseconds of `remaining`, rounded down, capped at INT_MAX and raised
// to at least 1, as handed to poll.
int poll_timeout(Clock::duration remaining);

// Connects a Unix stream socket to `socket_path` before the deadline and
// returns it non-blocking and close-on-exec. A socket nobody listens on is
// refused at once.
std::expected<FileHandle, std::error_code> connect_deadline(std::string_view socket_path,
                                                            Deadline deadline);

// Fills the whole buffer from the socket.
std::expected<void, std::error_code> read_deadline(int fd, std::span<std::byte> buffer,
                                                   Deadline deadline);

// Writes all of `bytes` to the socket; a closed peer is an error, never a signal.
std::expected<void, std::error_code> write_deadline(int fd, std::span<const std::byte> bytes,
                                                    Deadline deadline);

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT).
std::expected<void, std::error_code> wait_ready(int fd, short events, Deadline deadline);

}  // namespace torvi_control

template <>
struct std::is_error_code_enum<torvi_control::StreamError> : std::true_type {};
