/*
 * Opens a WebSocket connection and turns what arrives into a queue of items. `connect` checks the
 * request, builds the shared `impl` and runs `open_on`, which resolves, connects, performs the TLS
 * handshake for "wss" and upgrades; only then does the reader start. The reader pushes items under
 * a mutex, and `next` and `try_take` empty the queue from the caller's side. Socket work runs on
 * one strand, to which `close` posts the stop. The reader holds its own reference, so `impl` lives
 * until the reader has ended.
 */
#include "torvi/platform/websocket_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <openssl/err.h>

#include "torvi/platform/detail/endpoint.h"
#include "torvi/platform/detail/tls_client.h"
#include "torvi/platform/first_of.h"
#include "torvi/platform/on_strand.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"

namespace torvi::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Cancellation of the awaiting task leaves as an exception, not as a WebSocketError. Beast reports
// an expired deadline as `beast::error::timeout`, so the two stay apart.
void rethrow_if_cancelled(const error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

bool safe_header_text(std::string_view text) {
    // The explicit length 3 matters: without it the literal would end at the NUL, and NUL would
    // not be searched for.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using PlainSocket = websocket::stream<beast::tcp_stream>;
using SecureSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// State shared by the stream object, the reader and running operations, each through a shared_ptr.
// `connect` creates exactly one of `plain` and `secured` before anything uses the socket, and the
// choice never changes.
struct WebSocketStream::impl {
    using Strand = asio::strand<asio::any_io_executor>;

    explicit impl(Strand s) : strand(std::move(s)) {}

    Strand strand;
    // Declared before `secured`, so it is destroyed after the stream that was built from it.
    std::shared_ptr<asio::ssl::context> tls;
    std::unique_ptr<PlainSocket> plain;
    std::unique_ptr<SecureSocket> secured;
    WebSocketSettings settings;

    // Filled by the reader, emptied by `next`.
    std::mutex mutex;
    std::deque<StreamItem> items;
    // Set together with the last item, under the same lock; `push` drops whatever comes later.
    bool finished = false;
    Notify arrived;

    // Touched on the strand only.
    asio::cancellation_signal stop_reader;
    // Atomic because `close` sets it on the caller's thread while the reader reads it on the
    // strand.
    std::atomic<bool> stopping = false;

    // Needs one of the two sockets to exist; without `secured` it dereferences `plain` unchecked.
    beast::tcp_stream& lowest() {
        return secured ? beast::get_lowest_layer(*secured) : beast::get_lowest_layer(*plain);
    }

    void push(StreamItem item) {
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            const bool last = item.kind == StreamItem::Kind::closed ||
                              item.kind == StreamItem::Kind::too_large ||
                              item.kind == StreamItem::Kind::read_failed;
            items.push_back(std::move(item));
            finished = last;
        }
        // Notified after the lock is released, so a woken `next` does not run into a mutex still
        // held here. The item is already queued by then.
        arrived.notify();
    }

    template <class Socket>
    void watch_control_frames(Socket& socket) {
        // Beast runs this callback from within a read, so control frames are reported only while
        // the reader is reading. Capturing `this` is enough, since the socket belongs to this
        // `impl`. Close frames are left to `read_loop`, which sees them as an error code.
        socket.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) {
                push({StreamItem::Kind::ping, std::string(payload)});
            } else if (kind == websocket::frame_type::pong) {
                push({StreamItem::Kind::pong, std::string(payload)});
            }
        });
    }

    template <class Socket>
    static Task<void> read_loop(std::shared_ptr<impl> self, Socket& socket) {
        // Messages are read piece by piece and measured here: when Beast itself refuses an
        // oversize message it starts a closing handshake, and over TLS the failure of that
        // handshake would be all that is reported.
        const std::size_t limit = self->settings.message_limit;
        beast::flat_buffer message;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(message, limit + 1, use_tuple);
            // Only an abort that `close` asked for ends the loop silently; any other goes on below
            // and is reported as read_failed.
            if (ec == asio::error::operation_aborted && self->stopping) co_return;
            // With a limit of 131072, a message of exactly that size passes and one of 131073 is
            // too large. The test runs on each piece, before the message is complete.
            if (!ec && message.size() > limit) {
                self->push({StreamItem::Kind::too_large, {}});
                error_code ignored;
                // Drops the connection at once, with no closing handshake.
                beast::get_lowest_layer(socket).socket().close(ignored);
                co_return;
            }
            if (ec == websocket::error::closed) {
                const auto& why = socket.reason().reason;
                self->push({StreamItem::Kind::closed, std::string(why.data(), why.size())});
                co_return;
            }
            // Beast's own refusal is given the same kind, so the caller sees one result for both.
            if (ec == websocket::error::message_too_big) {
                self->push({StreamItem::Kind::too_large, {}});
                co_return;
            }
            if (ec) {
                self->push({StreamItem::Kind::read_failed, ec.message()});
                co_return;
            }
            // Only a piece so far: the next read appends to the same buffer.
            if (!socket.is_message_done()) continue;
            // `got_text` describes the message just read, so it is asked before the next read
            // begins. The payload is copied out, which lets `clear` reuse the buffer.
            self->push({socket.got_text() ? StreamItem::Kind::text : StreamItem::Kind::binary,
                        beast::buffers_to_string(message.data())});
            message.clear();
        }
    }

    // `connect` calls this before it hands out the stream, so no `close` can emit on the signal
    // while its slot is being filled.
    void start_reader(std::shared_ptr<impl> self) {
        // Captures nothing and takes the state by value: the coroutine outlives this local lambda,
        // and its parameter keeps the sockets alive while it reads.
        auto reader = [](std::shared_ptr<impl> s) -> Task<void> {
            if (s->secured) {
                co_await read_loop(s, *s->secured);
            } else {
                co_await read_loop(s, *s->plain);
            }
        };
        asio::co_spawn(strand, reader(std::move(self)),
                       asio::bind_cancellation_slot(stop_reader.slot(), asio::detached));
    }

    // Takes a fresh socket from name lookup to a finished upgrade and must run on the strand. Each
    // failure becomes a WebSocketError that names the stage; only cancellation throws. `until` is
    // a point in time, set again before each stage, so the stages share it: if lookup and
    // connecting took 4 of 10 seconds, 6 remain for TLS and upgrade.
    template <class Socket>
    static Task<std::expected<void, WebSocketError>> open_on(
        std::shared_ptr<impl> self, Socket& socket, detail::Endpoint where,
        std::vector<HttpHeader> headers, Clock::time_point until) {
        auto& lowest = beast::get_lowest_layer(socket);
        tcp::resolver resolver(self->strand);
        auto [resolve_error, addresses] = co_await resolver.async_resolve(
            where.host, where.port, tcp::resolver::numeric_service, use_tuple);
        rethrow_if_cancelled(resolve_error);
        if (resolve_error) {
            co_return std::unexpected(
                WebSocketError{WebSocketErrorKind::connect_failed, 0, resolve_error.message()});
        }
        lowest.expires_at(until);
        auto [connect_error, endpoint] = co_await lowest.async_connect(addresses, use_tuple);
        rethrow_if_cancelled(connect_error);
        if (connect_error == beast::error::timeout) {
            co_return std::unexpected(WebSocketError{WebSocketErrorKind::connect_timeout, 0, "connect"});
        }
        if (connect_error) {
            co_return std::unexpected(
                WebSocketError{WebSocketErrorKind::connect_failed, 0, connect_error.message()});
        }
        if constexpr (std::is_same_v<Socket, SecureSocket>) {
            auto& tls_layer = socket.next_layer();
            // Has to happen before the handshake, which uses what is set on the connection here.
            if (!detail::prepare_tls_connection(tls_layer.native_handle(), where.host)) {
                co_return std::unexpected(WebSocketError{WebSocketErrorKind::tls_failed, 0, "host"});
            }
            lowest.expires_at(until);
            auto [handshake_error] =
                co_await tls_layer.async_handshake(asio::ssl::stream_base::client, use_tuple);
            rethrow_if_cancelled(handshake_error);
            if (handshake_error == beast::error::timeout) {
                co_return std::unexpected(WebSocketError{WebSocketErrorKind::connect_timeout, 0, "tls"});
            }
            if (handshake_error) {
                // The category is checked first, because only an OpenSSL error value is packed in
                // the form ERR_GET_REASON unpacks. This separates a rejected certificate from
                // other TLS failures.
                const bool verify = handshake_error.category() == asio::error::get_ssl_category() &&
                                    ERR_GET_REASON(static_cast<unsigned long>(handshake_error.value())) ==
                                        SSL_R_CERTIFICATE_VERIFY_FAILED;
                co_return std::unexpected(WebSocketError{
                    verify ? WebSocketErrorKind::certificate_rejected : WebSocketErrorKind::tls_failed,
                    0, handshake_error.message()});
            }
        }

        socket.set_option(websocket::stream_base::decorator(
            [headers = std::move(headers)](websocket::request_type& request) {
                // `set` replaces a field of the same name, so of two headers with one name the
                // last is sent.
                for (const auto& h : headers) request.set(h.name, h.value);
            }));
        // One byte above the limit, so that the reader sees an oversize message first.
        socket.read_message_max(self->settings.message_limit + 1);
        // Beast throws for a write buffer below 8 bytes, so the message limit must be at least 8.
        // With `auto_fragment` off a message goes out as one frame instead of being split at the
        // buffer size.
        socket.write_buffer_bytes(self->settings.message_limit);
        socket.auto_fragment(false);
        // Installed before the upgrade, and so before the first read could meet a control frame.
        self->watch_control_frames(socket);

        lowest.expires_at(until);
        websocket::response_type answer;
        auto [upgrade_error] =
            co_await socket.async_handshake(answer, where.host_header, where.target, use_tuple);
        rethrow_if_cancelled(upgrade_error);
        if (upgrade_error == beast::error::timeout) {
            co_return std::unexpected(WebSocketError{WebSocketErrorKind::connect_timeout, 0, "upgrade"});
        }
        if (upgrade_error) {
            const int status = static_cast<int>(answer.result_int());
            // An answer of 401 or 403 points to the credentials; a 404, for example, gives
            // upgrade_refused with status 404.
            const auto kind = status == 401 || status == 403 ? WebSocketErrorKind::unauthorized
                                                             : WebSocketErrorKind::upgrade_refused;
            co_return std::unexpected(WebSocketError{kind, status, upgrade_error.message()});
        }
        // From here the idle deadline of `next` governs; the socket itself never expires.
        lowest.expires_never();
        co_return std::expected<void, WebSocketError>{};
    }
};

WebSocketStream::WebSocketStream(std::shared_ptr<impl> state) : impl_(std::move(state)) {}
// Releasing `impl_` alone would not end the stream, because the running reader holds a reference
// of its own. A moved-from stream has none, and `close` returns at once.
WebSocketStream::~WebSocketStream() { close(); }
WebSocketStream::WebSocketStream(WebSocketStream&&) noexcept = default;
WebSocketStream& WebSocketStream::operator=(WebSocketStream&& other) noexcept {
    if (this != &other) {
        // The connection held so far is stopped first; otherwise its reader would go on with no
        // owner.
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

// Returns without waiting: the shutdown itself happens later on the strand, where the signal and
// the socket may be touched. The posted handler holds the state until then. A second call finds
// `impl_` empty and does nothing.
void WebSocketStream::close() {
    if (!impl_) return;
    auto state = std::move(impl_);
    // Set before the signal is posted, so the reader already sees it when its read is aborted.
    state->stopping = true;
    asio::post(state->strand, [state] {
        state->stop_reader.emit(asio::cancellation_type::terminal);
        error_code ignored;
        state->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        state->lowest().socket().close(ignored);
    });
}

Task<std::expected<WebSocketStream, WebSocketError>> WebSocketStream::connect(
    std::string url, std::vector<HttpHeader> headers, WebSocketSettings settings) {
    // Taken before all other work, so that checks and TLS set-up also count against the deadline.
    const Clock::time_point until = Clock::now() + settings.connect_timeout;
    auto endpoint = detail::parse_endpoint(url, "wss", "ws");
    if (!endpoint) co_return std::unexpected(WebSocketError{WebSocketErrorKind::invalid_request, 0, "URL"});
    // Refused before any connection is made, so no header, such as a bearer token, is sent in the
    // clear to another machine.
    if (!endpoint->secure &&
        !(settings.allow_plain_loopback && detail::is_loopback_host(endpoint->host))) {
        co_return std::unexpected(WebSocketError{WebSocketErrorKind::insecure_scheme, 0, endpoint->host});
    }
    for (const auto& h : headers) {
        // A CR or LF in a name or value would end the header line and let the rest pass as further
        // headers.
        if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value)) {
            co_return std::unexpected(WebSocketError{WebSocketErrorKind::invalid_request, 0, "header"});
        }
    }
    std::shared_ptr<asio::ssl::context> tls;
    if (endpoint->secure) {
        auto context = detail::make_tls_client_context(settings.tls);
        if (!context) {
            co_return std::unexpected(WebSocketError{WebSocketErrorKind::tls_failed, 0, context.error()});
        }
        tls = std::move(*context);
    }

    // Without a current Runtime the stream runs on the executor of the awaiting coroutine.
    asio::any_io_executor base = Runtime::current() ? Runtime::current()->executor()
                                                    : co_await asio::this_coro::executor;
    auto state = std::make_shared<impl>(asio::make_strand(base));
    state->settings = settings;
    state->tls = tls;
    if (endpoint->secure) {
        state->secured = std::make_unique<SecureSocket>(state->strand, *tls);
    } else {
        state->plain = std::make_unique<PlainSocket>(state->strand);
    }
    // Like the reader, it captures nothing and owns its arguments, so the coroutine does not
    // depend on this lambda object.
    auto open = [](std::shared_ptr<impl> s, detail::Endpoint where, std::vector<HttpHeader> h,
                   Clock::time_point deadline) -> Task<std::expected<void, WebSocketError>> {
        if (s->secured) co_return co_await impl::open_on(s, *s->secured, where, std::move(h), deadline);
        co_return co_await impl::open_on(s, *s->plain, where, std::move(h), deadline);
    };
    auto opened = co_await on_strand(state->strand, open(state, *endpoint, std::move(headers), until));
    // No reader runs yet, so returning drops the state, and the socket closes with it.
    if (!opened) co_return std::unexpected(opened.error());
    // Must follow the upgrade: Beast allows one read at a time, and the handshake reads from the
    // same socket.
    state->start_reader(state);
    co_return WebSocketStream(std::move(state));
}

Task<bool> WebSocketStream::send_text(std::string text) {
    if (!impl_) co_return false;
    auto write = [](std::shared_ptr<impl> s, std::string payload) -> Task<bool> {
        // Capturing by reference is fine here, because `write` awaits this coroutine and so keeps
        // `payload` alive. Beast allows one write at a time alongside the reader's read, so sends
        // must not overlap.
        auto send = [&](auto& socket) -> Task<bool> {
            socket.text(true);
            auto [ec, n] = co_await socket.async_write(asio::buffer(payload), use_tuple);
            // A stream that has already failed also answers operation_aborted; only a stopped
            // task is abandoned.
            if (ec == asio::error::operation_aborted) {
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
            }
            co_return !ec;
        };
        if (s->secured) co_return co_await send(*s->secured);
        co_return co_await send(*s->plain);
    };
    // Passes a copy of the pointer, so the state outlives a `close` during the write.
    co_return co_await on_strand(impl_->strand, write(impl_, std::move(text)));
}

std::optional<StreamItem> WebSocketStream::try_take() {
    if (!impl_) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    if (impl_->items.empty()) return std::nullopt;
    StreamItem item = std::move(impl_->items.front());
    impl_->items.pop_front();
    return item;
}

Task<StreamItem> WebSocketStream::next(Notify* wakeup) {
    // The local copy keeps the queue and `arrived` alive for the whole wait, even if the stream
    // lets go of them.
    std::shared_ptr<impl> state = impl_;
    if (!state) co_return StreamItem{StreamItem::Kind::read_failed, "closed"};
    // The lock covers only the removal and is never held across a co_await.
    auto take = [&]() -> std::optional<StreamItem> {
        std::lock_guard lock(state->mutex);
        if (state->items.empty()) return std::nullopt;
        StreamItem item = std::move(state->items.front());
        state->items.pop_front();
        return item;
    };
    // A queued item is returned without waiting, even when `wakeup` has been notified as well.
    if (auto ready = take()) co_return std::move(*ready);

    // Each branch only waits: the item is taken afterwards, so a branch that loses the race
    // never swallows a frame or a wake-up.
    auto arrival = [](std::shared_ptr<impl> s) -> Task<void> {
        // The queue is checked before each wait, so an item pushed earlier is found at once and a
        // notification without an item leads back to waiting.
        for (;;) {
            {
                std::lock_guard lock(s->mutex);
                if (!s->items.empty()) co_return;
            }
            co_await s->arrived.wait();
        }
    };
    enum class Winner { frame, wake, deadline };
    Winner winner = Winner::deadline;
    // Counted anew for each call. Pings and pongs are items too, so each one handed out restarts
    // the idle time.
    const auto idle = state->settings.idle_timeout;
    if (wakeup) {
        // True when the wake-up came first, false when the time ran out. The Notify is only
        // pointed to and must outlive the call.
        auto other = [](Notify* n, Duration limit) -> Task<bool> {
            auto woke = co_await first_of(n->wait(), sleep_for(limit));
            co_return woke.index() == 0;
        };
        auto result = co_await first_of(arrival(state), other(wakeup, idle));
        winner = result.index() == 0 ? Winner::frame
                 : std::get<1>(result) ? Winner::wake
                                       : Winner::deadline;
    } else {
        auto result = co_await first_of(arrival(state), sleep_for(idle));
        winner = result.index() == 0 ? Winner::frame : Winner::deadline;
    }
    // An item that arrived at the same moment stays queued for the next call.
    if (winner == Winner::wake) co_return StreamItem{StreamItem::Kind::woken, {}};
    // Also tried when the deadline won: an item that arrived just then is returned instead of
    // idle_expired.
    if (auto item = take()) co_return std::move(*item);
    co_return StreamItem{StreamItem::Kind::idle_expired, {}};
}

}  // namespace torvi::platform
