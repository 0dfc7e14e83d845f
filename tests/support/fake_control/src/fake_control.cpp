/*
 * Reads a script of canned responses and serves it through the real control server. `start` moves
 * the script into a heap-allocated state, binds the endpoint and spawns the server loop on a
 * runtime held in that same state. Each request then passes through `answer`, which records it,
 * reports it, waits out the scripted delay and picks the response. The server side reaches the
 * state through a raw pointer, so the destructor ends the loop before the state goes away.
 */
#include "torvi/testing/fake_control.h"

#include <sys/stat.h>

#include <mutex>

#include "torvi/control/data_directory.h"
#include "torvi/control/server.h"
#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"

namespace torvi::testing {

// Members are destroyed in reverse order, so `server` goes before the `runtime` it was spawned on,
// and both go before the mutex, the request list and the script that `answer` uses. Keep those two
// last.
struct FakeControl::impl {
    ControlScript script;
    std::function<void(const torvi_control::Request&)> on_request;
    std::string endpoint_path;
    std::string socket_path;
    mutable std::mutex mutex;
    std::vector<torvi_control::Request> requests;
    torvi::platform::Runtime runtime;
    torvi::platform::TaskHandle server;
};

namespace {

torvi::platform::Task<torvi_control::Response> answer(FakeControl::impl* shared,
                                                      torvi_control::Request request) {
    {
        // Recording comes first, so a client that has its reply can rely on `requests()` holding
        // the request. The lock ends with this block: the callback may then call `requests()`
        // without deadlock, and the mutex is not held across the suspension below.
        std::lock_guard lock(shared->mutex);
        shared->requests.push_back(request);
    }
    if (shared->on_request) shared->on_request(request);
    if (shared->script.delay.count() > 0) co_await torvi::platform::sleep_for(shared->script.delay);
    // The name must match exactly. The response is copied out, so a repeated operation gets the
    // same answer each time.
    const auto found = shared->script.responses.find(request.operation);
    co_return found != shared->script.responses.end() ? found->second : shared->script.otherwise;
}

}  // namespace

std::expected<ControlScript, std::string> read_control_script(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object,
    // so it fails the next check just as an array would.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::unexpected("The script is not a JSON object.");
    const auto response_of =
        [](const nlohmann::json& given) -> std::expected<torvi_control::Response, std::string> {
        // Goes back to text so that scripted responses pass through the control channel's own
        // reader.
        auto read = torvi_control::read_response(given.dump());
        if (!read) return std::unexpected("A scripted response is malformed: " + given.dump());
        return *read;
    };
    ControlScript script;
    // A known key with the wrong type falls through to the last branch: "delay_ms": -5 is not
    // unsigned, so it is refused as malformed. Members left out keep the defaults of
    // `ControlScript`.
    for (const auto& [key, member] : value.items()) {
        if (key == "responses" && member.is_object()) {
            for (const auto& [name, response] : member.items()) {
                auto read = response_of(response);
                if (!read) return std::unexpected(read.error());
                script.responses.emplace(name, std::move(*read));
            }
        } else if (key == "otherwise") {
            auto read = response_of(member);
            if (!read) return std::unexpected(read.error());
            script.otherwise = std::move(*read);
        } else if (key == "delay_ms" && member.is_number_unsigned()) {
            script.delay = std::chrono::milliseconds(member.get<std::uint64_t>());
        } else {
            return std::unexpected("The script has an unknown or malformed member: " + key);
        }
    }
    return script;
}

std::expected<std::unique_ptr<FakeControl>, std::string> FakeControl::start(
    const std::filesystem::path& home, ControlScript script,
    std::function<void(const torvi_control::Request&)> on_request) {
    auto state = std::make_unique<impl>();
    state->script = std::move(script);
    state->on_request = std::move(on_request);

    auto data = torvi_control::private_data_directory(home.string());
    if (!data) return std::unexpected("The home directory " + home.string() + " does not resolve.");
    std::error_code error;
    std::filesystem::create_directories(*data, error);
    // Set even when the directory already existed, and independent of the umask that applied when
    // it was created.
    if (error || ::chmod(data->c_str(), 0700) != 0) {
        return std::unexpected("The data directory " + *data + " cannot be made.");
    }
    state->endpoint_path = *data + "/" + std::string(torvi_control::kEndpointBelowData);

    // Waiting for the bind here lets `start` return its failure to the caller, and gives the
    // socket path before `bound` is moved into the server loop.
    auto bound = state->runtime.block_on(torvi_control::Server::bind(state->endpoint_path));
    if (!bound) return std::unexpected(bound.error().sentence);
    state->socket_path = bound->socket_path();

    // The coroutine takes its state as a parameter, never as a lambda capture: the frame may
    // outlive the lambda object it was called through.
    impl* shared = state.get();
    torvi_control::Handler handler = [shared](torvi_control::Request request) {
        return answer(shared, std::move(request));
    };
    state->server =
        state->runtime.spawn(torvi_control::Server::run(std::move(*bound), std::move(handler)));
    // The constructor is private, so `std::make_unique` cannot reach it. Moving `state` leaves the
    // object it points to in place, and `shared` stays valid.
    return std::unique_ptr<FakeControl>(new FakeControl(std::move(state)));
}

FakeControl::FakeControl(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

FakeControl::~FakeControl() {
    // Cancelling only asks the loop to stop; the join waits for it, so that `impl_` is not freed
    // while the loop still uses it.
    impl_->server.cancel();
    impl_->server.join_blocking();
}

const std::string& FakeControl::endpoint_path() const {
    return impl_->endpoint_path;
}
const std::string& FakeControl::socket_path() const {
    return impl_->socket_path;
}

std::vector<torvi_control::Request> FakeControl::requests() const {
    // The copy is made under the lock, so the caller gets a snapshot that later requests do not
    // change.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace torvi::testing
