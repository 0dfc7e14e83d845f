// Serving one accepted connection: its one request frame and its one response frame. Each is
// taken as far as the socket allows at once, without waiting (a client sends its frame with
// the connection, and the response fits the socket's buffer), and only what remains waits on
// the socket, in a task. Internal to the server.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "torvi/control/file_handle.h"
#include "torvi/control/records.h"
#include "torvi/platform/async.h"

namespace torvi_control {

using Socket = boost::asio::local::stream_protocol::socket;

// One accepted connection. It becomes an asio socket, registered with the reactor, only when
// a step must wait for it: a frame that is there at once, and a response the socket takes at
// once, need no registration. Closed when dropped.
class Connection {
  public:
    Connection(FileHandle descriptor, torvi::platform::Executor executor)
        : fd_(descriptor.get()), descriptor_(std::move(descriptor)), socket_(std::move(executor)) {}

    // The same descriptor before and after it becomes the socket.
    int fd() const { return fd_; }

    // The socket to wait on; none when the reactor refuses the descriptor.
    Socket* waitable();

    void close();

  private:
    int fd_;
    FileHandle descriptor_;
    Socket socket_;
};

// The connection's one request frame, read in as many pieces as it comes in.
class RequestReader {
  public:
    explicit RequestReader(const std::string& capability) : capability_(capability) {}

    // Reads what the socket holds now, without waiting: the Request (or the failure Response
    // to send) once the frame is whole or refused; none while more is to come.
    std::optional<std::expected<Request, Response>> read_available(int fd);

    // Reads on, waiting for the socket, until the frame is whole or refused.
    torvi::platform::Task<std::expected<Request, Response>> read_rest(Socket& socket);

  private:
    const std::string& capability_;
    std::array<unsigned char, 4> prefix_{};
    std::size_t prefix_filled_ = 0;
    std::string body_;
    std::size_t body_filled_ = 0;
};

// The length-prefixed Response (or the fixed too-large failure in its place), written in as
// many pieces as the socket takes.
class ResponseWriter {
  public:
    explicit ResponseWriter(const Response& response);

    // Writes what the socket takes now, without waiting; true once all is written or writing
    // failed (nothing more can be sent).
    bool write_available(int fd);

    // Writes on, waiting for the socket, until all is written or writing fails.
    torvi::platform::Task<void> write_rest(Socket& socket);

  private:
    std::string frame_;
    std::size_t written_ = 0;
    bool failed_ = false;
};

// The Request of the connection's one frame, or the failure Response to send.
torvi::platform::Task<std::expected<Request, Response>> read_request(Socket& socket,
                                                                     const std::string& capability);

// Writes the length-prefixed Response (or the fixed too-large failure in its place).
torvi::platform::Task<void> write_response(Socket& socket, const Response& response);

}  // namespace torvi_control
