/*
 * Holds a conversation with a running child over its pipes, once with poll for blocking callers
 * and once with epoll under asio for tasks. Each exchange hands a condition to pump or pump_async,
 * which writes the input, drains both outputs into memory and returns once the input is gone and
 * the condition holds; the exchange then cuts its answer out of the buffered output. The first
 * failure is stored and ends the child, and later exchanges report it again. Finishing uses the
 * same mark, so output still wanted must be read before waiting for the child's end.
 */
#include "torvi/platform/piped_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <ctime>
#include <optional>

#include "output_stream.h"
#include "spawned_child.h"
#include "torvi/platform/timer.h"

namespace torvi::platform {

namespace {

namespace asio = boost::asio;

// Nothing to write: the calls that only read or wait.
constexpr std::string_view nothing;

// A missed wake-up (the reactor reports a descriptor once per change) costs
// at most this long: each wait is cut into slices of it.
constexpr auto wait_slice = std::chrono::milliseconds(100);

// The child's descriptors that an asynchronous wait watches, as one epoll set
// whose own descriptor the runtime's reactor waits on.
class Watch {
  public:
    // The enumerators index the arrays given to wait, so callers must fill those in this order;
    // the last one is their size.
    enum Slot { input, output, error, exit, slots };

    ~Watch() { forget(); }

    // Waits until one of the wanted descriptors is ready, a slice has passed
    // or `until` has come; false when the set cannot be used.
    Task<bool> wait(const std::array<int, slots>& fds, const std::array<std::uint32_t, slots>& wanted,
                    std::chrono::steady_clock::time_point until) {
        if (!epoll_) {
            epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
            if (!epoll_) co_return false;
        }
        for (int slot = 0; slot < slots; ++slot) {
            // A descriptor that is not wanted and was never added is skipped here, so a slot
            // without a pipe may carry -1.
            if (wanted[slot] == registered_[slot]) continue;
            epoll_event event{.events = wanted[slot], .data = {.u32 = static_cast<std::uint32_t>(slot)}};
            // An ended output has to leave the set entirely: epoll reports a hang-up even for an
            // empty event mask, and the wait would return at once on every turn.
            const int operation = registered_[slot] == 0 ? EPOLL_CTL_ADD
                                  : wanted[slot] == 0    ? EPOLL_CTL_DEL
                                                         : EPOLL_CTL_MOD;
            if (::epoll_ctl(epoll_.get(), operation, fds[slot], &event) != 0) co_return false;
            registered_[slot] = wanted[slot];
        }
        // Scanning the set first drops readiness that has since gone, so the
        // reactor's next report is a fresh one.
        epoll_event events[slots];
        const int ready = ::epoll_wait(epoll_.get(), events, slots, 0);
        // Something is ready already, so there is no need to sleep. An interrupted scan counts as
        // a wake-up too, because the caller checks everything again; other errors make the set
        // unusable.
        if (ready != 0) co_return ready > 0 || errno == EINTR;

        // Made on the first wait that really has to sleep, since only here is the task's executor
        // at hand; later waits use it again.
        if (!descriptor_) {
            descriptor_.emplace(co_await asio::this_coro::executor);
            boost::system::error_code assigned;
            descriptor_->assign(epoll_.get(), assigned);
            if (assigned) {
                descriptor_.reset();
                co_return false;
            }
        }
        // With 250 ms to go the wait lasts 100 ms, with 30 ms to go it lasts 30; a moment already
        // past gives a negative value and no wait.
        const auto left = std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), wait_slice);
        if (left > std::chrono::steady_clock::duration::zero()) {
            Task<void> readiness = readable();
            auto woken = co_await with_timeout(left, std::move(readiness));
            (void)woken;
        }
        // True promises nothing about readiness. The caller drains, tests its condition and looks
        // at the deadline again, so a wake-up for no reason costs one turn.
        co_return true;
    }

    // Lets go of the set before the descriptors in it are closed.
    void forget() {
        if (descriptor_) {
            // Released, not closed: epoll_ owns the same descriptor and closes it below, and a
            // second close could hit an unrelated one that got its number.
            descriptor_->release();
            descriptor_.reset();
        }
        epoll_.reset();
        registered_ = {};
    }

  private:
    Task<void> readable() {
        // The error arrives as a value and is dropped, so a wait that is cancelled does not throw
        // from here.
        auto [ignored] = co_await descriptor_->async_wait(
            asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        (void)ignored;
    }

    UniqueFd epoll_;
    std::optional<asio::posix::stream_descriptor> descriptor_;
    // The event mask last set for each slot, zero for none; comparing with it saves a system call
    // for slots that did not change.
    std::array<std::uint32_t, slots> registered_{};
};

}  // namespace

// The state that both ways of driving the child share. It lives behind a pointer, so the
// references and `this` held by a running pump stay valid when the PipedChild is moved. The watch
// is the last member and so is destroyed before the child whose descriptors it holds.
struct PipedChild::impl {
    SpawnedChild child;
    TimePoint life_deadline;
    Stream out;
    Stream err;
    // Never more than out.bytes.size(), which buffered() relies on for its subtraction.
    std::size_t consumed = 0;  // bytes of out.bytes already handed out
    std::optional<ChildError> failure;
    Watch watch;

    void end() {
        watch.forget();
        (void)child.finish();
    }

    std::size_t buffered() const { return out.bytes.size() - consumed; }

    // Hands out `count` bytes and steps over `skip` more, the line feed after a line. Both
    // together must already be buffered. The front is erased only when the used part is over 64
    // KiB and more than half of the buffer: 70000 used of 130000 leaves 60000 to move, while 70000
    // of 150000 stays as it is.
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

    // Stores the error before ending the child, so that later pumps and finish() return it without
    // touching the child again.
    std::unexpected<ChildError> fail(ChildError error) {
        failure = error;
        end();
        return std::unexpected(error);
    }

    // Writes without letting a closed pipe raise SIGPIPE in this process.
    ssize_t write_some(std::string_view bytes) {
        sigset_t pipe_signal, previous, pending;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        ::sigpending(&pending);
        // A SIGPIPE that was pending before the write belongs to someone else and must stay
        // pending; only one raised by this write is taken back below.
        const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
        ssize_t wrote;
        do {
            wrote = ::write(child.standard_input(), bytes.data(), bytes.size());
        } while (wrote < 0 && errno == EINTR);
        const int error = errno;
        // The signal is still blocked here, so it waits on this thread. The zero timeout fetches
        // it without sleeping, and it has to be gone before the old mask returns, or it would be
        // delivered then.
        if (wrote < 0 && error == EPIPE && !was_pending) {
            const timespec now{};
            while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // The calls above may have changed errno, and both pumps decide by it.
        errno = error;
        return wrote;
    }

    // Polls until `satisfied()` holds, writing `input` as the pipe takes it
    // and draining both outputs; with `until_exit` the child's pidfd is
    // watched too, and closed outputs do not end the wait.
    template <class Satisfied>
    std::expected<void, ChildError> pump(std::string_view input, TimePoint deadline,
                                         Satisfied satisfied, bool until_exit = false) {
        // Also the way out after finish(), which sets the same field on a child that ended well.
        if (failure) return std::unexpected(*failure);
        const TimePoint until = std::min(deadline, life_deadline);
        while (true) {
            // Tested before the deadline, so an answer that is already buffered is returned even
            // when the time has run out.
            if (input.empty() && satisfied()) return {};
            // Standard error is read to its end first, so that its limit
            // decides over a child that ended while it flooded it.
            if (input.empty() && !until_exit && !out.open && !err.open)
                return fail(ChildError::closed);
            pollfd watched[4];
            nfds_t count = 0;
            // Goes in first, so that watched[0] is the input whenever there is any left to write.
            if (!input.empty())
                watched[count++] = {.fd = child.standard_input(), .events = POLLOUT, .revents = 0};
            if (out.open) watched[count++] = {.fd = out.fd, .events = POLLIN, .revents = 0};
            if (err.open) watched[count++] = {.fd = err.fd, .events = POLLIN, .revents = 0};
            if (until_exit) watched[count++] = {.fd = child.pidfd(), .events = POLLIN, .revents = 0};

            // Rounded up to whole milliseconds, so zero means that the deadline has really passed
            // and not that less than a millisecond is left.
            const int timeout = poll_timeout(until);
            if (timeout == 0) return fail(ChildError::timed_out);
            const int ready = ::poll(watched, count, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return fail(ChildError::read);
            }
            if (ready == 0) continue;  // the deadline check above decides

            // Any event counts, not only POLLOUT: when the child has closed its end, poll reports
            // an error, and the write then turns it into EPIPE and `closed`.
            if (!input.empty() && watched[0].revents != 0) {
                const ssize_t wrote = write_some(input);
                if (wrote < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                    return fail(errno == EPIPE ? ChildError::closed : ChildError::read);
                }
                input.remove_prefix(static_cast<std::size_t>(wrote));
            }
            // Both are drained whichever descriptor woke the poll: one with nothing waiting
            // returns at once, and a child stuck on a full output pipe could not go on reading its
            // input.
            if (auto drained = drain(out); !drained) return fail(drained.error());
            if (auto drained = drain(err); !drained) return fail(drained.error());
        }
    }

    // The same in a task. With `until_exit`, the child's end (seen through
    // its pidfd) is awaited too, and closed outputs do not end the wait.
    template <class Satisfied>
    Task<std::expected<void, ChildError>> pump_async(std::string_view input, TimePoint deadline,
                                                     bool until_exit, Satisfied satisfied) {
        if (failure) co_return std::unexpected(*failure);
        const TimePoint until = std::min(deadline, life_deadline);
        while (true) {
            // Unlike the blocking pump, this one writes and drains first and sleeps last, so an
            // exchange that can be completed at once never waits. A full pipe is no failure here;
            // the wait below asks for EPOLLOUT and the next turn goes on with the rest.
            if (!input.empty()) {
                const ssize_t wrote = write_some(input);
                if (wrote >= 0) {
                    input.remove_prefix(static_cast<std::size_t>(wrote));
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    co_return fail(errno == EPIPE ? ChildError::closed : ChildError::read);
                }
            }
            if (auto drained = drain(out); !drained) co_return fail(drained.error());
            if (auto drained = drain(err); !drained) co_return fail(drained.error());
            if (input.empty() && satisfied()) co_return std::expected<void, ChildError>{};
            if (input.empty() && !until_exit && !out.open && !err.open)
                co_return fail(ChildError::closed);
            // Checked after the drains and the condition, so bytes that came in just before the
            // deadline still count.
            if (std::chrono::steady_clock::now() >= until) co_return fail(ChildError::timed_out);

            const std::array<int, Watch::slots> fds{child.standard_input(), out.fd, err.fd,
                                                    child.pidfd()};
            // In the order of Watch::Slot. Zero takes a slot out of the set, as for an output that
            // has ended or an input with nothing left to write.
            const std::array<std::uint32_t, Watch::slots> wanted{
                input.empty() ? 0u : std::uint32_t{EPOLLOUT}, out.open ? std::uint32_t{EPOLLIN} : 0u,
                err.open ? std::uint32_t{EPOLLIN} : 0u, until_exit ? std::uint32_t{EPOLLIN} : 0u};
            const bool waited = co_await watch.wait(fds, wanted, until);
            if (!waited) co_return fail(ChildError::read);
        }
    }

    // Looks whether the child has ended without waiting for it; when even that fails, the child is
    // ended and the error stored.
    std::expected<bool, ChildError> ended() {
        auto state = child.ended();
        if (!state) return fail(state.error());
        return *state;
    }

    // A wait's condition: the child has ended, or looking failed (kept in
    // `unreadable`).
    auto ended_condition(std::optional<ChildError>& unreadable) {
        // A failed look has to satisfy the condition, or the pump would go on with a child that
        // fail() has already ended. The pump then returns success, so callers must test
        // `unreadable` after it. That variable is held by reference and must outlive the pump.
        return [this, &unreadable] {
            auto over = ended();
            if (!over) unreadable = over.error();
            return !over || *over;
        };
    }
};

PipedChild::PipedChild(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
PipedChild::PipedChild(PipedChild&&) noexcept = default;
PipedChild& PipedChild::operator=(PipedChild&&) noexcept = default;
PipedChild::~PipedChild() {
    // Empty after a move, when another value owns the child.
    if (impl_) impl_->end();
}

std::expected<PipedChild, ChildError> PipedChild::start(const ChildCommand& command,
                                                        const ChildLimits& limits,
                                                        PipedStreams streams) {
    if (std::chrono::steady_clock::now() >= limits.deadline)
        return std::unexpected(ChildError::timed_out);
    auto child = SpawnedChild::spawn(
        command, streams.input ? ChildInput::pipe : ChildInput::null_device,
        streams.error ? ChildErrorOutput::pipe : ChildErrorOutput::null_device);
    if (!child) return std::unexpected(child.error());
    // Read before the child is moved into the state below, which the streams are built after.
    const int out_fd = child->standard_output();
    const int err_fd = child->standard_error();
    StreamLimit kept_output = limits.standard_output;
    // The reading calls serve their answers from these bytes, so standard output is kept whatever
    // the caller's limit says; standard error follows its own setting. The limit counts the whole
    // life, not what is buffered: at 1 MiB, 1024 replies of 1 KiB just fit and one more byte
    // fails.
    kept_output.keep = true;
    auto state = std::unique_ptr<impl>(new impl{
        .child = std::move(*child),
        .life_deadline = limits.deadline,
        .out = Stream{.fd = out_fd, .limit = kept_output, .bytes = {}},
        .err = Stream{.fd = err_fd, .limit = limits.standard_error, .bytes = {}, .count = 0,
                      .open = err_fd >= 0},
        .consumed = 0,
        .failure = std::nullopt,
        .watch = {},
    });
    return PipedChild(std::move(state));
}

std::expected<void, ChildError> PipedChild::write(std::string_view bytes, TimePoint deadline) {
    // The condition holds from the start, so the pump ends as soon as the last byte is written;
    // empty input returns at once.
    return impl_->pump(bytes, deadline, [] { return true; });
}

std::expected<std::string, ChildError> PipedChild::read_line(std::size_t max_bytes,
                                                             TimePoint deadline) {
    impl& state = *impl_;
    // How far past `consumed` the search has come, so that a long line arriving in pieces is not
    // scanned from its start each time. It stays valid because nothing is taken from the buffer
    // during the pump.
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
    // The second test catches a long line that arrived together with its line feed. With a maximum
    // of 4, "abcd" and its line feed pass, while "abcde" fails with or without one. For "ab", line
    // feed, "cd", the line feed is at 2, so "ab" is handed out and the next search starts at 3.
    if (too_long || line_feed - state.consumed > max_bytes)
        return state.fail(ChildError::output_limit);
    return state.take(line_feed - state.consumed, 1);
}

std::expected<std::string, ChildError> PipedChild::read_bytes(std::size_t count,
                                                              TimePoint deadline) {
    impl& state = *impl_;
    // Bytes beyond `count` stay buffered for the next call, so reading lines and reading counted
    // blocks can alternate.
    auto filled = state.pump({}, deadline, [&] { return state.buffered() >= count; });
    if (!filled) return std::unexpected(filled.error());
    return state.take(count, 0);
}

void PipedChild::close_input() {
    impl_->child.close_input();
}

std::expected<std::string, ChildError> PipedChild::read_to_end(TimePoint deadline) {
    impl& state = *impl_;
    // Only standard output has to end; standard error may still be open. Bytes buffered by earlier
    // calls are part of the result.
    auto ended = state.pump({}, deadline, [&] { return !state.out.open; });
    if (!ended) return std::unexpected(ended.error());
    return state.take(state.buffered(), 0);
}

std::expected<int, ChildError> PipedChild::wait(TimePoint deadline) {
    impl& state = *impl_;
    std::optional<ChildError> unreadable;
    auto child_ended = state.ended_condition(unreadable);
    auto ended = state.pump({}, deadline, child_ended, true);
    if (!ended) return std::unexpected(ended.error());
    // The pump reports success when looking at the child failed, so this error has to be picked up
    // separately.
    if (unreadable) return std::unexpected(*unreadable);
    return finish();
}

std::expected<int, ChildError> PipedChild::finish() {
    if (impl_->failure) return std::unexpected(*impl_->failure);
    // Marks the child as finished: later exchanges and a second finish() return this error, even
    // after a good end and even if output is still buffered.
    impl_->failure = ChildError::read;
    impl_->watch.forget();
    return impl_->child.finish();
}

void PipedChild::kill() {
    // After a failure or finish() the child is reaped, and its group's number may by then belong
    // to other processes.
    if (!impl_->failure) impl_->child.kill_group();
}

Task<std::expected<void, ChildError>> PipedChild::write_async(std::string bytes,
                                                              TimePoint deadline) {
    // There is no pipe to write to, so the call fails before the pump; like other failures, this
    // ends the child.
    if (impl_->child.standard_input() < 0) co_return impl_->fail(ChildError::closed);
    auto always = [] { return true; };
    // The view points into `bytes`, which the task holds by value, so the caller's own string need
    // not live until the write is done.
    const std::string_view input = bytes;
    auto written = co_await impl_->pump_async(input, deadline, false, always);
    co_return written;
}

Task<std::expected<std::string, ChildError>> PipedChild::read_line_async(std::size_t max_bytes,
                                                                         TimePoint deadline) {
    impl& state = *impl_;
    std::size_t searched = 0;
    std::size_t line_feed = std::string::npos;
    bool too_long = false;
    auto line_ready = [&] {
        const std::size_t available = state.buffered();
        line_feed = state.out.bytes.find('\n', state.consumed + searched);
        if (line_feed != std::string::npos) return true;
        searched = available;
        too_long = available > max_bytes;
        // The output's end makes what is left the last line.
        return too_long || (!state.out.open && available > 0);
    };
    auto found = co_await state.pump_async(nothing, deadline, false, line_ready);
    if (!found) co_return std::unexpected(found.error());
    // The output ended without a line feed, so the rest is the last line: after "ab", line feed,
    // "cd" and the end, the calls give "ab", then "cd", then `closed`. A rest longer than the
    // maximum is still the output limit.
    if (line_feed == std::string::npos && !too_long) co_return state.take(state.buffered(), 0);
    if (too_long || line_feed - state.consumed > max_bytes)
        co_return state.fail(ChildError::output_limit);
    co_return state.take(line_feed - state.consumed, 1);
}

Task<std::expected<std::string, ChildError>> PipedChild::read_to_end_async(TimePoint deadline) {
    impl& state = *impl_;
    auto output_ended = [&] { return !state.out.open; };
    auto ended = co_await state.pump_async(nothing, deadline, false, output_ended);
    if (!ended) co_return std::unexpected(ended.error());
    co_return state.take(state.buffered(), 0);
}

Task<std::expected<int, ChildError>> PipedChild::wait_async(TimePoint deadline) {
    impl& state = *impl_;
    std::optional<ChildError> unreadable;
    auto child_ended = state.ended_condition(unreadable);
    // Both outputs may close long before the child ends; the `true` keeps that from being reported
    // as `closed`.
    auto ended = co_await state.pump_async(nothing, deadline, true, child_ended);
    if (!ended) co_return std::unexpected(ended.error());
    if (unreadable) co_return std::unexpected(*unreadable);
    co_return finish();
}

Task<std::expected<int, ChildError>> PipedChild::finish_async() {
    impl& state = *impl_;
    if (state.failure) co_return std::unexpected(*state.failure);
    state.child.kill_group();
    // Its outputs are no longer read: the child is ending.
    state.out.open = false;
    // With both streams marked as ended the pump neither reads nor watches them, so what the dying
    // child still sent cannot turn its end into an output limit.
    state.err.open = false;
    // The pump takes the earlier of the two deadlines, so the one for the child's life must be
    // lifted too, or a child already past it would give `timed_out` instead of its wait status.
    state.life_deadline = TimePoint::max();
    std::optional<ChildError> unreadable;
    auto child_ended = state.ended_condition(unreadable);
    auto ended = co_await state.pump_async(nothing, TimePoint::max(), true, child_ended);
    if (!ended) co_return std::unexpected(ended.error());
    if (unreadable) co_return std::unexpected(*unreadable);
    // Reached only once the child has ended, so reaping it does not hold the thread for a process
    // that is still running.
    co_return finish();
}

}  // namespace torvi::platform
