#include "torvi/platform/piped_child.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "output_stream.h"
#include "spawned_child.h"

namespace torvi::platform {

struct PipedChild::impl {
    SpawnedChild child;
    TimePoint life_deadline;
    Stream out;
    Stream err;
    std::size_t consumed = 0;  // bytes of out.bytes already handed out
    std::optional<ChildError> failure;

    std::size_t buffered() const { return out.bytes.size() - consumed; }

    std::string take(std::size_t count, std::size_t skip) {
        std::string piece = out.bytes.substr(consumed, count);
        consumed += count + skip;
        // Keeps the buffer small without moving bytes on every reply.
        if (consumed > 65536 && consumed * 2 > out.bytes.size()) {
            out.bytes.erase(0, consumed);
            consumed = 0;
        }
        return piece;
    }

    std::unexpected<ChildError> fail(ChildError error) {
        failure = error;
        (void)child.finish();
        return std::unexpected(error);
    }

    // Writes without letting a closed pipe raise SIGPIPE in this process.
    ssize_t write_some(std::string_view bytes) {
        sigset_t pipe_signal, previous, pending;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        ::sigpending(&pending);
        const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
        ssize_t wrote;
        do {
            wrote = ::write(child.standard_input(), bytes.data(), bytes.size());
        } while (wrote < 0 && errno == EINTR);
        const int error = errno;
        if (wrote < 0 && error == EPIPE && !was_pending) {
            const timespec now{};
            while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = error;
        return wrote;
    }

    // Polls until `satisfied()` holds, writing `input` as the pipe takes it
    // and draining both outputs.
    template <class Satisfied>
    std::expected<void, ChildError> pump(std::string_view input, TimePoint deadline,
                                         Satisfied satisfied) {
        if (failure) return std::unexpected(*failure);
        const TimePoint until = std::min(deadline, life_deadline);
        while (true) {
            if (input.empty() && satisfied()) return {};
            // Standard error is read to its end first, so that its limit
            // decides over a child that ended while it flooded it.
            if (input.empty() && !out.open && !err.open) return fail(ChildError::closed);
            pollfd watched[3];
            nfds_t count = 0;
            if (!input.empty())
                watched[count++] = {.fd = child.standard_input(), .events = POLLOUT, .revents = 0};
            if (out.open) watched[count++] = {.fd = out.fd, .events = POLLIN, .revents = 0};
            if (err.open) watched[count++] = {.fd = err.fd, .events = POLLIN, .revents = 0};

            const int timeout = poll_timeout(until);
            if (timeout == 0) return fail(ChildError::timed_out);
            const int ready = ::poll(watched, count, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return fail(ChildError::read);
            }
            if (ready == 0) continue;  // the deadline check above decides

            if (!input.empty() && watched[0].revents != 0) {
                const ssize_t wrote = write_some(input);
                if (wrote < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                    return fail(errno == EPIPE ? ChildError::closed : ChildError::read);
                }
                input.remove_prefix(static_cast<std::size_t>(wrote));
            }
            if (auto drained = drain(out); !drained) return fail(drained.error());
            if (auto drained = drain(err); !drained) return fail(drained.error());
        }
    }
};

PipedChild::PipedChild(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
PipedChild::PipedChild(PipedChild&&) noexcept = default;
PipedChild& PipedChild::operator=(PipedChild&&) noexcept = default;
PipedChild::~PipedChild() {
    if (impl_) (void)impl_->child.finish();
}

std::expected<PipedChild, ChildError> PipedChild::start(const ChildCommand& command,
                                                        const ChildLimits& limits) {
    if (std::chrono::steady_clock::now() >= limits.deadline)
        return std::unexpected(ChildError::timed_out);
    auto child = SpawnedChild::spawn(command, ChildInput::pipe);
    if (!child) return std::unexpected(child.error());
    const int out_fd = child->standard_output();
    const int err_fd = child->standard_error();
    StreamLimit kept_output = limits.standard_output;
    kept_output.keep = true;
    auto state = std::unique_ptr<impl>(new impl{
        .child = std::move(*child),
        .life_deadline = limits.deadline,
        .out = Stream{.fd = out_fd, .limit = kept_output, .bytes = {}},
        .err = Stream{.fd = err_fd, .limit = limits.standard_error, .bytes = {}},
        .consumed = 0,
        .failure = std::nullopt,
    });
    return PipedChild(std::move(state));
}

std::expected<void, ChildError> PipedChild::write(std::string_view bytes, TimePoint deadline) {
    return impl_->pump(bytes, deadline, [] { return true; });
}

std::expected<std::string, ChildError> PipedChild::read_line(std::size_t max_bytes,
                                                             TimePoint deadline) {
    impl& state = *impl_;
    std::size_t searched = 0;
    std::size_t line_feed = std::string::npos;
    bool too_long = false;
    auto found = state.pump({}, deadline, [&] {
        const std::size_t available = state.buffered();
        line_feed = state.out.bytes.find('\n', state.consumed + searched);
        if (line_feed != std::string::npos) return true;
        searched = available;
        too_long = available > max_bytes;
        return too_long;
    });
    if (!found) return std::unexpected(found.error());
    if (too_long || line_feed - state.consumed > max_bytes)
        return state.fail(ChildError::output_limit);
    return state.take(line_feed - state.consumed, 1);
}

std::expected<std::string, ChildError> PipedChild::read_bytes(std::size_t count,
                                                              TimePoint deadline) {
    impl& state = *impl_;
    auto filled = state.pump({}, deadline, [&] { return state.buffered() >= count; });
    if (!filled) return std::unexpected(filled.error());
    return state.take(count, 0);
}

std::expected<int, ChildError> PipedChild::finish() {
    if (impl_->failure) return std::unexpected(*impl_->failure);
    impl_->failure = ChildError::read;
    return impl_->child.finish();
}

}  // namespace torvi::platform
