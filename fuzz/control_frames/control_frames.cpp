// Fuzz target for the control channel's request frame as the server reads it from a connection
// (`read_request`): a 4-byte length, then that many bytes of envelope. The bytes arrive through
// a real socket pair, closed after the last. A frame read is exactly its length and nothing past
// it; a request read, enveloped again, reads back equal; a refused frame gives one of the
// server's own failures, with its sentence.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "serve.h"
#include "torvi/control/records.h"
#include "torvi/control/sentences.h"
#include "../fuzz_target.h"

namespace control_frames_fuzz {

namespace {

namespace control = torvi_control;

void check(bool property) {
    if (!property) std::abort();
}

// The capability the server holds; the corpus's envelopes carry it.
const std::string capability(64, 'a');

bool own_failure(const control::Response& response) {
    namespace codes = control::codes;
    namespace messages = control::messages;
    if (response.ok || !response.error) return false;
    const auto& [code, message] = *response.error;
    return (code == codes::invalid_request && message == messages::invalid_request) ||
           (code == codes::request_too_large && message == messages::request_too_large) ||
           (code == codes::unauthorized && message == messages::capability_invalid);
}

using Read = std::expected<control::Request, control::Response>;

// A named coroutine: g++ 12 cannot emit one written as a lambda inside an extern "C" function.
torvi::platform::Task<void> read_frame(control::Socket& socket, std::optional<Read>& read) {
    read = co_await control::read_request(socket, capability);
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    // More than the largest frame is never read: the socket's buffer must hold what is sent.
    if (size > 4 + control::kMaxRequestBody + 1024) return 0;
    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    check(::write(ends[1], data, size) == static_cast<ssize_t>(size));
    ::close(ends[1]);

    boost::asio::io_context loop;
    control::Socket socket(loop, boost::asio::local::stream_protocol(), ends[0]);
    std::optional<Read> read;
    boost::asio::co_spawn(loop, read_frame(socket, read), boost::asio::detached);
    loop.run();
    check(read.has_value());

    int unread = 0;
    check(::ioctl(socket.native_handle(), FIONREAD, &unread) == 0);
    const std::size_t taken = size - static_cast<std::size_t>(unread);
    check(taken <= 4 + control::kMaxRequestBody);
    if (!*read) {
        check(own_failure(read->error()));
        return 0;
    }
    const std::uint32_t length = std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                 std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]};
    check(taken == 4 + std::size_t{length});
    const std::string_view body(reinterpret_cast<const char*>(data) + 4, length);
    const auto envelope = control::read_envelope(body);
    check(envelope && envelope->capability == capability && envelope->request == **read);
    const auto again =
        control::read_envelope(control::encode(control::Envelope{capability, **read}));
    check(again && again->request == **read);
    return 0;
}

}  // namespace control_frames_fuzz
