/*
 * Moves one request frame in and one response frame out over a non-blocking exchange. The reader
 * and the writer keep their progress in members, so the same step can be called again after a
 * partial transfer and carries on where it stopped. The tasks repeat that step and wait for the
 * socket between attempts. A stop leaves these waits as an exception, while other wait errors end
 * the transfer.
 */
#include "serve.h"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

#include "frame.h"
#include "torvi/control/sentences.h"
#include "torvi/crypto/constant_time.h"

namespace torvi_control {
namespace asio = boost::asio;
using torvi::platform::Task;

namespace {

// A stopped task must unwind, not carry on with a failure value.
void rethrow_cancellation(const boost::system::error_code& error) {
    // Other errors fall through, and socket_ready then reports them as false.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

// The shared answer for a broken stream, a failed wait, an empty frame and an envelope that does
// not parse.
Response invalid_request() {
    return Response::failure(codes::invalid_request, messages::invalid_request);
}

enum class Filled { whole, later, failed };

// Fills `buffer` from `filled` on with what the socket holds now.
Filled receive_available(int fd, unsigned char* buffer, std::size_t size, std::size_t& filled) {
    // Progress stays in the caller's count, so a later call resumes there. EINTR matches no branch
    // below and just repeats the loop.
    while (filled < size) {
        const ssize_t got = ::recv(fd, buffer + filled, size - filled, MSG_DONTWAIT);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return Filled::failed;  // the end of the stream before the frame's end
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Filled::later;
        } else if (errno != EINTR) {
            return Filled::failed;
        }
    }
    return Filled::whole;
}

// Waits until the socket is ready for `what`; false when it cannot be (a stop unwinds).
Task<bool> socket_ready(Socket& socket, asio::socket_base::wait_type what) {
    boost::system::error_code error;
    // redirect_error stores the error instead of throwing it, which lets the next line throw for a
    // stop alone.
    co_await socket.async_wait(what, asio::redirect_error(asio::use_awaitable, error));
    rethrow_cancellation(error);
    co_return !error;
}

}  // namespace

// Ownership moves only after assign succeeds: on failure descriptor_ still closes the descriptor,
// and after success release() prevents a second close. Further calls return the same socket.
Socket* Connection::waitable() {
    if (socket_.is_open()) return &socket_;
    boost::system::error_code error;
    socket_.assign(asio::local::stream_protocol(), descriptor_.get(), error);
    if (error) return nullptr;
    (void)descriptor_.release();
    return &socket_;
}

void Connection::close() {
    // Either member may own the descriptor at this point, so both are closed.
    boost::system::error_code ignored;
    socket_.close(ignored);
    descriptor_.reset();
}

std::optional<std::expected<Request, Response>> RequestReader::read_available(int fd) {
    // Skipped once the prefix is whole; running it again would wipe body bytes already received.
    // If 2 of the 4 bytes have come, the call returns none and the next one continues at the
    // third.
    if (prefix_filled_ < prefix_.size()) {
        const Filled prefix = receive_available(fd, prefix_.data(), prefix_.size(), prefix_filled_);
        if (prefix == Filled::failed) return std::unexpected(invalid_request());
        if (prefix == Filled::later) return std::nullopt;
        const std::uint32_t length = frame::decode_length(prefix_);
        // An empty frame is no request at all, not one that is too large.
        if (length == 0) return std::unexpected(invalid_request());
        // Comes before the assign below, so the limit also bounds the allocation.
        if (length > frame::kMaxRequest)
            return std::unexpected(
                Response::failure(codes::request_too_large, messages::request_too_large));
        body_.assign(length, '\0');
    }
    const Filled body = receive_available(fd, reinterpret_cast<unsigned char*>(body_.data()),
                                          body_.size(), body_filled_);
    if (body == Filled::failed) return std::unexpected(invalid_request());
    if (body == Filled::later) return std::nullopt;

    auto envelope = read_envelope(body_);
    if (!envelope) return std::unexpected(invalid_request());
    // The request leaves the reader only after its capability has matched.
    if (!torvi::crypto::same_capability(envelope->capability, capability_))
        return std::unexpected(
            Response::failure(codes::unauthorized, messages::capability_invalid));
    return std::move(envelope->request);
}

Task<std::expected<Request, Response>> RequestReader::read_rest(Socket& socket) {
    for (;;) {
        // Tries before waiting, so bytes already in the socket are used at once.
        if (auto done = read_available(socket.native_handle())) co_return std::move(*done);
        const bool ready = co_await socket_ready(socket, asio::socket_base::wait_read);
        if (!ready) co_return std::unexpected(invalid_request());
    }
}

ResponseWriter::ResponseWriter(const Response& response) {
    auto encoded = encode_bounded(response, frame::kMaxResponse);
    std::string body =
        encoded
            ? std::move(*encoded)
            : encode(Response::failure(codes::response_too_large, messages::response_too_large));
    const auto prefix = frame::encode_length(static_cast<std::uint32_t>(body.size()));
    // Prefix and body share one buffer, so a single offset tracks both. A body of 300 bytes gets
    // the prefix 00 00 01 2C and makes a frame of 304.
    frame_.reserve(prefix.size() + body.size());
    frame_.append(prefix.begin(), prefix.end());
    frame_ += body;
}

bool ResponseWriter::write_available(int fd) {
    while (!failed_ && written_ < frame_.size()) {
        // MSG_NOSIGNAL: a client that has gone gives EPIPE, never SIGPIPE.
        const ssize_t put = ::send(fd, frame_.data() + written_, frame_.size() - written_,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) {
            written_ += static_cast<std::size_t>(put);
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else if (put == 0 || errno != EINTR) {
            // Ends the loop and makes later calls return true at once, without another send.
            failed_ = true;
        }
    }
    return true;
}

Task<void> ResponseWriter::write_rest(Socket& socket) {
    for (;;) {
        if (write_available(socket.native_handle())) co_return;
        // Awaited on its own line: g++ 12 resumes a frame wrongly with the await in a condition.
        const bool ready = co_await socket_ready(socket, asio::socket_base::wait_write);
        // A failed wait ends the task quietly; the caller is not told that the response was cut
        // short.
        if (!ready) co_return;
    }
}

// Both arguments are references used across suspensions, so the caller must keep them alive until
// the task ends.
Task<std::expected<Request, Response>> read_request(Socket& socket, const std::string& capability) {
    RequestReader reader(capability);
    co_return co_await reader.read_rest(socket);
}

Task<void> write_response(Socket& socket, const Response& response) {
    // The response is encoded here in full; from then on only the socket has to stay alive.
    ResponseWriter writer(response);
    co_await writer.write_rest(socket);
}

}  // namespace torvi_control
