/*
 * Runs an HTTP or HTTPS server on loopback that records each request it has read and writes back
 * scripted replies. One thread runs the io_context; each connection has a coroutine that reads a
 * request, logs it, picks a reply and sends it with the reply's holds, delays, cuts or broken
 * framing. The test's thread adds routes and reads the log under the impl's mutex, and waits on
 * its condition variable. Requests to upgrade on /v1/stream leave that loop for serve_stream(). A
 * second, smaller listener accepts connections and stays silent on them.
 */
#include "service_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/socket.h>

#include "torvi/platform/web_url.h"
#include "torvi/testing/test_pki.h"

namespace torvi::testing {

namespace websocket = beast::websocket;

namespace {

// Raised from Beast's default of 1 MiB for requests. A larger body makes the read fail, and
// serve() then ends the connection without a reply.
constexpr std::size_t request_body_limit = 64 * 1024 * 1024;

// Header names do not depend on case. The casts matter because std::tolower is undefined for a
// negative char.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Copies everything, since the log outlives the request. Repeated header fields stay separate
// entries in the order they arrived.
RecordedRequest record(const http::request<http::string_body>& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
        recorded.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    recorded.body = request.body();
    return recorded;
}

}  // namespace

std::string path_of(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

// Counts from 0 after the leading slash and decodes after splitting, so an encoded slash stays
// inside its segment: index 2 of "/v1/tasks/a%2Fb/bindings?x=1" is "a/b". A path with too few
// segments gives an empty text.
std::string decoded_segment_at(std::string_view target, std::size_t index) {
    const std::string target_path = path_of(target);
    std::string_view path = target_path;
    if (path.starts_with("/")) path.remove_prefix(1);
    for (std::size_t i = 0; i < index; ++i) {
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos) return {};
        path.remove_prefix(slash + 1);
    }
    return platform::percent_decode(path.substr(0, path.find('/')));
}

bool path_matches(std::string_view pattern, std::string_view path) {
    for (;;) {
        const std::size_t p = pattern.find('/');
        const std::size_t q = path.find('/');
        const std::string_view want = pattern.substr(0, p);
        const std::string_view have = path.substr(0, q);
        if (want == "*" ? have.empty() : want != have) return false;
        // Both have to end at the same segment; if just one has run out, the paths differ in
        // length.
        if (p == std::string_view::npos || q == std::string_view::npos)
            return p == std::string_view::npos && q == std::string_view::npos;
        pattern.remove_prefix(p + 1);
        path.remove_prefix(q + 1);
    }
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

// With a repeated header the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (same_name(h.name, name)) return h.value;
    }
    return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.headers.push_back({"Content-Type", "application/json"});
    reply.body = std::move(body);
    return reply;
}

Reply Reply::redirect(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers.push_back({"Location", std::move(location)});
    return reply;
}


namespace {

// Writes a chunk size without leading zeros, adding digits at the front: 26 gives "a", then "1a".
// The loop tests at the end so that 0 still gives "0".
std::string hex(std::size_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value);
    return text;
}

// Gives false when the client has gone, which the callers take as the end of the connection. The
// bytes must stay alive until the write is done.
template <class Stream>
asio::awaitable<bool> send(Stream& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
    co_return !ec;
}

// Plays one reply in a fixed order: stall, hold, delay, `then`, drop, and last the writing itself.
// The result tells serve() whether the connection can take another request; false makes it close.
template <class Stream>
asio::awaitable<bool> answer_on(FakeService::impl& self, Stream& stream, const Reply& reply,
                            bool head_request) {
    // The timer does not run out, so the client gets no answer while its connection stays open.
    if (reply.stall) {
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_tuple);
        co_return false;
    }
    // A reply under a hold already released is never counted as waiting: a test waiting for a
    // held reply would otherwise see it for the moment between the count and the check.
    if (!reply.hold.empty() && !self.is_released(reply.hold)) {
        // Counted for held() and wait_for_held(). The loop then polls on the service's thread,
        // pausing between looks so that other connections go on, until release() is called from
        // the test.
        self.note_waiting(reply.hold, true);
        while (!self.is_released(reply.hold)) co_await pause(std::chrono::milliseconds(2));
        self.note_waiting(reply.hold, false);
    }
    if (reply.delay.count() > 0) co_await pause(reply.delay);
    // Called only after the hold and delay have passed, so it can build its reply from the state
    // at that moment. The new reply goes through all the steps above with its own settings, and
    // the rest of this one is ignored.
    if (reply.then) {
        const Reply next = reply.then();
        co_return co_await answer_on(self, stream, next, head_request);
    }
    if (reply.drop) co_return false;

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(
                           static_cast<unsigned>(reply.status)))) +
                       "\r\n";
    for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        // A declared length that differs from the body's lets a test promise more or fewer bytes
        // than are sent.
        head += "Content-Length: " +
                std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
    }
    if (reply.close_connection) head += "Connection: close\r\n";
    head += "\r\n";
    const std::string_view body = reply.body;
    // A reply sent as it is goes out in one write: the client then reads it in one turn.
    const bool at_once = !head_request && !reply.chunked && !reply.close_after_body_bytes &&
                       (reply.piece_size == 0 || reply.piece_size >= body.size());
    if (at_once) {
        head += body;
        if (!co_await send(stream, head)) co_return false;
        co_return !reply.close_connection;
    }
    if (!co_await send(stream, head)) co_return false;
    // A HEAD reply carries the headers, the length included, and no body bytes.
    if (head_request) co_return !reply.close_connection;

    const std::size_t piece =
        reply.piece_size ? reply.piece_size : std::max<std::size_t>(1, body.size());
    // How many body bytes may go out in all. Without close_after_body_bytes it is the body's size,
    // so the pieces below are not shortened.
    const std::size_t budget = reply.close_after_body_bytes.value_or(body.size());
    std::size_t sent = 0;
    // A budget of 0 ends the connection right after the headers; the loop below tests the budget
    // only after a piece has been sent.
    if (budget == 0 && reply.close_after_body_bytes) co_return false;
    for (std::size_t offset = 0; offset < body.size(); offset += piece) {
        // The first piece goes out well formed and "zz", which is no hexadecimal size, stands
        // where the next chunk should begin, so the client fails in the middle of the body.
        if (reply.chunked && reply.broken_chunking && offset > 0) {
            co_await send(stream, "zz\r\n");
            co_return false;
        }
        const std::string_view whole = body.substr(offset, piece);
        // With a body of 10, pieces of 4 and a budget of 6, the first piece is sent whole and the
        // second is cut to 2 bytes. The subtraction cannot wrap, because the loop returns once
        // sent reaches a budget that ends the connection.
        const std::string_view part = whole.substr(0, std::min(whole.size(), budget - sent));
        const bool cut = part.size() < whole.size();
        std::string framed(part);
        // The chunk announces its whole size even when it is cut, and the closing line break is
        // left out, so the client is still waiting for bytes when the connection ends.
        if (reply.chunked) framed = hex(whole.size()) + "\r\n" + framed + (cut ? "" : "\r\n");
        if (!co_await send(stream, framed)) co_return false;
        sent += part.size();
        // Cut off here: the client sees the connection end inside the body.
        if (reply.close_after_body_bytes && sent == budget) co_return false;
        // Waits between pieces and not after the last one.
        if (reply.trickle.count() > 0 && offset + piece < body.size()) {
            co_await pause(reply.trickle);
        }
    }
    if (reply.chunked) {
        // A body of a single piece has not met the broken size in the loop, so it comes here in
        // place of the last chunk.
        if (!co_await send(stream, reply.broken_chunking ? "zz\r\n" : "0\r\n\r\n")) {
            co_return false;
        }
        if (reply.broken_chunking) co_return false;
    }
    co_return !reply.close_connection;
}

template <class Stream>
asio::awaitable<void> serve(FakeService::impl& self, Stream stream) {
    // Room for a whole request of the usual sizes: the parser reads what the buffer can take,
    // and from an empty buffer that is 512 bytes a read.
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    for (;;) {
        // A new parser for each request, while the buffer is shared: it may already hold the start
        // of the next one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(request_body_limit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) co_return;
        http::request<http::string_body> request = parser.release();
        RecordedRequest recorded = record(request);
        const bool upgrade = websocket::is_upgrade(request);
        // Logged before the reply is chosen, so a test can wait for a request whose reply is held,
        // stalled or dropped. Stream upgrades are logged too.
        self.remember(recorded);
        if (upgrade && path_of(recorded.target) == "/v1/stream") {
            // The stream is moved away, so this loop cannot read from it again.
            co_await self.serve_stream(std::move(stream), std::move(request));
            co_return;
        }
        Reply reply = self.pick(recorded);
        if (!co_await self.answer(stream, reply, request.method() == http::verb::head)) co_return;
        if (!request.keep_alive()) co_return;
    }
}

}  // namespace

asio::awaitable<void> FakeService::impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // Closing the acceptor for an outage ends the loop here; listen() starts a new one.
        if (ec) co_return;
        ++accepted;
        // Replies go out in several writes; without this each one waits for a delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Registered until the connection's coroutine has ended, which closes the socket on
        // this thread before the descriptor leaves the set.
        const int descriptor = socket.native_handle();
        open_sockets.insert(descriptor);
        // Captures nothing and takes its values as parameters, because a coroutine's frame keeps
        // copies of parameters, whereas captures would be lost with the lambda object at the end
        // of this pass.
        auto tracked = [](impl& self, tcp::socket connection, int fd) -> asio::awaitable<void> {
            if (self.options.transport == Transport::plain) {
                co_await self.serve_plain(std::move(connection));
            } else {
                co_await self.serve_tls(std::move(connection));
            }
            self.open_sockets.erase(fd);
        };
        asio::co_spawn(io, tracked(*this, std::move(socket), descriptor), asio::detached);
    }
}

// Called once at the start and again after an outage. It throws if the port cannot be bound.
void FakeService::impl::listen() {
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(loopback.protocol());
    // Lets the port be bound again while connections from before an outage are still winding down
    // in the system.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(loopback);
    acceptor.listen();
    // Replaces a requested port of 0 by the one the system chose, so that listening again after an
    // outage takes the same port and origin() stays true.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
}

// Waits first, then closes the acceptor and cuts the open connections in the completion handler.
// That runs on the service's thread, which owns both, so a test may call outage() from its own
// thread.
void FakeService::impl::begin_outage(std::chrono::milliseconds length,
                                     std::chrono::milliseconds after) {
    asio::co_spawn(io, [](std::chrono::milliseconds wait) -> asio::awaitable<void> {
        co_await pause(wait);
    }(after), [this, length](std::exception_ptr) {
        // Numbers the outages so that the latest one decides when to listen again: if a second
        // begins before the first is over, the first wakes with 1 while the count is 2 and leaves
        // the port closed.
        const std::size_t outage = ++outages;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Reads and writes on them fail at once; their coroutines end and close them.
        for (int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
        asio::co_spawn(
            io,
            [](impl& self, std::chrono::milliseconds wait, std::size_t which) -> asio::awaitable<void> {
                co_await pause(wait);
                if (which != self.outages) co_return;
                try {
                    self.listen();
                } catch (const std::exception&) {
                    // The port was taken meanwhile; the service stays unreachable.
                }
            }(*this, length, outage),
            asio::detached);
    });
}

asio::awaitable<void> FakeService::impl::serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    // A client that rejects the certificate ends here, so its connection is counted but no request
    // is logged.
    if (ec) co_return;
    co_await serve(*this, std::move(stream));
}

asio::awaitable<void> FakeService::impl::serve_plain(PlainStream stream) {
    co_await serve(*this, std::move(stream));
}

asio::awaitable<bool> FakeService::impl::answer(PlainStream& stream, const Reply& reply,
                                                bool head_request) {
    co_return co_await answer_on(*this, stream, reply, head_request);
}

asio::awaitable<bool> FakeService::impl::answer(TlsStream& stream, const Reply& reply,
                                                bool head_request) {
    co_return co_await answer_on(*this, stream, reply, head_request);
}

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : impl_(std::make_unique<impl>()) {
    impl_->options = options;
    if (options.transport == Transport::tls) {
        const TestPki& pki = test_pki();
        // Chosen by reference, so the certificate has to stay in the PKI object, itself held by
        // reference, until its texts are loaded below.
        const TestCertificate& certificate = [&]() -> const TestCertificate& {
            switch (options.certificate) {
                case Certificate::valid: return pki.server;
                case Certificate::wrong_host: return pki.wrong_host;
                case Certificate::untrusted: return pki.untrusted_server;
                case Certificate::common_name_only: return pki.common_name_only;
                case Certificate::expired: return pki.expired;
            }
            return pki.server;
        }();
        impl_->tls.use_certificate_chain(asio::buffer(certificate.certificate_pem));
        impl_->tls.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
        if (options.tls_versions == TlsVersions::legacy_only) {
            SSL_CTX* native = impl_->tls.native_handle();
            // OpenSSL 3 allows these versions only at security level 0.
            SSL_CTX_set_security_level(native, 0);
            // Both bounds are set, so nothing newer than TLS 1.1 is offered; a build of OpenSSL
            // without these versions is reported by the exception rather than by puzzling
            // handshakes.
            if (SSL_CTX_set_min_proto_version(native, TLS1_VERSION) != 1 ||
                SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION) != 1 ||
                SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0") != 1)
                throw std::runtime_error("the legacy TLS versions cannot be set");
        }
    }
    // Loopback only, whatever the test asks for; port 0 picks an ephemeral one.
    impl_->port = options.port;
    // Comes before the thread starts: a port that cannot be bound throws to the caller, and port()
    // and origin() are settled once the constructor returns.
    impl_->listen();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeService::~FakeService() {
    // Stopping abandons the pending operations, stalled and held replies among them, which would
    // otherwise keep run() from returning. The join has to come before the impl goes, as the
    // thread uses it.
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeService::origin() const {
    const char* scheme = impl_->options.transport == Transport::tls ? "https" : "http";
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t FakeService::port() const { return impl_->port; }

void FakeService::route(std::string method, std::string path, Reply reply) {
    route(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

// Routing the same method and path again replaces the earlier entry, its position in the replies
// included.
void FakeService::route(std::string method, std::string path, std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("a route needs at least one reply");
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = impl::Route{std::move(replies), 0, {}};
}

void FakeService::route(std::string method, std::string path,
                        std::function<Reply(const RecordedRequest&)> script) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = impl::Route{{}, 0, std::move(script)};
}

void FakeService::stream(StreamScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->stream_script = std::move(script);
}

// The name stays released: replies waiting under it go out at their next look, and later ones
// under the same name do not wait at all.
void FakeService::release(std::string_view hold) {
    std::lock_guard lock(impl_->mutex);
    impl_->released.insert(std::string(hold));
}

std::size_t FakeService::held(std::string_view hold) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->waiting.find(hold);
    return found == impl_->waiting.end() ? 0 : found->second;
}

// Returns false if the limit passes first. The count is of replies waiting now, not of all that
// ever waited.
bool FakeService::wait_for_held(std::string_view hold, std::size_t count,
                                std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] {
        auto found = impl_->waiting.find(hold);
        return found != impl_->waiting.end() && found->second >= count;
    });
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void FakeService::forget_request_bodies() {
    std::lock_guard lock(impl_->mutex);
    // Swapping with an empty string gives the memory back, which clear() need not do. The entries
    // themselves stay, so counts and the positions used by requests_from() still hold.
    for (RecordedRequest& request : impl_->log) std::string().swap(request.body);
}

// A test can note how many requests there were, act, and then read only the newer ones. A position
// at or past the end gives an empty list.
std::vector<RecordedRequest> FakeService::requests_from(std::size_t first) const {
    std::lock_guard lock(impl_->mutex);
    if (first >= impl_->log.size()) return {};
    return {impl_->log.begin() + static_cast<std::ptrdiff_t>(first), impl_->log.end()};
}

std::size_t FakeService::connections() const { return impl_->accepted; }

void FakeService::outage(std::chrono::milliseconds length) { impl_->begin_outage(length); }

// Counts from the service's start and not from this call, so a count already reached returns true
// at once.
bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->log.size() >= count; });
}

std::vector<std::string> FakeService::stream_frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::size_t FakeService::streams_opened() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->streams;
}

std::size_t FakeService::stream_pongs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}

bool FakeService::wait_for_stream_frames(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->frames.size() >= count; });
}

// Accepts connections without reading or writing, for clients that have to give up on a peer that
// does not answer.
struct SilentListener::impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<tcp::socket> held;
    std::atomic<std::size_t> accepted = 0;
    std::thread thread;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            // Keeping the socket keeps the connection open; letting it go would close it, and the
            // client would see an end instead of silence.
            held.push_back(std::move(socket));
            ++accepted;
        }
    }
};

SilentListener::SilentListener() : impl_(std::make_unique<impl>()) {
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(loopback.protocol());
    impl_->acceptor.bind(loopback);
    impl_->acceptor.listen();
    // Queued before the thread starts, so that run() finds work and does not return at once.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

SilentListener::~SilentListener() {
    // The accept loop has no end of its own, so the join would wait for good without the stop.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t SilentListener::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t SilentListener::accepted() const { return impl_->accepted; }

}  // namespace torvi::testing
