// Start-up and ordered shutdown on the recording handle: the setup step on a real data
// directory and control socket, the order in which shutdown stops every part, and exit
// requests that arrive while it works.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/connected.h"
#include "support/recording_app.h"
#include "torvi/control/client.h"
#include "torvi/control/sentences.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/platform/timer.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/startup.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/inner.h"
#include "torvi_connectors/engine.h"

namespace torvi::shell::startup_test {
namespace {

using namespace std::chrono_literals;
using testing::RecordingApp;

// Records `name` in the log when it ends, however it ends; runs until stopped. With `hold`,
// its end waits for the future first, as a part slow to stop would.
platform::Task<void> recording_task(RecordingApp& app, std::string name,
                                    std::optional<std::shared_future<void>> hold = std::nullopt) {
    // The destructor does the recording, so it runs both when the coroutine returns and when its
    // frame is destroyed by a stop. A destructor cannot co_await, so a hold blocks the thread that
    // destroys the frame. With a hold there are two entries, for example "watcher ended stopping"
    // and then "watcher ended".
    struct Ended {
        RecordingApp& app;
        std::string name;
        std::optional<std::shared_future<void>> hold;
        ~Ended() {
            if (hold) {
                app.record(name + " stopping");
                hold->wait();
            }
            app.record(name);
        }
    } ended{app, std::move(name), std::move(hold)};
    // Far longer than the test runs, so an entry in the log means the task was stopped and did not
    // simply finish.
    co_await platform::sleep_for(1h);
}

class Startup : public ::testing::Test {
  protected:
    // Declared first so that it is destroyed last, after the app that was built on it.
    platform::Runtime runtime{{.threads = 3, .blocking_threads = 2}};
    torvi::testing::TempDirectory home;
    // Built from home, which must therefore be declared above it. The directory itself is not
    // created here, so setup has to make it.
    std::filesystem::path data = home.path() / "data";
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(runtime);

    std::string endpoint() const { return (data / "control/endpoint.json").string(); }

    // A state with recording tasks in both slots, without the setup step.
    std::shared_ptr<DesktopState> recording_state(
        std::optional<std::shared_future<void>> hold_control = std::nullopt) {
        // The state is new and its locks are free, so try_lock().value() succeeds; it would throw
        // if a lock were already held.
        auto state = std::make_shared<DesktopState>(data);
        // Gives the app its state, without which an exit request would go ahead at once and stop
        // nothing.
        app->set_state(state);
        *state->control_task.try_lock().value() =
            runtime.spawn(recording_task(*app, "control task ended", std::move(hold_control)));
        *state->watch_task.try_lock().value() =
            runtime.spawn(recording_task(*app, "watcher ended"));
        return state;
    }
};

TEST_F(Startup, SetupBindsTheControlServerThatAnswersOperations) {
    // After this call the state must be in place and the control server must already accept
    // requests.
    ASSERT_TRUE(setup(app, data).has_value());
    ASSERT_TRUE(app->has_state());
    EXPECT_EQ(app->state().private_directory, data);
    struct stat info {};
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    // The mask leaves the permission bits: only the owner may read, write or enter the data
    // directory.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Called from the test's own thread without block_on, so the server has to be running on other
    // threads to answer.
    auto response = torvi_control::request(
        endpoint(), torvi_control::Request{"status", nlohmann::json::object()});
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->ok);
    EXPECT_EQ(response->result->at("connection"), "disconnected");
    // An unknown operation still gets a response. The request itself succeeds, and the refusal is
    // inside the response as a code and a message.
    auto unknown = torvi_control::request(
        endpoint(), torvi_control::Request{"state", nlohmann::json::object()});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(*unknown,
              torvi_control::Response::failure(torvi_control::codes::invalid_request,
                                               torvi_control::messages::unknown_operation));

    // A second owner of the same directory stops at the bind, with its sentence.
    auto second = std::make_shared<RecordingApp>(runtime);
    // The first app still owns the directory, so setup fails before it gives the second app a
    // state.
    const auto refused = setup(second, data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence, torvi_control::sentences::running_owner);
    EXPECT_FALSE(second->has_state());

    // Shutdown with no connection: the server's loop ends, its endpoint goes, exit 0.
    EXPECT_TRUE(hold_exit_request(app));
    ASSERT_TRUE(app->wait_for_entry("exit 0"));
    EXPECT_EQ(app->log(), std::vector<std::string>{"exit 0"});
    EXPECT_FALSE(std::filesystem::exists(endpoint()));
    // With shutdown finished, a further request is no longer held and the process may leave.
    EXPECT_FALSE(hold_exit_request(app));

    // Shutdown closed the state's keyring, and only that: the process's own handle, which the
    // next desktop state of this process or any other user of the keyring calls, still answers.
    const auto entry = platform::KeyringEntry::make("dev.torvi.test.startup", "closed-with-its-state");
    ASSERT_TRUE(entry);
    // The state's own handle answers unavailable after shutdown, while the process handle below
    // answers nullopt: it can be reached and simply has no such entry.
    EXPECT_EQ(app->state().keyring->find(*entry),
              std::unexpected(platform::KeyringError::unavailable));
    const auto found = platform::system_keyring()->find(*entry);
    ASSERT_TRUE(found.has_value()) << static_cast<int>(found.error());
    EXPECT_EQ(*found, std::nullopt);
}

TEST_F(Startup, SetupFailsWithTheDirectorySentenceWhenTheDataDirectoryCannotBeMade) {
    // A regular file stands where a parent directory is needed, so creating the data directory
    // fails whatever permissions the test runs with.
    torvi::testing::write_file(home.path() / "file", "x");
    const auto failed = setup(app, home.path() / "file" / "data");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sentence, "Torvi could not create its local data directory.");
    EXPECT_FALSE(app->has_state());
}

TEST_F(Startup, ShutdownStopsEveryPartInOrderThenExits) {
    // The control task and the watcher are recording tasks here. The connection's parts are added
    // by hand below, so that each one leaves an entry in the log as it ends.
    auto state = recording_state();
    testing::Connected connected;
    torvi::testing::TempDirectory connectors;
    auto engine = torvi_connectors::Engine::open(connectors.path() / "profile",
                                                 connected.coordinator());
    ASSERT_TRUE(engine) << engine.error();
    // The engine is passed as a parameter and not captured, so it lives in the coroutine's own
    // frame while start runs on the runtime.
    ASSERT_TRUE(runtime.block_on([](torvi_connectors::Engine e) -> platform::Task<bool> {
        co_return e.start().has_value();
    }(*engine)));
    const auto socket = engine->socket_path();
    // Tells whether the engine runs by the presence of its socket file. It copies the path and not
    // the engine, so it still answers after the connection has let the engine go.
    const auto engine_state = [socket] {
        return std::string(std::filesystem::exists(socket) ? "engine listening" : "engine stopped");
    };
    // The coordinator's worker and the agent forwarder say, as they end, what the engine is.
    auto worker = [](RecordingApp& recording, torvi_client::Coordinator coordinator,
                     std::function<std::string()> engine_now) -> platform::Task<void> {
        auto stop = coordinator.inner().stop.subscribe();
        co_await stop.wait_for([](const bool& stopped) { return stopped; });
        recording.record("coordinator stopped, " + engine_now());
    };
    *connected.coordinator().inner().worker.lock() =
        runtime.spawn(worker(*app, connected.coordinator(), engine_state));
    auto agent_forwarder = [](RecordingApp& recording,
                              std::function<std::string()> engine_now) -> platform::Task<void> {
        // Unlike the worker, the forwarder waits for no signal and is stopped from outside, so it
        // records from a destructor.
        struct Ended {
            RecordingApp& recording;
            std::function<std::string()> engine_now;
            ~Ended() { recording.record("agent forwarder ended, " + engine_now()); }
        } ended{recording, std::move(engine_now)};
        co_await platform::sleep_for(1h);
    };
    {
        // The block ends the guard before the exit request, because shutdown has to take this
        // connection apart.
        auto connection = state->active_connection.try_lock().value();
        connection->coordinator = connected.coordinator();
        connection->state_forwarder = runtime.spawn(recording_task(*app, "state forwarder ended"));
        connection->engine = *engine;
        connection->agent_forwarder = runtime.spawn(agent_forwarder(*app, engine_state));
        connection->connector_directory = connectors.path() / "profile";
        // Both error texts and the connector directory are set so that the end of the test can
        // show shutdown leaves them alone.
        connection->connection_error = "kept";
        connection->connector_error = "kept too";
    }

    EXPECT_TRUE(hold_exit_request(app));
    ASSERT_TRUE(app->wait_for_entry("exit 0"));
    // The order is the contract. The engine still listens when the agent forwarder ends and has
    // stopped by the time the coordinator does, so it is stopped between the two, and the exit
    // comes last.
    EXPECT_EQ(app->log(), (std::vector<std::string>{
                              "control task ended", "watcher ended", "state forwarder ended",
                              "agent forwarder ended, engine listening",
                              "coordinator stopped, engine stopped", "exit 0"}));
    EXPECT_TRUE(state->shutting_down);
    // Read through the test's own coordinator, since the connection's is gone by now.
    EXPECT_EQ(connected.coordinator().view()->connection, "offline");
    // Throws if shutdown still held the lock, so this also shows that it was released.
    auto connection = state->active_connection.try_lock().value();
    EXPECT_FALSE(connection->coordinator.has_value());
    EXPECT_FALSE(connection->state_forwarder.has_value());
    EXPECT_FALSE(connection->engine.has_value());
    EXPECT_FALSE(connection->agent_forwarder.has_value());
    EXPECT_EQ(connection->connection_error, "kept");
    EXPECT_EQ(connection->connector_error, "kept too");
    EXPECT_EQ(connection->connector_directory, connectors.path() / "profile");
    // The first value() is the lock obtained; has_value() then asks about the slot inside, which
    // must be empty.
    EXPECT_FALSE(state->control_task.try_lock().value()->has_value());
    EXPECT_FALSE(state->watch_task.try_lock().value()->has_value());
}

TEST_F(Startup, ALaterExitRequestGoesAheadWhileShutdownIsStillStopping) {
    // Shutdown cannot get past the control task until this promise is fulfilled, which keeps it
    // half done for as long as the test needs.
    std::promise<void> release;
    auto state = recording_state(release.get_future().share());

    EXPECT_TRUE(hold_exit_request(app));
    // From this entry on, shutdown is known to be waiting inside the control task's end.
    ASSERT_TRUE(app->wait_for_entry("control task ended stopping"));
    // Later requests are let through and start no second shutdown: the log still has its single
    // entry after both.
    EXPECT_FALSE(hold_exit_request(app));
    EXPECT_FALSE(hold_exit_request(app));
    EXPECT_EQ(app->log(), std::vector<std::string>{"control task ended stopping"});

    release.set_value();
    ASSERT_TRUE(app->wait_for_entry("exit 0"));
    // The watcher ends only after the held control task has, and "exit 0" appears once despite
    // three requests.
    EXPECT_EQ(app->log(),
              (std::vector<std::string>{"control task ended stopping", "control task ended",
                                        "watcher ended", "exit 0"}));
}

TEST_F(Startup, AnExitRequestBeforeTheStateExistsGoesAhead) {
    // Setup has not run, so there is no state to shut down; the request is not held, and no exit
    // is recorded by the app.
    EXPECT_FALSE(hold_exit_request(app));
    EXPECT_TRUE(app->log().empty());
}

}  // namespace
}  // namespace torvi::shell::startup_test
