#pragma once
// The WebSocket client of the workspace event stream.
//
// Opens "wss://…" with the TLS rules of the HTTPS client (built-in or handed-in roots, SNI,
// host-name verification; the bearer token travels in the upgrade, so an unverified stream
// would leak it), or "ws://…" only on loopback when the settings allow it. Connection, TLS
// and upgrade share one deadline. Once open, a reader task owns the receiving side and queues
// what arrives; `next` waits for the next item, a wake-up notification or the idle deadline,
// whichever comes first, so the caller never cancels a read half-way. Pings are answered by
// the reader and reported, so that they count as activity.
//
// Thread contract: one task uses a stream at a time; destroying it (or `close`) stops its
// reader at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvi/platform/async.h"
#include "torvi/platform/http_client.h"
#include "torvi/platform/notify.h"
#include "torvi/platform/tls_settings.h"

namespace torvi::platform {

struct WebSocketSettings {
    // Connection, TLS handshake and upgrade together.
    std::chrono::milliseconds connect_timeout{10000};
    // Longest wait in `next` for anything from the service.
    std::chrono::milliseconds idle_timeout{35000};
    // Largest message and frame accepted; also the size of the read and write buffers.
    std::size_t message_limit = 131072;
    bool allow_plain_loopback = false;
    TlsSettings tls;
};

enum class WebSocketErrorKind {
    invalid_request,       // not a ws(s) URL, or a header with CR, LF or NUL
    insecure_scheme,       // "ws" to a host that is not loopback, or not allowed at all
    connect_timeout,       // connection, TLS and upgrade did not finish within the deadline
    connect_failed,
    certificate_rejected,
    tls_failed,
    unauthorized,          // the upgrade was answered 401 or 403
    upgrade_refused,       // any other answer to the upgrade
};

struct WebSocketError {
    WebSocketErrorKind kind;
    int status = 0;  // the HTTP status of a refused upgrade
    std::string detail;
};

struct StreamItem {
    enum class Kind {
        text,          // a text message; `payload` holds it
        binary,        // a binary message; `payload` holds it
        ping,          // a ping, already answered with a pong carrying the same payload
        pong,
        closed,        // a close frame arrived; `payload` holds its reason
        too_large,     // a message above the limit; the stream is finished
        read_failed,   // the connection failed or ended; `payload` holds a reason for developers
        woken,         // the wake-up given to `next` was notified first
        idle_expired,  // nothing arrived within the idle deadline
    };
    Kind kind;
    std::string payload;
};

class WebSocketStream {
public:
    struct impl;
    explicit WebSocketStream(std::shared_ptr<impl> state);
    ~WebSocketStream();
    WebSocketStream(WebSocketStream&&) noexcept;
    WebSocketStream& operator=(WebSocketStream&&) noexcept;

    // Connects and upgrades, sending `headers` (for example Authorization) on the upgrade.
    static Task<std::expected<WebSocketStream, WebSocketError>> connect(
        std::string url, std::vector<HttpHeader> headers, WebSocketSettings settings);

    // Sends one text message; false when it could not be sent.
    Task<bool> send_text(std::string text);

    // The next item, `wakeup` (when given) or the idle deadline, whichever comes first; neither
    // is favoured. After `closed`, `too_large` or `read_failed` nothing further arrives.
    Task<StreamItem> next(Notify* wakeup = nullptr);

    // The item already queued, or none; never waits. For draining a backlog after `next`.
    std::optional<StreamItem> try_take();

    // Stops the reader and drops the connection without a closing handshake.
    void close();

private:
    std::shared_ptr<impl> impl_;
};

}  // namespace torvi::platform
