#pragma once
// The fake service's state, shared by the sources that serve HTTP and the stream. Internal.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "paths.h"
#include "torvi/testing/fake_service.h"

namespace torvi::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Request = http::request<http::string_body>;

// Completes an operation with its error code and results, never by throwing.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

// One accepted WebSocket of the fake, plain or TLS, as a model drives it. Used on the service's
// one thread; one read and one write may be outstanding at a time.
class StreamConnection {
public:
    virtual ~StreamConnection() = default;
    // The next text frame from the client (recorded byte for byte); none once it has gone.
    virtual asio::awaitable<std::optional<std::string>> read_text() = 0;
    virtual asio::awaitable<bool> write_text(std::string text) = 0;
    // A close frame, then the connection ends.
    virtual asio::awaitable<void> close() = 0;
};

// A model that serves the stream at "/v1/stream" from its own state.
class ModelStream {
public:
    virtual ~ModelStream() = default;
    // The status refusing the upgrade, 0 to accept it, or below 0 to never answer it.
    virtual int admit(const RecordedRequest& request) = 0;
    virtual asio::awaitable<void> serve(std::shared_ptr<StreamConnection> connection) = 0;
};

struct FakeService::impl {
    struct Route {
        std::vector<Reply> replies;
        std::size_t next = 0;
        std::function<Reply(const RecordedRequest&)> script;
    };

    Options options;
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::set<std::string, std::less<>> released;
    std::map<std::string, std::size_t, std::less<>> waiting;
    std::vector<RecordedRequest> log;
    std::optional<StreamScript> stream_script;
    std::vector<std::string> frames;
    std::size_t streams = 0;
    std::size_t pongs = 0;
    std::atomic<std::size_t> accepted = 0;
    // Served when no script is set.
    std::shared_ptr<ModelStream> model_stream;
    // The descriptors of open connections, shut down by an outage; service thread only.
    std::set<int> open_sockets;
    // Counts outages, so that a later one's reopening is not undone by an earlier timer.
    std::size_t outages = 0;

    void remember(RecordedRequest request) {
        {
            std::lock_guard lock(mutex);
            log.push_back(std::move(request));
        }
        changed.notify_all();
    }

    void remember_frame(std::string frame) {
        {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
        }
        changed.notify_all();
    }

    Reply pick(const RecordedRequest& request) {
        std::function<Reply(const RecordedRequest&)> script;
        {
            std::lock_guard lock(mutex);
            const std::string path = path_of(request.target);
            auto it = routes.find({request.method, path});
            if (it == routes.end())
                it = std::find_if(routes.begin(), routes.end(), [&](const auto& route) {
                    return route.first.first == request.method &&
                           path_matches(route.first.second, path);
                });
            if (it == routes.end()) return Reply::json(404, R"({"code":"not_found"})");
            Route& route = it->second;
            if (!route.script) {
                const Reply& reply = route.replies[std::min(route.next, route.replies.size() - 1)];
                ++route.next;
                return reply;
            }
            script = route.script;
        }
        return script(request);
    }

    bool is_released(const std::string& hold) const {
        std::lock_guard lock(mutex);
        return released.contains(hold);
    }

    // Counts a reply in or out of the replies waiting under its hold.
    void note_waiting(const std::string& hold, bool waits) {
        {
            std::lock_guard lock(mutex);
            if (waits)
                ++waiting[hold];
            else
                --waiting[hold];
        }
        changed.notify_all();
    }

    // Writes the reply with its faults; true when the connection may carry another request.
    asio::awaitable<bool> answer(PlainStream& stream, const Reply& reply, bool head_request);
    asio::awaitable<bool> answer(TlsStream& stream, const Reply& reply, bool head_request);

    // Runs the stream script on an upgrade request to "/v1/stream" (stream_serving.cpp).
    asio::awaitable<void> serve_stream(PlainStream stream, Request request);
    asio::awaitable<void> serve_stream(TlsStream stream, Request request);

    // Drops every connection and refuses new ones for `length`, then listens on the same port.
    // Starts `after` from now, so that a reply written meanwhile still goes out.
    void begin_outage(std::chrono::milliseconds length,
                      std::chrono::milliseconds after = std::chrono::milliseconds(0));
    void listen();

    asio::awaitable<void> serve_plain(PlainStream stream);
    asio::awaitable<void> serve_tls(tcp::socket socket);
    asio::awaitable<void> accept_loop();
};

}  // namespace torvi::testing
