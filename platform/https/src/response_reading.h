#pragma once
// Reading one HTTP/1.1 response from a stream: its head (status line and headers) within
// `http_head_limit`, then its body within the caller's limit, counted after chunked decoding.
// Templated on the stream, so that the HTTPS client reads its TLS or TCP connection and
// `read_response_from_bytes` reads memory through the same code. `expired()` says whether the
// caller's deadline has closed the stream: a read that failed after it is the deadline's.
//
// Thread contract: one stream, buffer and parser belong to one task at a time.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "torvi/platform/async.h"
#include "torvi/platform/http_client.h"
#include "torvi/platform/http_response_from_bytes.h"

namespace torvi::platform::detail {

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The body is read through a buffer of this size, so no more than this is held beyond `limit`.
inline constexpr std::size_t response_read_piece = 16 * 1024;

// A parser for one response, with the head limit set and no limit of Beast's own on the body
// (the reader counts it); for a HEAD request the body is skipped.
inline std::unique_ptr<ResponseParser> make_response_parser(bool head_request) {
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(static_cast<std::uint32_t>(http_head_limit));
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    return parser;
}

// Cancellation of the calling task arrives as operation_aborted: rethrow it so that the task
// is abandoned instead of carrying on with a failure value.
inline void rethrow_if_cancelled(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

inline HttpError http_failure(HttpErrorKind kind, const boost::system::error_code& ec) {
    return {kind, ec.message()};
}

// Reads the status line and headers into `parser`. Failures: timeout, connection_broken (the
// stream ended before the head began, or was reset), protocol_error (anything else: a head cut
// short, since Beast cannot tell it from bytes that were never HTTP, and the head limit).
template <class Stream, class Expired>
Task<std::expected<void, HttpError>> read_response_head(Stream& stream,
                                                        boost::beast::flat_buffer& buffer,
                                                        ResponseParser& parser, Expired expired) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    auto [ec, read] = co_await http::async_read_header(stream, buffer, parser,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec && expired()) {
        co_return std::unexpected(HttpError{HttpErrorKind::timeout, "the reply's head"});
    }
    rethrow_if_cancelled(ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
        co_return std::unexpected(http_failure(HttpErrorKind::connection_broken, ec));
    }
    if (ec) co_return std::unexpected(http_failure(HttpErrorKind::protocol_error, ec));
    // Beast holds the status line and the fields to the limit each on its own, so a head of
    // nearly twice the limit passes it; the head as a whole is held to the limit here.
    if (read > http_head_limit) {
        co_return std::unexpected(
            http_failure(HttpErrorKind::protocol_error, http::error::header_limit));
    }
    co_return std::expected<void, HttpError>{};
}

// Reads the body after its head, stopping before more than `limit` bytes would be held.
template <class Stream, class Expired>
Task<HttpBody> read_response_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                  ResponseParser& parser, std::size_t limit, Expired expired) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    HttpBody body{HttpBody::Outcome::complete, {}};
    std::string piece(response_read_piece, '\0');
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [ec, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == http::error::need_buffer) ec = {};
        const bool timed_out = ec && expired();
        if (!timed_out) rethrow_if_cancelled(ec);
        const std::size_t got = piece.size() - parser.get().body().size;
        if (body.bytes.size() + got > limit) {
            body.outcome = HttpBody::Outcome::over_limit;
            co_return body;
        }
        body.bytes.append(piece.data(), got);
        if (ec) {
            body.outcome = timed_out ? HttpBody::Outcome::timed_out : HttpBody::Outcome::broken;
            co_return body;
        }
    }
    co_return body;
}

// The head's fields in the order received.
inline std::vector<HttpHeader> response_headers(const ResponseParser& parser) {
    std::vector<HttpHeader> headers;
    for (const auto& field : parser.get()) {
        headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return headers;
}

}  // namespace torvi::platform::detail
