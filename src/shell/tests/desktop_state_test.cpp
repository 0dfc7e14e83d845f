// The desktop state's views and the change forwarders, on the recording handle.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/connected.h"
#include "support/recording_app.h"
#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/watch.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/publication.h"
#include "torvi/shell/sentences.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::shell::desktop_state_test {
namespace {

using torvi_client::ClientView;
using torvi_client::SharedView;

// The state is held through a shared pointer that tests may replace. The app keeps the one given
// to it in SetUp, so the tests that swap in a new state query it directly, while the forwarder
// tests keep the original.
class DesktopStateTest : public ::testing::Test {
  protected:
    platform::Runtime runtime{{.threads = 3, .blocking_threads = 1}};
    torvi::testing::TempDirectory directory;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>(runtime);
    std::shared_ptr<DesktopState> state = std::make_shared<DesktopState>(directory.path());

    // forward_agents receives only the app and a receiver, so the state must be installed on the
    // app for it to find the errors the tests store.
    void SetUp() override { app->set_state(state); }

    // Installs a coordinator and, optionally, a connection failure under one hold of the lock, so
    // no reader sees one without the other.
    void connect(const testing::Connected& connected, std::optional<std::string> error) {
        // The lambda captures nothing and takes its values as parameters, which live in the
        // coroutine's frame. The state may be passed by reference because block_on returns only
        // when the coroutine is done.
        runtime.block_on([](DesktopState& s, torvi_client::Coordinator c,
                            std::optional<std::string> e) -> platform::Task<void> {
            auto connection = co_await s.active_connection.lock();
            connection->coordinator = std::move(c);
            connection->connection_error = std::move(e);
        }(*state, connected.coordinator(), std::move(error)));
    }
};

TEST_F(DesktopStateTest, ViewFillsTheConnectionFailureOnlyWhereNoErrorIsShown) {
    struct Case {
        const char* name;
        bool coordinator;
        std::optional<std::string> coordinator_error;
        std::optional<std::string> connection_error;
        std::string connection;
        std::optional<std::string> error;
    };
    // A stored failure "X" turns the connection into "error" only when there is no coordinator.
    // With one, the connection stays "online" and "X" merely fills the empty error, and it gives
    // way to the coordinator's own "Own.".
    const Case cases[] = {
        {"nothing connected", false, {}, {}, "disconnected", {}},
        {"a failed restore", false, {}, "X", "error", "X"},
        {"a coordinator without an error", true, {}, {}, "online", {}},
        {"a coordinator and a connection failure", true, {}, "X", "online", "X"},
        {"the coordinator's own error wins", true, "Own.", "X", "online", "Own."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case keeps the coordinator or failure of the previous case from
        // showing through.
        auto fresh = std::make_shared<DesktopState>(directory.path());
        state = fresh;
        // Declared outside the branch so that the connected client outlives it and is still there
        // when the view is read below.
        std::optional<testing::Connected> connected;
        if (c.coordinator) {
            connected.emplace();
            // The view is copied and then changed, so the remaining fields, such as the workspace
            // id checked below, keep the values the coordinator already had.
            ClientView shown = *connected->coordinator().view();
            shown.connection = "online";
            shown.error = c.coordinator_error;
            connected->show(shown);
            connect(*connected, c.connection_error);
        } else if (c.connection_error) {
            // connect() always needs a coordinator, so a failed restore is set up by storing the
            // error alone.
            runtime.block_on([](DesktopState& s, std::string e) -> platform::Task<void> {
                auto connection = co_await s.active_connection.lock();
                connection->connection_error = std::move(e);
            }(*state, *c.connection_error));
        }
        const ClientView view = runtime.block_on(state->view());
        EXPECT_EQ(view.connection, c.connection);
        EXPECT_EQ(view.error, c.error);
        if (c.coordinator) {
            EXPECT_EQ(view.workspace_id, testing::kIdentity.workspace_id);
        } else {
            // Comparing with an otherwise default view shows that no other field is filled while
            // there is no coordinator.
            ClientView expected;
            expected.connection = c.connection;
            expected.error = c.error;
            EXPECT_EQ(view, expected);
        }
        // Asking for the coordinator answers the same sentence whether a restore failed or no
        // connection was ever made; the stored "X" does not appear here.
        auto coordinator = runtime.block_on(state->coordinator());
        EXPECT_EQ(coordinator.has_value(), c.coordinator);
        if (!coordinator) {
            EXPECT_EQ(coordinator.error(), sentences::connect_first);
        }
    }
}

// The cursor is what tells the views of a burst apart in the published text.
SharedView shared(std::int64_t cursor) {
    ClientView view;
    view.connection = "online";
    view.cursor = cursor;
    return std::make_shared<const ClientView>(view);
}

std::string text_of(std::int64_t cursor) {
    return json::to_text(*shared(cursor));
}

TEST_F(DesktopStateTest, ForwarderPublishesAtOnceCoalescesABurstAndEndsSilently) {
    // Held by a unique_ptr so that the test can destroy the sender and thereby end the forwarder.
    auto sender = std::make_unique<platform::WatchSender<SharedView>>(shared(1));
    // Holding must begin before the forwarder starts, or the first publication could finish early
    // and the burst would no longer fall within it.
    app->hold_emits(true);
    auto forwarder = runtime.spawn(forward_state(app, sender->subscribe()));
    // Published before any change happened; the publication is now held.
    ASSERT_TRUE(app->wait_for_events(1));
    // A watch keeps only its latest value. While view 1 is held, 2 to 5 replace one another, and
    // the forwarder finds only 5 when it is released.
    for (std::int64_t cursor = 2; cursor <= 5; ++cursor) sender->send(shared(cursor));
    app->hold_emits(false);
    ASSERT_TRUE(app->wait_for_events(2));
    // The sender goes only after the second event has arrived. The forwarder then completes by
    // itself, and the exact list below shows that it publishes nothing on ending.
    sender.reset();
    EXPECT_EQ(forwarder.join_blocking(), platform::TaskOutcome::completed);
    const std::vector<testing::RecordingApp::Event> expected = {{"torvi://state", text_of(1)},
                                                                {"torvi://state", text_of(5)}};
    EXPECT_EQ(app->events(), expected);
}

TEST_F(DesktopStateTest, ForwarderPublishesTheCoordinatorsViewWithoutTheConnectionFailure) {
    testing::Connected connected;
    // The state holds the failure "X", which its own view would fill in. The forwarder must
    // publish the coordinator's view without it.
    connect(connected, "X");
    auto forwarder = runtime.spawn(forward_state(app, connected.coordinator().subscribe()));
    ASSERT_TRUE(app->wait_for_events(1));
    // The coordinator is still alive, so its channel does not close and the forwarder has to be
    // cancelled. Joining it, whatever the outcome, ensures that no event is added while the list
    // is checked.
    forwarder.cancel();
    (void)forwarder.join_blocking();
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].json, json::to_text(*connected.coordinator().view()));
}

// The saved launch of a connection, as the view would show it.
agent_connections::PreparedLaunch launch_of(std::string connection_id) {
    return agent_connections::PreparedLaunch{std::move(connection_id), "claude", {}, false, {}};
}

TEST_F(DesktopStateTest, TheAgentViewTakesItsProfileFromTheCoordinatorAndItsErrorFromTheState) {
    struct Case {
        const char* name;
        bool coordinator;
        nlohmann::json profile;
    };
    // The profile is expected from the identity of the coordinator alone, even without an engine;
    // with no coordinator it is null.
    const Case cases[] = {
        {"a coordinator without an engine", true,
         {{"server_url", testing::kIdentity.server_url},
          {"workspace_id", testing::kIdentity.workspace_id},
          {"user_id", testing::kIdentity.user_id},
          {"device_id", testing::kIdentity.device_id}}},
        {"no coordinator", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_shared<DesktopState>(directory.path());
        std::optional<testing::Connected> connected;
        if (c.coordinator) {
            connected.emplace();
            connect(*connected, std::nullopt);
        }
        // Both cases store the same launch and error, so the profile is the only expected
        // difference between them.
        runtime.block_on([](DesktopState& s) -> platform::Task<void> {
            auto connection = co_await s.active_connection.lock();
            // Without an engine no connection is listed, so no saved launch is shown.
            connection->launches = {launch_of("0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f61")};
            connection->connector_error = "Agent connections could not be loaded.";
        }(*state));
        const auto view = runtime.block_on(state->agent_view());
        // The view is checked through its JSON text, so the field names and nulls are those a
        // receiver of the text would see.
        const auto value = nlohmann::json::parse(json::to_text(view));
        EXPECT_EQ(value["profile"], c.profile);
        EXPECT_EQ(value["connections"], nlohmann::json::array());
        EXPECT_EQ(value["launches"], nlohmann::json::array());
        EXPECT_TRUE(value["launch"].is_null());
        EXPECT_EQ(value["error"], "Agent connections could not be loaded.");
        EXPECT_FALSE(view.setup_instructions.empty());
    }
}

TEST_F(DesktopStateTest, TheAgentForwarderPublishesAtOnceAndRebuildsEachChangeFromTheState) {
    testing::Connected connected;
    connect(connected, std::nullopt);
    // Changes only the error and leaves the coordinator in place, so the profile stays the same in
    // both publications.
    const auto set_error = [&](std::string error) {
        runtime.block_on([](DesktopState& s, std::string e) -> platform::Task<void> {
            auto connection = co_await s.active_connection.lock();
            connection->connector_error = std::move(e);
        }(*state, std::move(error)));
    };
    set_error("first");
    using Views = std::vector<torvi_connectors::ConnectionView>;
    auto sender = std::make_unique<platform::WatchSender<Views>>(Views{});
    auto forwarder = runtime.spawn(forward_agents(app, sender->subscribe()));
    // The first event must have arrived before the error changes; otherwise the first publication
    // might already carry "second".
    ASSERT_TRUE(app->wait_for_events(1));

    // The change carries a connection; the view comes from the state, which has no engine.
    set_error("second");
    torvi_connectors::ConnectionView sent;
    sent.id = "sent";
    // The state is updated before the change is sent, because the change is what makes the
    // forwarder read the state again.
    sender->send(Views{sent});
    ASSERT_TRUE(app->wait_for_events(2));
    sender.reset();
    EXPECT_EQ(forwarder.join_blocking(), platform::TaskOutcome::completed);

    const auto events = app->events();
    ASSERT_EQ(events.size(), 2u);
    std::vector<std::string> errors;
    for (const auto& event : events) {
        EXPECT_EQ(event.name, "torvi://connections");
        const auto value = nlohmann::json::parse(event.json);
        // The list stays empty in the second event too, although the change carried the connection
        // "sent".
        EXPECT_EQ(value["connections"], nlohmann::json::array());
        EXPECT_EQ(value["profile"]["user_id"], testing::kIdentity.user_id);
        errors.push_back(value["error"]);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace torvi::shell::desktop_state_test
