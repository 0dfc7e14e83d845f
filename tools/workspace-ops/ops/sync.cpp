// The sync worker: "start", "stop" and "retry" (null), "wait" {"connection", "timeout_ms"} (the
// view once its status is that word, the current one counting first; "timed out" otherwise)
// and "sleep" {"ms"} (null).
#include <chrono>
#include <optional>
#include <string>

#include "registry.h"
#include "torvi/platform/timer.h"
#include "torvi_client/client_view.h"

namespace torvi::workspace_ops::sync {
namespace {

using torvi::platform::Task;
using torvi_client::Coordinator;
using torvi_client::SharedView;

// A millisecond count within a day, or none.
std::optional<std::chrono::milliseconds> milliseconds(const nlohmann::json& arguments,
                                                      const char* name) {
    auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_number_integer()) return std::nullopt;
    const std::int64_t ms = found->get<std::int64_t>();
    if (ms < 0 || ms > 86'400'000) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

Outcome start(const Coordinator& coordinator, const nlohmann::json&) {
    // The worker is spawned on the runtime of the calling thread.
    runtime().block_on([](Coordinator self) -> Task<void> {
        self.start();
        co_return;
    }(coordinator));
    return std::string("null");
}

Outcome stop(const Coordinator& coordinator, const nlohmann::json&) {
    runtime().block_on(coordinator.stop());
    return std::string("null");
}

Outcome retry(const Coordinator& coordinator, const nlohmann::json&) {
    runtime().block_on([](Coordinator self) -> Task<void> {
        self.retry();
        co_return;
    }(coordinator));
    return std::string("null");
}

// Waits until a view's status is `connection`, the current view counting first, and keeps it.
Task<bool> status_seen(torvi::platform::WatchReceiver<SharedView> views, std::string connection,
                       SharedView& seen) {
    auto found = co_await views.wait_for(
        [&connection](const SharedView& view) { return view->connection == connection; });
    if (!found) co_return false;
    seen = *found;
    co_return true;
}

// The view is kept aside: a view in the timeout's result trips g++ 12's uninitialised-use check.
Task<SharedView> view_with(torvi::platform::WatchReceiver<SharedView> views,
                           std::string connection, std::chrono::milliseconds limit) {
    SharedView seen;
    auto done = co_await torvi::platform::with_timeout(
        limit, status_seen(std::move(views), std::move(connection), seen));
    if (!done || !*done) co_return nullptr;
    co_return seen;
}

Outcome wait_for_status(const Coordinator& coordinator, const nlohmann::json& arguments) {
    auto connection = arguments.find("connection");
    const auto limit = milliseconds(arguments, "timeout_ms");
    if (connection == arguments.end() || !connection->is_string() || !limit)
        return std::unexpected(std::string(kBadArguments));
    auto found = runtime().block_on(
        view_with(coordinator.subscribe(), connection->get<std::string>(), *limit));
    if (!found) return std::unexpected(std::string("timed out"));
    return torvi_client::view_text(*found);
}

Outcome sleep_for_ms(const Coordinator&, const nlohmann::json& arguments) {
    const auto length = milliseconds(arguments, "ms");
    if (!length) return std::unexpected(std::string(kBadArguments));
    runtime().block_on(torvi::platform::sleep_for(*length));
    return std::string("null");
}

const Register started("start", &start);
const Register stopped("stop", &stop);
const Register retried("retry", &retry);
const Register waited("wait", &wait_for_status);
const Register slept("sleep", &sleep_for_ms);

}  // namespace
}  // namespace torvi::workspace_ops::sync
