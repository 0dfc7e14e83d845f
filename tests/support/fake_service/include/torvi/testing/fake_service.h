#pragma once
// A fake of the workspace service for tests: an HTTP/1.1 server on 127.0.0.1 (never any other
// address) with an ephemeral port (or the one asked for) and its own thread, in plain HTTP or
// TLS with a certificate from `test_pki()`. It records every request it receives and answers
// from per-route scripts whose replies can misbehave on purpose (delays, stalls, broken or lying
// bodies, holds).
//
// Thread contract: every member may be called from any thread while the service runs; the
// destructor stops the thread and drops open connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvi::testing {

struct Header {
    std::string name;
    std::string value;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // the request target exactly as received
    std::vector<Header> headers;
    std::string body;

    // The first header of that name (compared without case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// One answer, with its fault knobs. By default: the status, a Content-Length and the body.
struct Reply {
    int status = 200;
    std::vector<Header> headers;
    std::string body;

    // Waited before anything is sent.
    std::chrono::milliseconds delay{0};
    // Nothing is ever sent; the connection stays open until the service stops.
    bool stall = false;
    // Held until the test calls `release` with this name (empty: not held).
    std::string hold;
    // The status line and headers go out, then only this many body bytes, then the connection
    // is closed.
    std::optional<std::size_t> close_after_body_bytes;
    // The body goes out in pieces of `piece_size` bytes (0: one piece), `trickle` apart.
    std::size_t piece_size = 0;
    std::chrono::milliseconds trickle{0};
    // Chunked transfer encoding instead of a Content-Length, one chunk per piece.
    bool chunked = false;
    // With `chunked`: the chunk size line after the first piece is not hexadecimal.
    bool broken_chunking = false;
    // The Content-Length header says this instead of the true length.
    std::optional<std::uint64_t> declared_length;
    // The connection is closed after this reply.
    bool close_connection = false;
    // Nothing is sent: the connection is closed at once (after any hold or delay), as by a
    // service that applied the request and then failed. Unlike `stall`, the client learns it
    // at once instead of at its deadline.
    bool drop = false;
    // Run once the hold is released and the delay waited, on the service's thread: the reply
    // then sent in place of this one (with its own knobs). Lets a route hold a request before
    // it applies anything.
    std::function<Reply()> then;

    static Reply json(int status, std::string body);
    static Reply redirect(int status, std::string location);
};

// The script of the WebSocket stream at "/v1/stream". One step runs after another once the
// client's first text frame has arrived.
struct StreamStep {
    enum class Kind {
        text,      // a text frame with `payload`
        binary,    // a binary frame with `payload`
        ping,      // a ping with `payload`
        silence,   // send nothing for `pause`
        oversize,  // a text frame of `size` bytes
        close,     // a close frame, then the connection ends
        wait_for_text,  // wait for (and record) the next text frame from the client
    };
    Kind kind = Kind::text;
    std::string payload;
    std::chrono::milliseconds pause{0};
    std::size_t size = 0;

    static StreamStep text(std::string payload) { return {Kind::text, std::move(payload), {}, 0}; }
    static StreamStep binary(std::string payload) { return {Kind::binary, std::move(payload), {}, 0}; }
    static StreamStep ping(std::string payload) { return {Kind::ping, std::move(payload), {}, 0}; }
    static StreamStep silence(std::chrono::milliseconds pause) { return {Kind::silence, {}, pause, 0}; }
    static StreamStep oversize(std::size_t size) { return {Kind::oversize, {}, {}, size}; }
    static StreamStep close() { return {Kind::close, {}, {}, 0}; }
    static StreamStep wait_for_text() { return {Kind::wait_for_text, {}, {}, 0}; }
};

struct StreamScript {
    // The upgrade must carry "Authorization: Bearer <token>"; otherwise it is answered 401.
    std::string token;
    // When not 0, every upgrade is answered with this status and no stream.
    int refuse_status = 0;
    std::vector<StreamStep> steps;
    // After the steps: keep the stream open, reading (and answering pings), until the client
    // leaves or the service stops. Otherwise the connection is closed without a close frame.
    bool stay_open = true;
};

class FakeService {
public:
    enum class Transport { plain, tls };
    enum class Certificate { valid, wrong_host, untrusted, common_name_only, expired };
    // The TLS versions the service speaks: those a current server offers, or only the
    // outdated TLS 1.0 and 1.1 (with the weakest security level, as an old server would).
    enum class TlsVersions { current, legacy_only };
    struct Options {
        Transport transport = Transport::plain;
        Certificate certificate = Certificate::valid;
        TlsVersions tls_versions = TlsVersions::current;
        // The loopback port to listen on; 0 takes an ephemeral one. A fixed port gives a
        // service started again the same origin.
        std::uint16_t port = 0;
    };

    FakeService();
    explicit FakeService(Options options);
    explicit FakeService(Transport transport, Certificate certificate = Certificate::valid)
        : FakeService(Options{.transport = transport, .certificate = certificate}) {}
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string origin() const;
    std::uint16_t port() const;

    // Routes match the method and the path (the target up to "?"). A later route for the same
    // method and path replaces the earlier one. A path segment "*" matches any one segment
    // (not empty); a route without one is preferred. Unrouted requests get 404
    // {"code":"not_found"}.
    void route(std::string method, std::string path, Reply reply);
    // The replies in turn, the last one repeated.
    void route(std::string method, std::string path, std::vector<Reply> replies);
    void route(std::string method, std::string path,
               std::function<Reply(const RecordedRequest&)> script);

    // The WebSocket stream at "/v1/stream"; without a script an upgrade is answered 404.
    void stream(StreamScript script);

    // Lets every reply held under this name go (also those that arrive later).
    void release(std::string_view hold);
    // Replies waiting under this hold now.
    std::size_t held(std::string_view hold) const;
    // Waits up to `limit` until at least `count` replies wait under this hold.
    bool wait_for_held(std::string_view hold, std::size_t count,
                       std::chrono::milliseconds limit) const;

    std::vector<RecordedRequest> requests() const;
    // The requests recorded after the first `first`, so that a reader of a long log copies only
    // what is new.
    std::vector<RecordedRequest> requests_from(std::size_t first) const;
    // Frees the bodies recorded so far (the entries stay, their bodies empty): a benchmark that
    // posts megabytes in every iteration would otherwise hold each one.
    void forget_request_bodies();
    // TCP connections accepted so far.
    std::size_t connections() const;
    // Drops every open connection and stream and refuses connections for `length`; then the
    // same port listens again. Returns at once.
    void outage(std::chrono::milliseconds length);
    // Waits up to `limit` until at least `count` requests were recorded.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

    // Text frames received from stream clients, byte for byte, in arrival order.
    std::vector<std::string> stream_frames() const;
    // Stream upgrades accepted (answered 101).
    std::size_t streams_opened() const;
    // Pong frames received from stream clients (seen while the stream reads).
    std::size_t stream_pongs() const;
    // Waits up to `limit` until at least `count` stream frames were recorded.
    bool wait_for_stream_frames(std::size_t count, std::chrono::milliseconds limit) const;

    // The state behind the service, shared by its sources only.
    struct impl;

private:
    // The workspace model serves the stream from its state.
    friend class FakeWorkspace;
    std::unique_ptr<impl> impl_;
};

// A listener on 127.0.0.1 that accepts connections and never reads or answers: the target of
// connect-timeout tests. Any thread.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const;
    std::size_t accepted() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace torvi::testing
