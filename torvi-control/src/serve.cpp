#include "serve.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <vector>

#include "frame.h"
#include "torvi/control/sentences.h"
#include "torvi/crypto/constant_time.h"

namespace torvi_control {
namespace asio = boost::asio;
using torvi::platform::Task;

namespace {

// A stopped task must unwind, not carry on with a failure value.
void rethrow_cancellation(const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

Response invalid_request() {
    return Response::failure(codes::invalid_request, messages::invalid_request);
}

}  // namespace

Task<std::expected<Request, Response>> read_request(Socket& socket, const std::string& capability) {
    boost::system::error_code error;
    std::array<unsigned char, 4> prefix{};
    co_await asio::async_read(socket, asio::buffer(prefix),
                              asio::redirect_error(asio::use_awaitable, error));
    rethrow_cancellation(error);
    if (error) co_return std::unexpected(invalid_request());

    std::uint32_t length = frame::decode_length(prefix);
    if (length == 0 || length > frame::kMaxRequest)
        co_return std::unexpected(
            Response::failure(codes::request_too_large, messages::request_too_large));

    std::string body(length, '\0');
    co_await asio::async_read(socket, asio::buffer(body),
                              asio::redirect_error(asio::use_awaitable, error));
    rethrow_cancellation(error);
    if (error) co_return std::unexpected(invalid_request());

    auto envelope = read_envelope(body);
    if (!envelope) co_return std::unexpected(invalid_request());
    if (!torvi::crypto::same_capability(envelope->capability, capability))
        co_return std::unexpected(
            Response::failure(codes::unauthorized, messages::capability_invalid));
    co_return std::move(envelope->request);
}

Task<void> write_response(Socket& socket, const Response& response) {
    auto encoded = encode_bounded(response, frame::kMaxResponse);
    std::string body =
        encoded
            ? std::move(*encoded)
            : encode(Response::failure(codes::response_too_large, messages::response_too_large));
    auto prefix = frame::encode_length(static_cast<std::uint32_t>(body.size()));
    std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(body)};
    boost::system::error_code error;
    co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, error));
    rethrow_cancellation(error);
}

}  // namespace torvi_control
