/*
 * Opens a Unix stream socket that only its owner may connect to, and takes connections from a
 * listener one at a time. listen_private is a short run of system calls that ends in a bare
 * descriptor or in the step that failed. accept_connection works on an asio acceptor but calls
 * accept4 itself, and turns to the reactor only to wait once no connection is pending.
 */
#include "torvi/platform/local_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "torvi/platform/timer.h"

namespace torvi::platform {

std::expected<int, ListenStep> listen_private(const std::string& path, int backlog) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The byte after the path stays zero from the initialisation above and ends it: on Linux
    // sun_path holds 108 bytes, so a path of 107 fits and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) return std::unexpected(ListenStep::address);
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(ListenStep::bind);
    auto fail = [fd](ListenStep step) {
        ::close(fd);
        return std::unexpected(step);
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(ListenStep::bind);
    // Must come before listen: until then no connection can be made, so none arrives while the
    // node still has the mode bind gave it.
    if (::chmod(path.c_str(), 0600) != 0) return fail(ListenStep::protect);
    if (::listen(fd, backlog) != 0) return fail(ListenStep::listen);
    return fd;
}

Task<std::optional<int>> accept_connection(boost::asio::local::stream_protocol::acceptor& listener) {
    namespace asio = boost::asio;
    for (;;) {
        // The listener must itself be non-blocking, or this call would hold the executor's thread
        // instead of reporting EAGAIN.
        const int fd =
            ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) co_return fd;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory for now: the listener stays, and accepting resumes once
        // a connection or another user of descriptors lets go.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            co_await sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::nullopt;
        boost::system::error_code error;
        co_await listener.async_wait(asio::socket_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
        // A stopped task must unwind, not carry on with a failure value.
        if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        if (error) co_return std::nullopt;
    }
}

}  // namespace torvi::platform
