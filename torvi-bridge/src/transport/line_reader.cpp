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

std::expected<std::optional<std::string>, std::error_code> read_line(
    int descriptor, std::size_t limit, std::optional<Deadline> deadline) {
    std::string line;
    bool any = false;
    for (;;) {
        if (auto waited = ready(descriptor, POLLIN, deadline); !waited) {
            return std::unexpected(waited.error());
        }
        char byte = 0;
        const ssize_t count = ::read(descriptor, &byte, 1);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == EBADF)
                return std::unexpected(make_error_code(LineError::invalid_descriptor));
            return std::unexpected(system_error());
        }
        if (count == 0) {
            if (!any) return std::optional<std::string>();
            return std::optional<std::string>(std::move(line));
        }
        if (!any && !deadline) deadline = Clock::now() + line_completion;
        any = true;
        if (byte == '\n') return std::optional<std::string>(std::move(line));
        if (line.size() >= limit)
            return std::unexpected(make_error_code(LineError::frame_too_large));
        line.push_back(byte);
    }
}

}  // namespace torvi_bridge::transport
