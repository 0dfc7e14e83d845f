/*
 * Answers a WebSocket upgrade either by playing a scripted list of steps or by handing the
 * accepted socket to a model; a script wins when both are set. Script and model are copied out of
 * the shared state under its mutex before anything is awaited. Refusals go out as ordinary HTTP
 * replies, so they must be written before the stream is moved into a WebSocket. Accepted streams,
 * pongs and the client's text frames are recorded in the shared state, and waiters on its
 * condition variable are notified once the lock is released.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>
#include <tuple>

#include "service_state.h"

namespace torvi::testing {

namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Hides from a model whether its socket is plain or TLS. It keeps a reference to the service
// state, which must outlive it.
template <class Stream>
class SocketConnection : public StreamConnection {
public:
    SocketConnection(FakeService::impl& self, Stream stream) : self_(self), ws_(std::move(stream)) {
        // 64 MiB, above Beast's default of 16 MiB. A larger message fails the read, which
        // read_text reports as a client that has gone.
        ws_.read_message_max(64 * 1024 * 1024);
    }

    // Lets serve_model_stream run the handshake, which must succeed before the first read or
    // write.
    websocket::stream<Stream>& socket() { return ws_; }

    asio::awaitable<std::optional<std::string>> read_text() override {
        for (;;) {
            // A fresh buffer for each message, so that the bytes of a skipped binary message do
            // not end up in front of the next text.
            beast::flat_buffer message;
            auto [ec, n] = co_await ws_.async_read(message, use_tuple);
            if (ec) co_return std::nullopt;
            if (!ws_.got_text()) continue;
            std::string text = beast::buffers_to_string(message.data());
            self_.remember_frame(text);
            co_return text;
        }
    }

    // The text is taken by value so that the coroutine frame owns the bytes until the write
    // completes.
    asio::awaitable<bool> write_text(std::string text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
        co_return !ec;
    }

    asio::awaitable<void> close() override {
        co_await ws_.async_close(websocket::close_code::normal, use_tuple);
    }

private:
    FakeService::impl& self_;
    websocket::stream<Stream> ws_;
};

template <class Stream>
asio::awaitable<void> serve_model_stream(FakeService::impl& self, ModelStream& model, Stream stream,
                                         Request request) {
    // The model sees only the Authorization header; a request without one yields an empty value.
    const RecordedRequest recorded{std::string(request.method_string()),
                                   std::string(request.target()),
                                   {{"Authorization", std::string(request[http::field::authorization])}},
                                   {}};
    const int status = model.admit(recorded);
    if (status < 0) {
        // Held: the upgrade is never answered, as by a listener that never reads.
        co_await pause(std::chrono::hours(24));
        co_return;
    }
    if (status != 0) {
        auto refusal = Reply::json(status, R"({"code":"unauthorized"})");
        refusal.close_connection = true;
        co_await self.answer(stream, refusal, false);
        co_return;
    }
    // Shared, because a model may hand the connection to a second coroutine that outlives serve.
    auto connection = std::make_shared<SocketConnection<Stream>>(self, std::move(stream));
    auto [accept_error] = co_await connection->socket().async_accept(request, use_tuple);
    if (accept_error) co_return;
    {
        // Counted only after the handshake, so refused and failed upgrades do not show up in
        // streams.
        std::lock_guard lock(self.mutex);
        ++self.streams;
    }
    self.changed.notify_all();
    co_await model.serve(connection);
}

template <class Stream>
asio::awaitable<void> serve_stream_on(FakeService::impl& self, Stream stream, Request request) {
    std::optional<StreamScript> script;
    std::shared_ptr<ModelStream> model;
    {
        // Working on copies lets a test set another script without disturbing this stream, and no
        // lock is held across a co_await. The local pointer also keeps the model alive while it
        // serves.
        std::lock_guard lock(self.mutex);
        script = self.stream_script;
        model = self.model_stream;
    }
    if (!script && model) {
        co_await serve_model_stream(self, *model, std::move(stream), std::move(request));
        co_return;
    }
    if (!script) {
        co_await self.answer(stream, Reply::json(404, R"({"code":"not_found"})"), false);
        co_return;
    }
    if (script->refuse_status != 0) {
        auto refusal = Reply::json(script->refuse_status, R"({"code":"refused"})");
        refusal.close_connection = true;
        co_await self.answer(stream, refusal, false);
        co_return;
    }
    const auto authorization = request[http::field::authorization];
    // An exact match: token "abc" accepts only "Bearer abc". A missing header compares as empty
    // text and gets the 401.
    if (authorization != "Bearer " + script->token) {
        auto refusal = Reply::json(401, R"({"code":"unauthorized"})");
        refusal.close_connection = true;
        co_await self.answer(stream, refusal, false);
        co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    ws.read_message_max(64 * 1024 * 1024);
    // Beast runs this callback from within a read, so the pong for a ping step is counted only
    // when a later read_text is under way.
    ws.control_callback([&self](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        {
            std::lock_guard lock(self.mutex);
            ++self.pongs;
        }
        self.changed.notify_all();
    });
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    if (accept_error) co_return;
    {
        std::lock_guard lock(self.mutex);
        ++self.streams;
    }
    self.changed.notify_all();

    // Takes one complete message per call and records it if it is text; false means the read
    // failed or the client closed.
    auto read_text = [&]() -> asio::awaitable<bool> {
        beast::flat_buffer message;
        auto [ec, n] = co_await ws.async_read(message, use_tuple);
        if (ec) co_return false;
        if (ws.got_text()) self.remember_frame(beast::buffers_to_string(message.data()));
        co_return true;
    };

    // No step runs until the client has sent its first message.
    if (!co_await read_text()) co_return;
    for (const StreamStep& step : script->steps) {
        error_code ec;
        switch (step.kind) {
            case StreamStep::Kind::text:
                ws.text(true);
                std::tie(ec, std::ignore) =
                    co_await ws.async_write(asio::buffer(step.payload), use_tuple);
                break;
            case StreamStep::Kind::binary:
                ws.binary(true);
                std::tie(ec, std::ignore) =
                    co_await ws.async_write(asio::buffer(step.payload), use_tuple);
                break;
            case StreamStep::Kind::ping:
                // A WebSocket control frame carries at most 125 bytes of payload, so a longer one
                // is cut to fit.
                std::tie(ec) = co_await ws.async_ping(
                    websocket::ping_data(step.payload.substr(0, 125)), use_tuple);
                break;
            // Nothing is read during the pause; frames the client sends meanwhile wait for the
            // next read.
            case StreamStep::Kind::silence: co_await pause(step.pause); break;
            case StreamStep::Kind::oversize: {
                const std::string big(step.size, 'x');
                ws.text(true);
                std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(big), use_tuple);
                break;
            }
            case StreamStep::Kind::close:
                co_await ws.async_close(websocket::close_code::normal, use_tuple);
                co_return;
            case StreamStep::Kind::wait_for_text:
                if (!co_await read_text()) co_return;
                break;
        }
        if (ec) co_return;
    }
    if (!script->stay_open) {
        error_code ignored;
        // Closes the TCP socket beneath any TLS layer without a close frame, so the client sees
        // the connection break off, unlike after a close step.
        beast::get_lowest_layer(ws).close(ignored);
        co_return;
    }
    // Reading on records late frames and lets Beast answer pings and count pongs until the client
    // goes.
    while (co_await read_text()) {
    }
}

}  // namespace

asio::awaitable<void> FakeService::impl::serve_stream(PlainStream stream, Request request) {
    co_await serve_stream_on(*this, std::move(stream), std::move(request));
}

asio::awaitable<void> FakeService::impl::serve_stream(TlsStream stream, Request request) {
    co_await serve_stream_on(*this, std::move(stream), std::move(request));
}

}  // namespace torvi::testing
