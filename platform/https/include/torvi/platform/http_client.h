#pragma once
// The HTTP/1.1 client of the workspace service.
//
// TLS 1.2 or later against the roots of `TlsSettings` (by default only those built into the
// executable), with SNI and host-name verification; plain HTTP only when the settings allow it
// and the host is loopback. Redirects are never followed (a 3xx reaches the caller as a reply),
// no proxy is used whatever the environment says, and no Accept-Encoding is sent. A request
// gets a connect deadline (resolution, TCP and the TLS handshake) and a total deadline that runs
// on until its body has been read. Connections are kept alive and reused by later requests of
// the same client.
//
// A request returns the status and headers first; the caller then reads the body under its own
// limit, or drops the reply unread (its connection is then closed, never reused).
//
// Thread contract: `HttpClient` is a cheap handle; copies share one connection pool and may
// send from several tasks at once. An `HttpResponse` belongs to one task at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/platform/async.h"
#include "torvi/platform/tls_settings.h"

namespace torvi::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    // Absolute "https://…" (or "http://…" on loopback when allowed) URL; its path and query are
    // sent exactly as written.
    std::string url;
    // Host and Content-Length are set by the client.
    std::vector<HttpHeader> headers;
    std::string body;
    // The whole exchange's deadline for this request alone, in place of the client's total
    // deadline (large uploads and downloads); the connect deadline stays the client's.
    std::optional<std::chrono::milliseconds> total_timeout;
};

enum class HttpErrorKind {
    invalid_request,       // not an absolute http(s) URL, or a header with CR, LF or NUL
    insecure_scheme,       // plain HTTP to a host that is not loopback, or not allowed at all
    resolve_failed,
    connect_failed,
    connect_timeout,       // resolution, TCP connection or TLS handshake past the connect deadline
    certificate_rejected,  // untrusted authority, wrong host name, expired certificate
    tls_failed,            // any other TLS failure
    timeout,               // the total deadline passed
    connection_broken,     // the connection ended or failed mid-exchange
    protocol_error,        // the reply is not HTTP/1.1
};

struct HttpError {
    HttpErrorKind kind;
    // For diagnosis by developers; never shown to the user.
    std::string detail;
};

struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{15000};
    // Plain HTTP is accepted only for loopback hosts, and only when this is set.
    bool allow_plain_loopback = false;
    TlsSettings tls;
};

// The body as received, counted after chunked decoding; the declared length is not trusted.
struct HttpBody {
    enum class Outcome {
        complete,
        over_limit,  // reading stopped before the limit was crossed; `bytes` holds what fitted
        broken,      // the connection failed or ended early; `bytes` holds what arrived
        timed_out,   // the total deadline passed; `bytes` holds what arrived
    };
    Outcome outcome;
    std::string bytes;
};

class HttpResponse {
public:
    struct impl;
    explicit HttpResponse(std::unique_ptr<impl> state);
    ~HttpResponse();
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;

    int status() const;
    const std::vector<HttpHeader>& headers() const;
    // The first header of that name (compared without case), or none.
    std::optional<std::string_view> header(std::string_view name) const;
    // The Content-Length the server declared, when it declared one.
    std::optional<std::uint64_t> content_length() const;

    // Reads the body, stopping before more than `limit` bytes would be held. Call once.
    Task<HttpBody> read_body(std::size_t limit);

    // Drops the reply without reading its body; the connection is closed.
    void close();

private:
    std::unique_ptr<impl> impl_;
};

class HttpClient {
public:
    // Fails (with a reason for developers) when a root certificate text holds no certificate.
    static std::expected<HttpClient, std::string> create(HttpClientSettings settings);

    // Sends the request and waits for the status line and headers.
    Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

    // Connections opened so far by this client and its copies (for tests and benchmarks).
    std::size_t connections_opened() const;

    struct impl;

private:
    explicit HttpClient(std::shared_ptr<impl> state) : impl_(std::move(state)) {}
    std::shared_ptr<impl> impl_;
};

}  // namespace torvi::platform
