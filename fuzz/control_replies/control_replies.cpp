// Fuzz target for the control channel's response frame as the client reads it (`read_reply`): a
// 4-byte length, then that many bytes of Response. The bytes arrive through a real socket pair,
// closed after the last; what may not fit in the socket's buffer comes from a writing thread.
// The first input byte chooses how the rest is sent: as it is, or as the body of a frame of
// its own length; or, for two values, a frame of exactly the response limit or one byte over.
// Beyond not crashing: the reader takes the 4 bytes of the length and, only when the length is
// within the limit, exactly that many more; each refusal is the one failure its bytes call for; a
// read Response is the body's, and written again by the server's writer it reads back equal.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "frame.h"
#include "reply.h"
#include "serve.h"
#include "torvi/control/sentences.h"
#include "../fuzz_target.h"

namespace control_replies_fuzz {

namespace {

namespace control = torvi_control;
namespace sentences = control::sentences;

void check(bool property) {
    if (!property) std::abort();
}

struct Pair {
    int reader = -1;
    int writer = -1;
    Pair() {
        int ends[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        reader = ends[0];
        writer = ends[1];
    }
    ~Pair() {
        if (reader >= 0) ::close(reader);
        if (writer >= 0) ::close(writer);
    }
};

// The fuzzer's timer signal may interrupt a blocked send or read of the harness.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        check(put > 0);
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

// What is still unread on the connection, up to the writer's close.
std::size_t drain(int fd) {
    std::size_t left = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        check(got >= 0);
        if (got == 0) return left;
        left += static_cast<std::size_t>(got);
    }
}

control::Deadline deadline() {
    return control::Clock::now() + std::chrono::seconds(30);
}

bool failed_with(const std::expected<control::Response, control::RequestError>& reply,
                 std::string_view sentence) {
    if (reply) return false;
    const auto* failed = std::get_if<control::Failed>(&reply.error());
    return failed != nullptr && failed->sentence == sentence;
}

// A named coroutine: g++ 12 cannot emit one written as a lambda inside an extern "C" function.
torvi::platform::Task<void> write_reply(control::Socket& socket,
                                        const control::Response& response) {
    co_await control::write_response(socket, response);
    socket.close();
}

// The Response as the server's writer sends it, read back by the client's reader.
// What a fresh socket pair's buffer surely holds, so that the writing needs no thread.
constexpr std::size_t buffered = 64 * 1024;

// Runs `write` and then `read` on this thread when `bytes` fit in the buffer, otherwise both at
// once, `write` on a thread of its own.
template <class Write, class Read>
void write_beside(std::size_t bytes, Write write, Read read) {
    if (bytes <= buffered) {
        write();
        read();
        return;
    }
    std::thread writer(write);
    read();
    writer.join();
}

void check_written_again(const control::Response& response) {
    Pair pair;
    boost::asio::io_context loop;
    control::Socket socket(loop, boost::asio::local::stream_protocol(), pair.writer);
    pair.writer = -1;
    boost::asio::co_spawn(loop, write_reply(socket, response), boost::asio::detached);
    const auto encoded = control::encode_bounded(response, control::frame::kMaxResponse);
    const bool fits = encoded.has_value();
    std::expected<control::Response, control::RequestError> again;
    std::size_t left = 0;
    write_beside(
        4 + (fits ? encoded->size() : 0), [&loop] { loop.run(); },
        [&] {
            again = control::read_reply(pair.reader, deadline());
            left = drain(pair.reader);
        });
    check(left == 0);
    check(again &&
          *again == (fits ? response
                          : control::Response::failure(control::codes::response_too_large,
                                                       control::messages::response_too_large)));
}

}  // namespace

TORVI_FUZZ_TARGET(data, size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string sent;
    if (data[0] >= 0xFE) {
        // Fixed bytes, so that the fuzzer keeps no costly variants: a valid Response padded to
        // exactly the limit, or a length one byte over it followed by as many bytes to leave.
        const bool over = data[0] == 0xFF;
        const std::uint32_t length = control::frame::kMaxResponse + (over ? 1 : 0);
        const auto prefix = control::frame::encode_length(length);
        sent.assign(prefix.begin(), prefix.end());
        sent += over ? "{\"ok\":" : "{\"ok\":true}";
        sent.resize(4 + std::size_t{length}, ' ');
    } else if (data[0] % 2 == 0) {
        sent = rest;
    } else {
        const auto prefix = control::frame::encode_length(static_cast<std::uint32_t>(rest.size()));
        sent.assign(prefix.begin(), prefix.end());
        sent += rest;
    }

    Pair pair;
    std::expected<control::Response, control::RequestError> reply;
    std::size_t taken = 0;
    write_beside(
        sent.size(),
        [&] {
            send_all(pair.writer, sent);
            ::shutdown(pair.writer, SHUT_WR);
        },
        [&] {
            reply = control::read_reply(pair.reader, deadline());
            taken = sent.size() - drain(pair.reader);
        });

    if (sent.size() < 4) {
        check(failed_with(reply, sentences::incomplete_response) && taken == sent.size());
        return 0;
    }
    std::array<unsigned char, 4> prefix{};
    std::copy_n(sent.begin(), 4, prefix.begin());
    const std::uint32_t length = control::frame::decode_length(prefix);
    if (length == 0 || length > control::frame::kMaxResponse) {
        check(failed_with(reply, sentences::response_size) && taken == 4);
        return 0;
    }
    if (sent.size() - 4 < length) {
        check(failed_with(reply, sentences::incomplete_response) && taken == sent.size());
        return 0;
    }
    check(taken == 4 + std::size_t{length});
    const auto body = control::read_response(std::string_view(sent).substr(4, length));
    if (!body) {
        check(failed_with(reply, sentences::malformed_response));
        return 0;
    }
    check(reply && *reply == *body);
    check_written_again(*reply);
    return 0;
}

}  // namespace control_replies_fuzz
