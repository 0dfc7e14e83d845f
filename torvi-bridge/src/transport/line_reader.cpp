/*
 * Reads lines ended by a line feed from a descriptor, within a byte limit and a deadline.
 * `read_line` first uses the bytes held in `pending_`, and waits in `ready` and reads more only
 * while they hold no line feed. Bytes after a line feed stay in `pending_` for the next call, so
 * successive lines of one descriptor must go through the same reader. Failures are error codes,
 * either of the category defined here or the system's own.
 */
#include "torvi_bridge/transport/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "torvi/control/deadline_io.h"

namespace torvi_bridge::transport {

namespace {

class LineCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "line"; }
    std::string message(int value) const override {
        switch (static_cast<LineError>(value)) {
            case LineError::deadline:
                return "deadline";
            case LineError::invalid_descriptor:
                return "invalid descriptor";
            case LineError::frame_too_large:
                return "frame too large";
        }
        return "line error";
    }
};

// Must be called straight after the failed call, before anything else can change `errno`.
std::error_code system_error() {
    return {errno, std::generic_category()};
}

}  // namespace

const std::error_category& line_category() {
    static const LineCategory category;
    return category;
}

std::error_code make_error_code(LineError error) {
    return {static_cast<int>(error), line_category()};
}

// Without a deadline this waits for as long as it takes. A hang-up or a socket error also counts
// as ready, so that the caller's next read or write meets it and reports it.
std::expected<void, std::error_code> ready(int descriptor, short events,
                                           std::optional<Deadline> deadline) {
    pollfd watched{descriptor, events, 0};
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = torvi_control::remaining(*deadline);
            if (left <= Clock::duration::zero()) {
                return std::unexpected(make_error_code(LineError::deadline));
            }
            timeout = torvi_control::poll_timeout(left);
        }
        watched.revents = 0;
        const int polled = ::poll(&watched, 1, timeout);
        if (polled < 0) {
            // The time left is worked out afresh on each round, so signals cannot stretch the
            // wait.
            if (errno == EINTR) continue;
            return std::unexpected(system_error());
        }
        if (polled == 0) {
            // A poll may return a little early; only a passed deadline ends the wait.
            if (deadline && Clock::now() < *deadline) continue;
            return std::unexpected(make_error_code(LineError::deadline));
        }
        if (watched.revents & POLLNVAL) {
            return std::unexpected(make_error_code(LineError::invalid_descriptor));
        }
        return {};
    }
}

std::expected<std::optional<std::string>, std::error_code> LineReader::read_line(
    std::size_t limit, std::optional<Deadline> deadline) {
    std::string line;
    bool any = false;
    for (;;) {
        if (!pending_.empty()) {
            // Without a deadline, waiting for the first byte is unlimited, but a line once begun
            // must be complete within `line_completion`.
            if (!any && !deadline) deadline = Clock::now() + line_completion;
            any = true;
            const std::size_t newline = pending_.find('\n');
            const std::size_t taken = newline == std::string::npos ? pending_.size() : newline;
            // Checked before the append, so `line` never outgrows the limit. The line feed is not
            // counted: with a limit of 4, "abcd\n" passes and "abcde" fails.
            if (line.size() + taken > limit)
                return std::unexpected(make_error_code(LineError::frame_too_large));
            line.append(pending_, 0, taken);
            if (newline != std::string::npos) {
                pending_.erase(0, newline + 1);
                return std::optional<std::string>(std::move(line));
            }
            pending_.clear();
        }
        if (ended_) {
            // An empty optional means the end with nothing read; a last line without a line feed
            // is still returned as a line.
            if (!any) return std::optional<std::string>();
            return std::optional<std::string>(std::move(line));
        }
        if (auto waited = ready(descriptor_, POLLIN, deadline); !waited) {
            return std::unexpected(waited.error());
        }
        char block[4096];
        const ssize_t count = ::read(descriptor_, block, sizeof block);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == EBADF)
                return std::unexpected(make_error_code(LineError::invalid_descriptor));
            return std::unexpected(system_error());
        }
        if (count == 0) {
            ended_ = true;
            continue;
        }
        pending_.append(block, static_cast<std::size_t>(count));
    }
}

}  // namespace torvi_bridge::transport
