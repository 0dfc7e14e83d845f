// The desktop application's half of the control channel: binding publishes a
// private socket and a new capability in the endpoint file, under an exclusive
// lock; run serves each connection's one request frame and one response frame
// under fixed time limits. Both are tasks of the asynchronous runtime.
// A Server is used by one task at a time; the handler may run in up to eight
// connections at once and must tolerate being stopped at any await.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "torvi/control/records.h"
#include "torvi/platform/async.h"

namespace torvi_control {

// Answers one Request; shared by every connection.
using Handler = std::function<torvi::platform::Task<Response>(Request)>;

// How long each step of one connection may take, each measured from its own start.
struct ServerLimits {
    std::chrono::steady_clock::duration request = std::chrono::seconds(2);
    std::chrono::steady_clock::duration handler = std::chrono::seconds(45);
    std::chrono::steady_clock::duration response = std::chrono::seconds(2);
};

// At most this many connections are served at once; later ones wait in the queue.
inline constexpr std::size_t kMaxConnections = 8;

// A bind that failed: its sentence, and the system's error when the directory could not be
// written (a full disk or quota, a read-only folder), so that the user can be told why.
struct BindFailure {
    std::string sentence;
    std::error_code cause;
};

class Server {
  public:
    // Binds at the absolute endpoint path, or fails with one sentence and
    // leaves the old endpoint file (if any) untouched.
    static torvi::platform::Task<std::expected<Server, BindFailure>> bind(
        std::string endpoint_path);

    // Serves connections until accepting fails or the task is stopped; the
    // server is dropped (its endpoint removed unless replaced) when it returns.
    static torvi::platform::Task<void> run(Server server, Handler handler,
                                           ServerLimits limits = {});

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    // Removes the endpoint file unless another owner replaced it, and the socket
    // directory; the lock goes when the last connection has gone too.
    ~Server();

    const std::string& socket_path() const;

  private:
    struct impl;
    explicit Server(std::unique_ptr<impl> state);
    // Binding before the probe (the lock, the old endpoint) and after it.
    struct Claim;
    static std::expected<Claim, BindFailure> claim(std::string_view endpoint_path);
    static std::expected<std::unique_ptr<impl>, BindFailure> publish(
        Claim& claim, const torvi::platform::Executor& executor);
    std::unique_ptr<impl> impl_;
};

}  // namespace torvi_control
