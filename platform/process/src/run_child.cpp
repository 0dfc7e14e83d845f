#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "spawned_child.h"
#include "torvi/platform/child_process.h"

extern char** environ;

namespace torvi::platform {
namespace {

constexpr std::size_t chunk_bytes = 8192;

// One output pipe being drained: its bytes (when kept), their count, and
// whether end of file was seen.
struct Stream {
    int fd;
    StreamLimit limit;
    std::string bytes;
    std::size_t count = 0;
    bool open = true;
};

// Reads until the pipe has nothing waiting or reports end of file.
std::expected<void, ChildError> drain(Stream& stream) {
    char chunk[chunk_bytes];
    while (stream.open) {
        const ssize_t got = ::read(stream.fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return std::unexpected(ChildError::read);
        }
        if (got == 0) {
            stream.open = false;
            return {};
        }
        const auto size = static_cast<std::size_t>(got);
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

std::expected<ChildOutput, ChildError> watch(SpawnedChild& child, const ChildLimits& limits) {
    Stream out{.fd = child.standard_output(), .limit = limits.standard_output, .bytes = {}};
    Stream err{.fd = child.standard_error(), .limit = limits.standard_error, .bytes = {}};
    bool ended = false;
    while (out.open || err.open || !ended) {
        pollfd watched[3];
        nfds_t count = 0;
        if (out.open) watched[count++] = {.fd = out.fd, .events = POLLIN, .revents = 0};
        if (err.open) watched[count++] = {.fd = err.fd, .events = POLLIN, .revents = 0};
        if (!ended) watched[count++] = {.fd = child.pidfd(), .events = POLLIN, .revents = 0};

        const int timeout = poll_timeout(limits.deadline);
        if (timeout == 0) return std::unexpected(ChildError::timed_out);
        const int ready = ::poll(watched, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ChildError::read);
        }
        if (ready == 0) continue;  // the deadline check above decides

        if (auto drained = drain(out); !drained) return std::unexpected(drained.error());
        if (auto drained = drain(err); !drained) return std::unexpected(drained.error());
        if (!ended) {
            auto state = child.ended();
            if (!state) return std::unexpected(state.error());
            ended = *state;
        }
    }
    return ChildOutput{.standard_output = std::move(out.bytes),
                       .standard_error = std::move(err.bytes),
                       .standard_output_bytes = out.count,
                       .standard_error_bytes = err.count,
                       .wait_status = 0};
}

}  // namespace

std::expected<ChildOutput, ChildError> run_child(const ChildCommand& command,
                                                 const ChildLimits& limits) {
    if (std::chrono::steady_clock::now() >= limits.deadline)
        return std::unexpected(ChildError::timed_out);
    auto child = SpawnedChild::spawn(command);
    if (!child) return std::unexpected(child.error());

    auto output = watch(*child, limits);
    // Ends the group and reaps the child on every path, success included.
    auto status = child->finish();
    if (!output) return output;
    if (!status) return std::unexpected(status.error());
    output->wait_status = *status;
    return output;
}

std::vector<std::string> inherited_environment() {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        result.emplace_back(*entry);
    return result;
}

}  // namespace torvi::platform
