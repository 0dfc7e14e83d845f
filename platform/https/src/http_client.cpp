/*
 * Carries one HTTP/1.1 exchange from a request to its reply over a pooled or newly opened
 * connection. `send` checks the request, takes an idle connection for the same scheme and host or
 * opens one, then writes the request and reads the reply's head. A reply with a body keeps the
 * connection and parser until `read_body` has run, and only a fully read keep-alive connection
 * goes back to the pool. All stream work runs on the connection's own strand, while the pool is
 * guarded by a mutex. One deadline, fixed when `send` starts, covers everything up to the end of
 * the body.
 */
#include "torvi/platform/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <sstream>
#include <utility>

#include <openssl/err.h>
#include <poll.h>

#include "torvi/platform/detail/endpoint.h"
#include "torvi/platform/detail/tls_client.h"
#include "torvi/platform/on_strand.h"
#include "torvi/platform/runtime.h"
#include "response_reading.h"

namespace torvi::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Awaits made with this token return the error code as a value instead of throwing, so every one
// of them must be followed by a look at its error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Counts the idle connections of the whole pool, whatever their hosts; connections in use are not
// counted.
constexpr std::size_t idle_limit = 4;

// The casts matter: `tolower` is undefined for a negative `char`, which a byte above 127 can be.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The length 3 is given because the literal would otherwise end at its NUL. A CR or LF let through
// would end the header line early and turn the rest of the value into a line of its own.
bool safe_header_text(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using detail::rethrow_if_cancelled;
HttpError failure(HttpErrorKind kind, const error_code& ec) {
    return detail::http_failure(kind, ec);
}

// The category is checked first, since the number means an OpenSSL reason only for an SSL error;
// the same value from the socket layer would be misread.
HttpErrorKind tls_failure_kind(const error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        return HttpErrorKind::certificate_rejected;
    }
    return HttpErrorKind::tls_failed;
}

// Exactly one of `plain` and `secured` is engaged, chosen at construction and kept for life. Both
// streams are built on `strand`, so their completions run there, and code that touches them has to
// run there too while an exchange is under way.
struct Connection {
    using Strand = asio::strand<asio::any_io_executor>;

    Connection(Strand s, std::string k, bool secure, asio::ssl::context& tls)
        : strand(std::move(s)), key(std::move(k)) {
        // Beast reads as much as the buffer has room for, and at least 512 bytes: from an
        // empty buffer a reply arrives 512 bytes per read, each a turn through the reactor.
        buffer.reserve(detail::response_read_piece);
        if (secure) {
            secured.emplace(beast::tcp_stream(strand), tls);
        } else {
            plain.emplace(strand);
        }
    }

    // The TCP layer carries the expiry and the socket, so timeouts and closing go through here for
    // both kinds of connection.
    beast::tcp_stream& lowest() { return secured ? beast::get_lowest_layer(*secured) : *plain; }

    // An idle keep-alive connection that has become readable was closed by the server (or
    // holds stray bytes): it must not carry another request.
    bool reusable() {
        // Bytes left over from the last exchange would be parsed as the start of the next reply.
        if (buffer.size() != 0) return false;
        auto& socket = lowest().socket();
        if (!socket.is_open()) return false;
        // A zero timeout makes this a question, not a wait. Only a result of 0, meaning nothing to
        // report, passes: data, a hang-up, a socket error and a failed poll (-1) all refuse the
        // connection.
        pollfd probe{socket.native_handle(), POLLIN, 0};
        return ::poll(&probe, 1, 0) == 0;
    }

    Strand strand;
    std::string key;
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secured;
    beast::flat_buffer buffer;
};

using Parser = detail::ResponseParser;

// The endpoint of a host written as an IP address with a decimal port, which is what the
// resolver would answer for it; none for a name.
std::optional<tcp::endpoint> numeric_endpoint(const detail::Endpoint& where) {
    // The error-code overload makes a host name an ordinary outcome here instead of an exception;
    // the caller then turns to the resolver.
    error_code invalid;
    const asio::ip::address address = asio::ip::make_address(where.host, invalid);
    if (invalid) return std::nullopt;
    unsigned port = 0;
    const char* end = where.port.data() + where.port.size();
    auto [stop, parsed] = std::from_chars(where.port.data(), end, port);
    // The whole text must be a number in range: "443" gives 443, "80x" stops before the end, an
    // empty port fails to parse, and "70000" parses but would be cut to another port by the cast
    // below.
    if (parsed != std::errc() || stop != end || port > 65535) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Holds only connections that no exchange is using. Taking one removes it, so two requests cannot
// share a connection at the same time.
struct Pool {
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> idle;

    // Each match leaves the list before it is probed, so a dead one is dropped on the way and the
    // search goes on to the next. Null means the caller has to open a connection.
    std::shared_ptr<Connection> take(const std::string& key) {
        std::lock_guard lock(mutex);
        for (auto it = idle.begin(); it != idle.end();) {
            if ((*it)->key != key) {
                ++it;
                continue;
            }
            auto connection = std::move(*it);
            it = idle.erase(it);
            if (connection->reusable()) return connection;
        }
        return nullptr;
    }

    void give_back(std::shared_ptr<Connection> connection) {
        std::lock_guard lock(mutex);
        // New entries go to the back, so the front has been idle longest: with four held, a fifth
        // pushes out the first, which closes once nothing else refers to it.
        if (idle.size() >= idle_limit) idle.erase(idle.begin());
        idle.push_back(std::move(connection));
    }
};

// Closes the connection when the request's deadline passes, with one timer for a whole phase of
// the exchange (the request and the reply's head; the body). The stream's own timeout arms and
// cancels a timer around every read and write (1,300 of each for the largest image frame), and
// each of those completions went to the runtime's shared queue and woke its other thread.
// Made and dropped on the connection's strand, where the timer's handler runs too.
class DeadlineGuard {
public:
    DeadlineGuard(const std::shared_ptr<Connection>& connection, Clock::time_point deadline)
        : timer_(connection->strand, deadline) {
        // The stream keeps the expiry set while connecting. Left in place, it would cut off a
        // later exchange on a reused connection as soon as that old moment had passed.
        connection->lowest().expires_never();
        // A cancelled wait still completes later, after the guard may be gone, so the handler
        // shares ownership of the connection and the state and does not touch the guard.
        timer_.async_wait([connection, state = state_](const error_code& ec) {
            // A handler queued just as the phase ended must not close a connection that has
            // gone back to the pool.
            if (ec || state->over) return;
            // Closing makes the pending read or write end with an error; this flag is what tells
            // that error from a connection the server broke.
            state->expired = true;
            connection->lowest().close();
        });
    }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;
    ~DeadlineGuard() {
        state_->over = true;
        timer_.cancel();
    }

    // True once the deadline closed the connection: what failed after it is the deadline's.
    bool expired() const { return state_->expired; }

private:
    // Plain flags are enough because the guard and its handler both run on the strand.
    struct State {
        bool expired = false;
        bool over = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    asio::steady_timer timer_;
};

// Writes the request's head, then its body, each with one Asio write. Beast's message writer
// starts each TLS record as new work; Asio's write marks every step after its first as a
// continuation of the one before, so the records follow one another on one thread.
template <class Stream>
Task<std::expected<void, HttpError>> write_request(Stream& stream,
                                                   http::request<http::string_body>& request,
                                                   const DeadlineGuard& guard) {
    // The head is turned into text first, and that string has to outlive the write, as the Asio
    // buffer only points into it. As a local of the coroutine it stays alive across the await.
    std::ostringstream head;
    head << request.base();
    const std::string head_text = std::move(head).str();
    auto [write_error, head_written] =
        co_await asio::async_write(stream, asio::buffer(head_text), use_tuple);
    // An empty body needs no second write, and after a failed head the body is not tried. Its
    // error is stored in the same variable, so one check below serves both writes.
    if (!write_error && !request.body().empty()) {
        auto [body_error, body_written] =
            co_await asio::async_write(stream, asio::buffer(request.body()), use_tuple);
        write_error = body_error;
    }
    // Expiry is tested before the error, because the guard's close also shows up as a write error
    // and would be reported as connection_broken.
    if (guard.expired()) {
        co_return std::unexpected(HttpError{HttpErrorKind::timeout, "the request's write"});
    }
    rethrow_if_cancelled(write_error);
    if (write_error) co_return std::unexpected(failure(HttpErrorKind::connection_broken, write_error));
    co_return std::expected<void, HttpError>{};
}

// One guard spans the write and the reading of the head, so a server that accepts the request but
// never answers is cut off as well. It ends with this coroutine; the body phase arms another with
// the same deadline.
template <class Stream>
Task<std::expected<void, HttpError>> exchange_on(Stream& stream,
                                                 const std::shared_ptr<Connection>& connection,
                                                 http::request<http::string_body>& request,
                                                 Parser& parser, Clock::time_point deadline) {
    const DeadlineGuard guard(connection, deadline);
    auto written = co_await write_request(stream, request, guard);
    if (!written) co_return written;
    // Made outside the co_await expression: g++ 12 frees a temporary made inside one twice.
    const auto expired = [&] { return guard.expired(); };
    co_return co_await detail::read_response_head(stream, connection->buffer, parser, expired);
}

// The connection's buffer is the one the head was read through, so body bytes that arrived
// together with the head are still there to be used.
template <class Stream>
Task<HttpBody> read_body_on(Stream& stream, const std::shared_ptr<Connection>& connection,
                            Parser& parser, std::size_t limit, Clock::time_point deadline) {
    const DeadlineGuard guard(connection, deadline);
    const auto expired = [&] { return guard.expired(); };
    co_return co_await detail::read_response_body(stream, connection->buffer, parser, limit,
                                                  expired);
}

}  // namespace

// Shared by all copies of a client, which may send at the same time; that is why the counter is
// atomic.
struct HttpClient::impl {
    HttpClientSettings settings;
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<Pool> pool = std::make_shared<Pool>();
    std::atomic<std::size_t> opened = 0;

    Task<std::expected<std::shared_ptr<Connection>, HttpError>> open(
        const detail::Endpoint& endpoint, const std::string& key, Clock::time_point deadline);
};

// The pool is held weakly: a reply may outlive its client and still be read, its connection then
// closing instead of being kept. `deadline` is the moment set by `send`, so time the caller spends
// before reading the body counts too.
struct HttpResponse::impl {
    std::shared_ptr<Connection> connection;
    std::weak_ptr<Pool> pool;
    std::unique_ptr<Parser> parser;
    Clock::time_point deadline;
    int status = 0;
    std::vector<HttpHeader> headers;
    bool body_read = false;
    bool no_body = false;
};

// Defined here because the header only declares `impl`, and destroying or moving its owner needs
// the full type.
HttpResponse::HttpResponse(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

int HttpResponse::status() const { return impl_->status; }

const std::vector<HttpHeader>& HttpResponse::headers() const { return impl_->headers; }

// The view points into the stored header and is valid only while this reply keeps it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : impl_->headers) {
        if (same_name(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
    // The parser is gone after `close`, and the declared length with it; status and headers stay
    // readable.
    if (!impl_->parser) return std::nullopt;
    auto length = impl_->parser->content_length();
    if (!length) return std::nullopt;
    return *length;
}

void HttpResponse::close() {
    impl_->connection.reset();
    impl_->parser.reset();
}

Task<HttpBody> HttpResponse::read_body(std::size_t limit) {
    // This comes before the connection check because a bodiless reply holds no connection: `send`
    // has already returned or dropped it. Repeated calls therefore also give a complete, empty
    // body.
    if (impl_->no_body) co_return HttpBody{HttpBody::Outcome::complete, {}};
    if (!impl_->connection || impl_->body_read) co_return HttpBody{HttpBody::Outcome::broken, {}};
    impl_->body_read = true;
    std::shared_ptr<Connection> connection = impl_->connection;
    Parser& parser = *impl_->parser;
    const Clock::time_point deadline = impl_->deadline;
    // Everything is passed as a parameter and nothing captured: parameters live in the coroutine's
    // frame, captures only in the lambda object. The parser goes by reference, so the reply must
    // neither be closed nor destroyed until the read ends.
    auto read = [](std::shared_ptr<Connection> c, Parser& p, std::size_t max,
                   Clock::time_point until) -> Task<HttpBody> {
        if (c->secured) co_return co_await read_body_on(*c->secured, c, p, max, until);
        co_return co_await read_body_on(*c->plain, c, p, max, until);
    };
    HttpBody body = co_await on_strand(connection->strand, read(connection, parser, limit, deadline));
    // A body cut off by the limit leaves its remainder unread: with a limit of 1,000 and a body of
    // 5,000 bytes, the next reply would begin in the middle of this one. Such a connection is
    // dropped.
    const bool reuse = body.outcome == HttpBody::Outcome::complete && parser.keep_alive();
    impl_->connection.reset();
    if (reuse) {
        if (auto pool = impl_->pool.lock()) pool->give_back(std::move(connection));
    }
    co_return body;
}

// The TLS context is built once, before `settings` is moved away, and serves every connection of
// the client. Bad root certificates thus show here and not at the first request.
std::expected<HttpClient, std::string> HttpClient::create(HttpClientSettings settings) {
    auto tls = detail::make_tls_client_context(settings.tls);
    if (!tls) return std::unexpected(tls.error());
    auto state = std::make_shared<impl>();
    state->settings = std::move(settings);
    state->tls = std::move(*tls);
    return HttpClient(std::move(state));
}

std::size_t HttpClient::connections_opened() const { return impl_->opened; }

Task<std::expected<std::shared_ptr<Connection>, HttpError>> HttpClient::impl::open(
    const detail::Endpoint& endpoint, const std::string& key, Clock::time_point deadline) {
    // A pooled connection outlives the request that opened it, so it is tied to the runtime's
    // executor when there is one and to the caller's only otherwise.
    asio::any_io_executor base = Runtime::current() ? Runtime::current()->executor()
                                                    : co_await asio::this_coro::executor;
    auto connection = std::make_shared<Connection>(asio::make_strand(base), key, endpoint.secure, *tls);
    // The earlier limit wins: with the default settings connecting may take 5 seconds, but a
    // request with a total of 2 seconds gives up after 2, reported as connect_timeout.
    const Clock::time_point connect_deadline =
        std::min(deadline, Clock::now() + settings.connect_timeout);

    auto establish = [](std::shared_ptr<Connection> c, detail::Endpoint where,
                        Clock::time_point until) -> Task<std::expected<void, HttpError>> {
        error_code connect_error;
        if (auto address = numeric_endpoint(where)) {
            // An address needs no resolver, whose thread would cost two hand-overs.
            c->lowest().expires_at(until);
            auto [error] = co_await c->lowest().async_connect(*address, use_tuple);
            connect_error = error;
        } else {
            tcp::resolver resolver(c->strand);
            auto [resolve_error, addresses] = co_await resolver.async_resolve(
                where.host, where.port, tcp::resolver::numeric_service, use_tuple);
            rethrow_if_cancelled(resolve_error);
            if (resolve_error) co_return std::unexpected(failure(HttpErrorKind::resolve_failed, resolve_error));
            // The stream's expiry governs only the stream's own operations, so the time used by
            // the lookup is checked here before connecting begins.
            if (Clock::now() >= until) {
                co_return std::unexpected(HttpError{HttpErrorKind::connect_timeout, "resolution"});
            }
            c->lowest().expires_at(until);
            // The addresses are tried in turn under the one expiry set above, so a long list does
            // not extend the time allowed.
            auto [error, connected] = co_await c->lowest().async_connect(addresses, use_tuple);
            connect_error = error;
        }
        rethrow_if_cancelled(connect_error);
        // The stream reports its own expiry with this code, which keeps a slow host apart from one
        // that refused.
        if (connect_error == beast::error::timeout) {
            co_return std::unexpected(failure(HttpErrorKind::connect_timeout, connect_error));
        }
        if (connect_error) co_return std::unexpected(failure(HttpErrorKind::connect_failed, connect_error));
        // A request goes out in two writes, its head and then its body: with Nagle's
        // algorithm a short body waited for the server's delayed ACK of the head (40 ms).
        error_code ignored;
        // A failure here costs only speed, so it does not fail the connection.
        c->lowest().socket().set_option(tcp::no_delay(true), ignored);
        if (!c->secured) co_return std::expected<void, HttpError>{};

        // The name must be set before the handshake, as SNI travels in the first message and the
        // certificate is checked while the handshake runs.
        if (!detail::prepare_tls_connection(c->secured->native_handle(), where.host)) {
            co_return std::unexpected(HttpError{HttpErrorKind::tls_failed, "host name refused"});
        }
        // The moment is absolute, so the handshake gets only what is left: after 3 of 5 seconds
        // spent connecting, 2 remain.
        c->lowest().expires_at(until);
        auto [handshake_error] =
            co_await c->secured->async_handshake(asio::ssl::stream_base::client, use_tuple);
        rethrow_if_cancelled(handshake_error);
        if (handshake_error == beast::error::timeout) {
            co_return std::unexpected(failure(HttpErrorKind::connect_timeout, handshake_error));
        }
        if (handshake_error) co_return std::unexpected(failure(tls_failure_kind(handshake_error), handshake_error));
        co_return std::expected<void, HttpError>{};
    };
    auto established =
        co_await on_strand(connection->strand, establish(connection, endpoint, connect_deadline));
    if (!established) co_return std::unexpected(established.error());
    // Reached only after the connection and any handshake succeeded, so failed attempts are not
    // counted.
    ++opened;
    co_return connection;
}

Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
    // Taken before anything else, so opening a connection uses up the same allowance as the
    // exchange.
    const Clock::time_point deadline =
        Clock::now() + request.total_timeout.value_or(impl_->settings.total_timeout);
    auto endpoint = detail::parse_endpoint(request.url, "https", "http");
    if (!endpoint) co_return std::unexpected(HttpError{HttpErrorKind::invalid_request, "URL"});
    if (!endpoint->secure &&
        !(impl_->settings.allow_plain_loopback && detail::is_loopback_host(endpoint->host))) {
        co_return std::unexpected(HttpError{HttpErrorKind::insecure_scheme, endpoint->host});
    }
    for (const auto& h : request.headers) {
        if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value)) {
            co_return std::unexpected(HttpError{HttpErrorKind::invalid_request, "header"});
        }
    }

    http::request<http::string_body> message;
    const http::verb verb = http::string_to_verb(request.method);
    // Beast's `method` throws for an unknown verb, so other methods are set as text. Matching
    // minds the case: "get" is unknown and goes out as written.
    if (verb == http::verb::unknown) {
        message.method_string(request.method);
    } else {
        message.method(verb);
    }
    message.target(endpoint->target);
    message.version(11);
    message.set(http::field::host, endpoint->host_header);
    // `insert` adds where `set` would replace, so a header given twice is sent twice.
    for (const auto& h : request.headers) message.insert(h.name, h.value);
    message.body() = std::move(request.body);
    // This adds the Content-Length. An empty POST is announced with a length of 0, while a GET
    // without a body carries no length at all.
    if (!message.body().empty() || verb == http::verb::post || verb == http::verb::put ||
        verb == http::verb::patch) {
        message.prepare_payload();
    }

    // The prefix keeps TLS and plain connections to one host apart, so an https request cannot be
    // handed a plain connection.
    const std::string key = (endpoint->secure ? "s:" : "p:") + endpoint->host_header;
    std::shared_ptr<Connection> connection = impl_->pool->take(key);
    if (!connection) {
        auto opened = co_await impl_->open(*endpoint, key, deadline);
        if (!opened) co_return std::unexpected(opened.error());
        connection = std::move(*opened);
    }

    // The reply to a HEAD request may declare a length although no body follows; unless told, the
    // parser would wait for bytes that never come.
    auto parser = detail::make_response_parser(verb == http::verb::head);

    auto exchange = [](std::shared_ptr<Connection> c, http::request<http::string_body>& m,
                       Parser& p, Clock::time_point until) -> Task<std::expected<void, HttpError>> {
        if (c->secured) co_return co_await exchange_on(*c->secured, c, m, p, until);
        co_return co_await exchange_on(*c->plain, c, m, p, until);
    };
    // `message` and the parser are passed by reference and stay alive in this coroutine while it
    // waits.
    auto exchanged = co_await on_strand(connection->strand, exchange(connection, message, *parser, deadline));
    // The connection is not given back on this path, so it closes when its last reference goes.
    // The request is not tried again, even if the connection was a reused one.
    if (!exchanged) co_return std::unexpected(exchanged.error());

    auto state = std::make_unique<HttpResponse::impl>();
    state->status = static_cast<int>(parser->get().result_int());
    state->headers = detail::response_headers(*parser);
    state->deadline = deadline;
    state->pool = impl_->pool;
    // A reply without a body leaves the connection ready at once.
    if (parser->is_done()) {
        // The flag lets `read_body` answer without a connection, which may already be serving
        // another request. The parser is still kept, since `content_length` reads from it.
        state->no_body = true;
        if (parser->keep_alive()) impl_->pool->give_back(std::move(connection));
        state->parser = std::move(parser);
        co_return HttpResponse(std::move(state));
    }
    // The connection stays out of the pool while its body is unread, so no other request can take
    // it in between.
    state->connection = std::move(connection);
    state->parser = std::move(parser);
    co_return HttpResponse(std::move(state));
}

}  // namespace torvi::platform
