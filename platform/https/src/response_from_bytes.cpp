/*
 * Runs the HTTP response reader over bytes already in memory and returns the status, headers, head
 * size and body it finds. The public function starts one coroutine on an event loop of its own and
 * runs that loop until nothing is left to do, so the caller sees a plain blocking call. The
 * coroutine reads the head and then the body from the same stream; the buffer between them carries
 * bytes read past the head into the body read.
 */
#include "torvi/platform/http_response_from_bytes.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <algorithm>
#include <utility>

#include "response_reading.h"

namespace torvi::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A read-only stream over bytes in memory, handing out at most `piece` bytes per read and
// then the end of the stream, as a connection closed after its last byte would.
class MemoryStream {
  public:
    using executor_type = asio::any_io_executor;

    // A piece of 0 is raised to 1: a read that copied nothing and reported no error would never
    // bring the reader nearer the end.
    MemoryStream(executor_type executor, std::string_view bytes, std::size_t piece)
        : executor_(std::move(executor)), bytes_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}

    executor_type get_executor() const noexcept { return executor_; }

    // Bytes handed out so far.
    std::size_t taken() const { return taken_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                error_code ec;
                std::size_t copied = 0;
                // A read with no room completes with zero bytes and no error, even at the end;
                // only a read that could have taken bytes reports eof.
                if (asio::buffer_size(into) != 0) {
                    const std::size_t left = bytes_.size() - taken_;
                    if (left == 0) {
                        ec = asio::error::eof;
                    } else {
                        copied = asio::buffer_copy(
                            into, asio::buffer(bytes_.data() + taken_, std::min(piece_, left)));
                        taken_ += copied;
                    }
                }
                // Completed through the executor, never inside the call, as a socket would.
                asio::post(executor_,
                           boost::beast::bind_front_handler(std::move(handler), ec, copied));
            },
            token, buffers);
    }

  private:
    executor_type executor_;
    std::string_view bytes_;
    std::size_t piece_;
    std::size_t taken_ = 0;
};

Task<std::expected<ResponseFromBytes, HttpError>> read_all(MemoryStream& stream,
                                                           const ResponseFeed& feed) {
    const auto no_deadline = [] { return false; };
    boost::beast::flat_buffer buffer;
    auto parser = detail::make_response_parser(feed.head_request);
    auto head = co_await detail::read_response_head(stream, buffer, *parser, no_deadline);
    if (!head) co_return std::unexpected(head.error());

    ResponseFromBytes response;
    // The last read may run past the head, and those bytes wait in `buffer`: 45 taken with 5 left
    // over means a head of 40. This must come before the body read, which drains the buffer and
    // takes more.
    response.head_bytes = stream.taken() - buffer.size();
    response.status = static_cast<int>(parser->get().result_int());
    response.headers = detail::response_headers(*parser);
    if (auto length = parser->content_length()) response.content_length = *length;
    response.body =
        co_await detail::read_response_body(stream, buffer, *parser, feed.body_limit, no_deadline);
    co_return response;
}

}  // namespace

std::expected<ResponseFromBytes, HttpError> read_response_from_bytes(std::string_view bytes,
                                                                     const ResponseFeed& feed) {
    asio::io_context loop;
    MemoryStream stream(loop.get_executor(), bytes, feed.piece);
    std::optional<std::expected<ResponseFromBytes, HttpError>> result;
    asio::co_spawn(
        loop, [&]() -> Task<void> { result = co_await read_all(stream, feed); }, asio::detached);
    loop.run();
    // An exception in the coroutine is dropped by `detached` and leaves `result` empty, so it is
    // reported here as a protocol error.
    if (!result)
        return std::unexpected(HttpError{HttpErrorKind::protocol_error, "reading stopped"});
    return std::move(*result);
}

}  // namespace torvi::platform
