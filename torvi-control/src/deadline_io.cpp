/*
 * Turns non-blocking socket calls into blocking ones with an absolute end time. connect_deadline
 * makes the socket and leaves it non-blocking; read_deadline and write_deadline then try the
 * transfer first and call wait_ready only when the socket has nothing to give or no room. Every
 * loop works out the time left afresh from the same deadline, so interrupted calls and partial
 * transfers never extend it. System failures travel as errno values, stream failures in a category
 * of their own.
 */
#include "torvi/control/deadline_io.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace torvi_control {
namespace {

// Reads errno as it stands, so it must be called straight after the failing call, before anything
// else can change it.
std::error_code last_error() {
    return {errno, std::generic_category()};
}
std::error_code timed_out() {
    return std::make_error_code(std::errc::timed_out);
}

class StreamCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "torvi_control.stream"; }
    std::string message(int value) const override {
        switch (static_cast<StreamError>(value)) {
            case StreamError::end_of_stream:
                return "unexpected end of stream";
            case StreamError::zero_length_write:
                return "zero-length write";
        }
        return "unknown stream error";
    }
};

}  // namespace

const std::error_category& stream_category() {
    // Error categories are compared by address, so all codes must share this one object.
    static const StreamCategory category;
    return category;
}

std::error_code make_error_code(StreamError error) {
    return {static_cast<int>(error), stream_category()};
}

Clock::duration remaining(Deadline deadline) {
    auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
}

// A remainder of 2.7 ms gives 2, while 0.4 ms gives 1, because a timeout of 0 would make poll
// return without waiting.
int poll_timeout(Clock::duration left) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (millis > INT_MAX) return INT_MAX;
    if (millis < 1) return 1;
    return static_cast<int>(millis);
}

std::expected<void, std::error_code> wait_ready(int fd, short events, Deadline deadline) {
    for (;;) {
        auto left = remaining(deadline);
        if (left == Clock::duration::zero()) return std::unexpected(timed_out());
        struct pollfd entry {
            fd, events, 0
        };
        int ready = ::poll(&entry, 1, poll_timeout(left));
        // poll also counts a hang-up or an error as ready, whatever was asked for; the caller's
        // next read or send then meets it.
        if (ready > 0) return {};
        if (ready == 0) return std::unexpected(timed_out());
        // An interrupted poll goes round again with a freshly computed, shorter timeout.
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<FileHandle, std::error_code> connect_deadline(std::string_view socket_path,
                                                            Deadline deadline) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the zeroed address must keep one byte as
    // terminator. An empty or zero-containing path gets the same error.
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path ||
        socket_path.find('\0') != std::string_view::npos)
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

    // Linux answers a non-blocking connect to a full backlog with EAGAIN instead
    // of queuing it, so connect blocking, bounded by the send timeout, and make
    // the socket non-blocking afterwards.
    FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(last_error());
    for (;;) {
        auto left = remaining(deadline);
        if (left == Clock::duration::zero()) return std::unexpected(timed_out());
        int millis = poll_timeout(left);
        // 1500 ms becomes 1 s and 500000 µs. poll_timeout never gives 0, which matters here
        // because a zero send timeout means no limit at all.
        struct timeval limit {
            millis / 1000, (millis % 1000) * 1000
        };
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
            return std::unexpected(last_error());
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0)
            break;
        // EAGAIN/EINPROGRESS: the send timeout ran out while the backlog was full;
        // EINTR: a signal arrived. Both go round while time remains.
        if (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR)
            return std::unexpected(last_error());
    }
    // Non-blocking from here on, so the send timeout no longer applies and stays as it is.
    int non_blocking = 1;
    // The read and write loops rely on this: without it a call could block past the deadline
    // instead of returning EAGAIN.
    if (::ioctl(socket.get(), FIONBIO, &non_blocking) != 0) return std::unexpected(last_error());
    return socket;
}

std::expected<void, std::error_code> read_deadline(int fd, std::span<std::byte> buffer,
                                                   Deadline deadline) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // Checked before every read, so a peer that sends byte by byte cannot stretch the time. An
        // empty buffer succeeds without reaching this check.
        if (remaining(deadline) == Clock::duration::zero()) return std::unexpected(timed_out());
        ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0) {
            // Bytes already read do not count as success: a peer that closes after 3 of 4 bytes
            // ends here.
            return std::unexpected(make_error_code(StreamError::end_of_stream));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return ready;
        } else if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
    return {};
}

std::expected<void, std::error_code> write_deadline(int fd, std::span<const std::byte> bytes,
                                                    Deadline deadline) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        if (remaining(deadline) == Clock::duration::zero()) return std::unexpected(timed_out());
        // MSG_NOSIGNAL: a reader that has gone gives EPIPE, never SIGPIPE.
        ssize_t put = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (put > 0) {
            // send may take only part, say 10 of 16 bytes; the next round then starts at offset
            // 10. After an error the caller does not learn how much went out.
            written += static_cast<std::size_t>(put);
        } else if (put == 0) {
            return std::unexpected(make_error_code(StreamError::zero_length_write));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
        } else if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
    return {};
}

}  // namespace torvi_control
