#include "torvi/shell/startup.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "torvi/control/data_directory.h"
#include "torvi/platform/timer.h"
#include "torvi/profiles/private_files.h"
#include "torvi/shell/connection.h"
#include "torvi/shell/control.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/publication.h"
#include "torvi/shell/reviews/watch.h"

namespace torvi::shell {

namespace {

// Takes the slot's task out (holding the slot only for that) and stops it.
platform::Task<void> take_and_stop(Locked<TaskSlot>& slot) {
    TaskSlot task;
    {
        auto held = co_await slot.lock();
        task = std::exchange(*held, std::nullopt);
    }
    if (task) co_await stop_forwarder(std::move(*task));
}

void fill_slot(platform::Runtime& runtime, Locked<TaskSlot>& slot, platform::TaskHandle task) {
    auto held = runtime.block_on(slot.lock());
    *held = std::move(task);
}

}  // namespace

std::expected<void, SetupFailure> setup(const AppHandle& app,
                                        const std::filesystem::path& data_directory,
                                        std::optional<torvi_client::ClientView> start_view) {
    if (auto made = profiles::private_directory(data_directory); !made)
        return std::unexpected(SetupFailure{std::string(made.error().sentence), {}});
    platform::Runtime& runtime = app->runtime();
    const std::string endpoint =
        (data_directory / std::string(torvi_control::kEndpointBelowData)).string();
    auto bound = runtime.block_on(torvi_control::Server::bind(endpoint));
    if (!bound)
        return std::unexpected(SetupFailure{std::move(bound.error().sentence), bound.error().cause});

    auto state = std::make_shared<DesktopState>(data_directory);
    if (start_view) runtime.block_on(state->active_connection.lock())->cached_view = std::move(start_view);
    app->set_state(state);

    torvi_control::Handler handler = control_handler(app);
    fill_slot(runtime, state->control_task,
              runtime.spawn(torvi_control::Server::run(std::move(*bound), std::move(handler))));
    fill_slot(runtime, state->watch_task, runtime.spawn(reviews::watch(app)));
    runtime.spawn(restore(app));
    return {};
}

bool hold_exit_request(const AppHandle& app) {
    if (!app->has_state()) return false;
    if (app->state().shutting_down.exchange(true, std::memory_order_acq_rel)) return false;
    // A keyring call may wait for good (its unlock prompt left open, a keyring that does not
    // answer), and the runtime's blocking threads are joined before the process ends.
    app->state().keyring->close();
    app->runtime().spawn(shutdown(app));
    return true;
}

platform::Task<void> shutdown(AppHandle app) {
    DesktopState& state = app->state();
    co_await take_and_stop(state.control_task);
    co_await take_and_stop(state.watch_task);
    // A connection still being opened is installed, or stops itself, before the connection is
    // taken (a bounded wait: opening reads and starts, it does not wait on the service).
    for (int waited = 0; state.connections_opening.load(std::memory_order_acquire) > 0 && waited < 1000;
         ++waited)
        co_await platform::sleep_for(std::chrono::milliseconds(10));

    ConnectionHandles handles;
    {
        auto connection = co_await state.active_connection.lock();
        handles = take_handles(*connection);
    }
    co_await stop_connection(std::move(handles));
    // This raises the second exit request, which goes ahead.
    app->exit(0);
}

torvi_control::Handler control_handler(AppHandle app) {
    return control::handler(std::move(app));
}

}  // namespace torvi::shell
