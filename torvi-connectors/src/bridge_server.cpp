// The bridge server: the socket's listener, the accept loop with its
// connection limit, one exchange per connection under its deadlines, and
// stopping.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvi/platform/local_listener.h"
#include "torvi/platform/peer_credentials.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/semaphore.h"
#include "torvi/platform/task_set.h"
#include "torvi/platform/timer.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using torvi::platform::FileHandle;
using torvi::platform::Task;
using nlohmann::json;

// Counts connections being served at once. While 16 are open, a 17th is accepted and closed
// straight away, so it does not wait in a queue.
constexpr std::size_t kMaxConnections = 16;
constexpr int kListenBacklog = 64;
// Covers reading, a quick operation and writing together. After a slow operation, the write gets a
// new span of this length.
constexpr auto kExchange = std::chrono::milliseconds(250);
constexpr auto kContextLimit = std::chrono::seconds(8);
constexpr auto kImageLimit = std::chrono::seconds(30);
constexpr std::size_t kReadBlock = 4096;

// A stopped task must unwind, not carry on with a failure value.
void rethrow_cancellation(const boost::system::error_code& error) {
    // Other errors pass through and are left to the caller. Only cancellation is thrown, since a
    // caller that saw it as a plain read failure would go on working in a task that is meant to
    // end.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

// The bytes up to and including the first line feed, at most one byte past
// the line limit, or all there were at end of input; nullopt when reading fails.
Task<std::optional<std::string>> read_request_bytes(Socket& socket) {
    std::string bytes;
    std::array<char, kReadBlock> block{};
    while (bytes.size() <= kMaxRequestLine) {
        // Lets the total grow to one byte past the limit and no further. With ten bytes left to
        // the limit, at most eleven are read; the extra byte is what lets read_request_line see
        // that the line is too long.
        const std::size_t room = std::min(block.size(), kMaxRequestLine + 1 - bytes.size());
        boost::system::error_code error;
        const std::size_t got = co_await socket.async_read_some(
            asio::buffer(block.data(), room), asio::redirect_error(asio::use_awaitable, error));
        rethrow_cancellation(error);
        // Gives back what has arrived, which may be an unfinished line. read_request_line then
        // refuses it for lacking a line feed, so the peer gets an answer and not just a closed
        // socket.
        if (error == asio::error::eof) co_return bytes;
        if (error) co_return std::nullopt;
        const auto end = block.begin() + static_cast<std::ptrdiff_t>(got);
        const auto newline = std::find(block.begin(), end, '\n');
        if (newline != end) {
            // Bytes after the line feed in the same block are dropped, since a connection carries
            // a single request.
            bytes.append(block.begin(), newline + 1);
            co_return bytes;
        }
        bytes.append(block.begin(), end);
    }
    co_return bytes;
}

// A failed write is not reported: the exchange is over in either case, and the caller has nothing
// left to send.
Task<void> write_reply(Socket& socket, const std::string& line) {
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, error));
    rethrow_cancellation(error);
}

// Engine and request are taken by value so that the coroutine owns them while suspended. Names
// other than the two context operations go to the image code, so callers must have sorted the
// operation with operation_kind first.
Task<ConnectorResult<json>> slow_operation(Engine engine, Request request) {
    if (request.operation == operations::get_code_context) {
        auto operation = engine.code_context(std::move(request));
        co_return co_await std::move(operation);
    }
    if (request.operation == operations::get_group_context) {
        auto operation = engine.group_context(std::move(request));
        co_return co_await std::move(operation);
    }
    auto operation = engine.image_request(std::move(request));
    co_return co_await std::move(operation);
}

// An operation run under its own limit; the sentence stands for its result
// when the limit passes first.
Task<ConnectorResult<json>> limited(Engine engine, Request request,
                                    torvi::platform::Duration limit, std::string_view sentence) {
    auto operation = slow_operation(std::move(engine), std::move(request));
    auto outcome = co_await torvi::platform::with_timeout(limit, std::move(operation));
    if (!outcome) co_return connector_failure(sentence);
    co_return std::move(*outcome);
}

// Checks the peer, reads one line, runs the operation and writes one line, then closes. A timeout
// or read failure ends without a reply, while bytes that do not form a request are answered with
// an error.
Task<void> serve_connection(Engine engine, FileHandle connection) {
    const Clock::time_point deadline = Clock::now() + kExchange;
    auto executor = co_await asio::this_coro::executor;
    Socket socket(executor);
    boost::system::error_code error;
    socket.assign(asio::local::stream_protocol(), connection.get(), error);
    if (error) co_return;
    // Given up only after the socket has taken the descriptor. Releasing it earlier would leave it
    // without an owner if assign failed; not releasing it would leave two owners.
    connection.release();

    // Starts as the shared deadline. If reading took 40 ms and a quick operation 10 ms, 200 ms
    // remain for the reply. The slow branches replace it, because they may run for seconds and
    // would otherwise leave no time to write.
    Clock::time_point write_deadline = deadline;
    std::string reply;
    // The socket directory is private, yet a peer of another user is refused
    // before a byte of its request is read.
    const auto peer = torvi::platform::peer_uid(socket.native_handle());
    // An unknown peer user counts as a foreign one. The refusal is still written as a normal
    // reply, under the original deadline.
    if (!peer || *peer != torvi::platform::current_uid()) {
        reply = reply_text(connector_failure(sentences::not_authorized));
    } else {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return;
        auto reading = read_request_bytes(socket);
        auto read = co_await torvi::platform::with_timeout(left, std::move(reading));
        // The outer value is empty when time ran out and the inner one when reading failed. The
        // order of the tests matters, as the inner value exists only if the outer one does.
        if (!read || !*read) co_return;
        auto request = read_request_line(**read);
        // Stands as the answer when the bytes do not parse as a request; otherwise the branch that
        // runs replaces it.
        ConnectorResult<json> result = connector_failure(sentences::invalid_request);
        if (request) {
            switch (operation_kind(request->operation)) {
                case OperationKind::quick:
                    // A plain call with no suspension, so it holds its thread until it returns. No
                    // timeout surrounds it, but the time it takes comes off what is left for the
                    // write.
                    result = engine.handle(*request);
                    break;
                case OperationKind::context: {
                    auto operation = limited(engine, std::move(*request), kContextLimit,
                                             sentences::context_unavailable);
                    result = co_await std::move(operation);
                    write_deadline = Clock::now() + kExchange;
                    break;
                }
                case OperationKind::image: {
                    auto operation = limited(engine, std::move(*request), kImageLimit,
                                             sentences::image_unavailable);
                    result = co_await std::move(operation);
                    write_deadline = Clock::now() + kExchange;
                    break;
                }
            }
        }
        reply = reply_text(result);
    }
    // The limit applies to the text without its line feed. A longer reply is not cut, as half a
    // JSON value would be useless to the peer; the connection just closes.
    if (reply.size() > kMaxReplyText) co_return;
    reply.push_back('\n');
    const auto left = write_deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    auto writing = write_reply(socket, reply);
    (void)co_await torvi::platform::with_timeout(left, std::move(writing));
    socket.close(error);
}

// The permit is a parameter so that it lives in this coroutine's frame. It is given back when
// serving ends, whether normally or by an exception, and the slot is then free.
Task<void> serve_holding(Engine engine, FileHandle connection,
                         torvi::platform::Semaphore::Permit permit) {
    auto serving = engine.serve(std::move(connection));
    co_await std::move(serving);
    (void)permit;
}


// Waits for either a new connection or a change of the stop signal, and spawns a task per
// connection. The sync loop lives in the same task set, so leaving the loop ends both kinds of
// work together.
Task<void> run_server(Engine engine, FileHandle listening,
                      torvi::platform::WatchReceiver<bool> stop) {
    auto executor = co_await asio::this_coro::executor;
    Acceptor listener(executor);
    boost::system::error_code error;
    listener.assign(asio::local::stream_protocol(), listening.get(), error);
    if (error) co_return;
    listening.release();

    // Declared before the task set so that it is destroyed after it, since the connection tasks
    // hold permits taken from it.
    torvi::platform::Semaphore permits(kMaxConnections);
    torvi::platform::TaskSet connections;
    // The loop never ends by itself; it goes with the connections below.
    connections.tasks.push_back(torvi::platform::spawn(engine.sync_loop()));
    for (;;) {
        // Checked at the top of each round. A change of the signal only leads back here, so the
        // value decides whether to stop, not the mere fact that it changed.
        if (stop.take()) break;
        auto accepting = torvi::platform::accept_connection(listener);
        auto changing = stop.changed();
        auto next = co_await torvi::platform::first_of(std::move(accepting), std::move(changing));
        if (next.index() == 1) {
            // false: the signal's sender is gone with the engine's state.
            if (!std::get<1>(next)) break;
            continue;
        }
        FileHandle accepted;
        if (const auto& fd = std::get<0>(next)) {
            // Wrapped at once, so the descriptor has an owner on the path that turns the
            // connection away.
            accepted = FileHandle(*fd);
        } else {
            break;
        }
        connections.prune();
        auto permit = permits.try_acquire();
        // Over the limit: closed at once, nothing read or written.
        if (!permit) continue;
        connections.tasks.push_back(torvi::platform::spawn(
            serve_holding(engine, std::move(accepted), std::move(*permit))));
    }
    // All tasks are cancelled before the first is joined, so they unwind side by side. Joining
    // without cancelling would wait for ever on the sync loop.
    for (auto& task : connections.tasks) task.cancel();
    for (auto& task : connections.tasks) (void)co_await task.join();
    connections.tasks.clear();
}

// Signals first, then waits for the server, and removes the socket path only when the server has
// finished. Calling it with no server running still sends the signal and tries the removal.
Task<void> stop_server(Engine engine) {
    Inner& inner = engine.inner();
    inner.stop.send(true);
    std::optional<torvi::platform::TaskHandle> server;
    {
        auto worker = inner.worker.lock();
        // Takes the handle out so that the lock can be dropped before the wait. Holding it across
        // the join would block start() for as long as the connections take to unwind.
        server = std::exchange(*worker, std::nullopt);
    }
    if (server) (void)co_await server->join();
    (void)::unlink(engine.socket_path().c_str());
}

}  // namespace

// Must be called from inside a runtime, which later runs the server task. Calling it again while
// the server runs succeeds and changes nothing; a finished server is replaced.
ConnectorResult<void> Engine::start() const {
    torvi::platform::Runtime* runtime = torvi::platform::Runtime::current();
    if (runtime == nullptr) return connector_failure(sentences::listener);
    // Held to the end of the function, so two calls at once cannot both find no server and both
    // open a listener.
    auto worker = inner_->worker.lock();
    if (*worker && !(*worker)->finished()) return {};

    const std::string path = socket_path().string();
    struct stat metadata {};
    // A path left by an earlier run would make binding fail, so it is removed first. lstat looks
    // at the entry itself, which means a symbolic link is removed and its target left alone. A
    // path that does not exist is the normal case.
    if (::lstat(path.c_str(), &metadata) == 0) {
        if (::unlink(path.c_str()) != 0) return connector_failure(sentences::storage);
    } else if (errno != ENOENT) {
        return connector_failure(sentences::storage);
    }

    auto listening = torvi::platform::listen_private(path, kListenBacklog);
    if (!listening) {
        return connector_failure(listening.error() == torvi::platform::ListenStep::protect
                                     ? sentences::storage
                                     : sentences::listener);
    }
    FileHandle listener(*listening);

    // Resets the signal before the new server subscribes. The true left by an earlier stop would
    // otherwise end the new server in its first round.
    inner_->stop.send(false);
    *worker = runtime->spawn(run(std::move(listener), inner_->stop.subscribe()));
    return {};
}

// Passes a copy of the engine, so the coroutine does not depend on the object this was called on.
// serve and stop do the same.
Task<void> Engine::run(FileHandle listener, torvi::platform::WatchReceiver<bool> stop) const {
    return run_server(*this, std::move(listener), std::move(stop));
}

Task<void> Engine::serve(FileHandle connection) const {
    return serve_connection(*this, std::move(connection));
}

Task<void> Engine::stop() const {
    return stop_server(*this);
}

}  // namespace torvi_connectors
