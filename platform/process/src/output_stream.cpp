/*
 * Empties a child's output pipe into memory under a byte limit, and turns a deadline into a
 * timeout for loops that poll, drain and check again.
 */
#include "output_stream.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace torvi::platform {
namespace {

constexpr std::size_t chunk_bytes = 8192;

}  // namespace

std::expected<void, ChildError> drain(Stream& stream) {
    char chunk[chunk_bytes];
    while (stream.open) {
        const ssize_t got = ::read(stream.fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Nothing waiting is a success that leaves the stream open. The descriptor must be
            // non-blocking, or read would hold the caller here.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return std::unexpected(ChildError::read);
        }
        if (got == 0) {
            stream.open = false;
            return {};
        }
        const auto size = static_cast<std::size_t>(got);
        // The count covers the pipe's whole life, kept or not: with a limit of 10 and 8 already
        // counted, a chunk of 3 fails and is dropped whole.
        if (stream.count + size > stream.limit.max_bytes)
            return std::unexpected(ChildError::output_limit);
        stream.count += size;
        if (stream.limit.keep) stream.bytes.append(chunk, size);
    }
    return {};
}

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up, so that a wake-up never comes just before the deadline.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

}  // namespace torvi::platform
