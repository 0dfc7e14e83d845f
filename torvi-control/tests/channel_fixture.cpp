/*
 * Wraps request text in length-prefixed frames, exchanges them with a control server over its Unix
 * socket, and starts and stops that server around a test. A test calls start, which binds, spawns
 * the run task and returns the endpoint read back from disk; its socket path and capability then
 * feed envelope_text, frame_of and exchange_frame. The task handle is the state that start and
 * stop share: stop cancels and joins through it, then clears it so that start can run again.
 */
#include "channel_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "frame.h"
#include "torvi/control/private_paths.h"

namespace torvi_control::testing {

// The prefix states length whatever the size of body, so a test can announce 50 bytes and send
// only 6.
std::string frame_with_length(std::uint32_t length, std::string_view body) {
    auto prefix = frame::encode_length(length);
    std::string out(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    out.append(body);
    return out;
}

std::string frame_of(std::string_view body) {
    return frame_with_length(static_cast<std::uint32_t>(body.size()), body);
}

std::optional<Response> exchange_frame(const std::string& socket_path, std::string_view bytes,
                                       Clock::duration budget) {
    // One deadline covers the connect, the write and both reads, so budget limits the whole
    // exchange and not each step.
    Deadline deadline = Clock::now() + budget;
    auto connection = connect_deadline(socket_path, deadline);
    if (!connection) return std::nullopt;
    (void)write_deadline(connection->get(), std::as_bytes(std::span(bytes.data(), bytes.size())),
                         deadline);
    // The outcome of the write is ignored: what counts is whether a whole frame can be read back,
    // even after a write that failed part way.
    std::array<unsigned char, 4> prefix{};
    if (!read_deadline(connection->get(), std::as_writable_bytes(std::span(prefix)), deadline))
        return std::nullopt;
    std::string body(frame::decode_length(prefix), '\0');
    if (!read_deadline(connection->get(),
                       std::as_writable_bytes(std::span(body.data(), body.size())), deadline))
        return std::nullopt;
    auto response = read_response(body);
    if (!response) return std::nullopt;
    return *response;
}

std::string envelope_text(std::string_view capability, std::string_view operation,
                          const JsonValue& payload) {
    // The bound of 1 << 30 bytes leaves room for envelopes far above the request limit.
    auto text = encode_bounded(
        Envelope{std::string(capability), Request{std::string(operation), payload}}, 1 << 30);
    return text ? *text : std::string();
}

Endpoint read_endpoint_file(const std::string& path) {
    auto endpoint = read_endpoint(read_file(path));
    if (!endpoint) throw std::runtime_error("bad endpoint file: " + path);
    return *endpoint;
}

ControlChannel::ControlChannel()
    : data_directory(temp / "data"), endpoint_path(temp / "data/control/endpoint.json") {
    make_directory(data_directory, 0700);
}

std::expected<Server, BindFailure> ControlChannel::bind() {
    return runtime.block_on(Server::bind(endpoint_path));
}

Endpoint ControlChannel::start(Handler handler, ServerLimits limits) {
    auto server = bind();
    if (!server) throw std::runtime_error("bind failed: " + server.error().sentence);
    server_task = runtime.spawn(Server::run(std::move(*server), std::move(handler), limits));
    return read_endpoint_file(endpoint_path);
}

void ControlChannel::stop() {
    // TearDown calls stop again after a test has done so itself; the cleared handle makes that
    // second call return here.
    if (!server_task.valid()) return;
    server_task.cancel();
    server_task.join_blocking();
    server_task = {};
    // A connection that the server was serving ends on its own, a little later, and holds the
    // owner's lock until then: a server started again at once would find an owner still there.
    const int lock = ::open((endpoint_path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0) return;
    // Tries 500 times with 10 ms between, so it waits about 5 seconds at most and then returns
    // with or without the lock. Closing the descriptor releases a lock won here.
    for (int tries = 0; tries < 500 && ::flock(lock, LOCK_EX | LOCK_NB) != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(lock);
}

Handler echo_handler() {
    return [](Request request) -> torvi::platform::Task<Response> {
        co_return Response::success(
            JsonValue{{"operation", request.operation}, {"payload", request.payload}});
    };
}

}  // namespace torvi_control::testing
