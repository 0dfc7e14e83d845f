/*
 * Gives callers copies of what the active connection holds, each made under its lock, which is
 * released on return, so the lock is not held while the result is used. The client view comes from
 * the coordinator if there is one, then from the cached view, then from a blank one.
 */
#include "torvi/shell/desktop_state.h"

#include <utility>

#include "torvi/agent_api/identity.h"
#include "torvi/shell/sentences.h"

namespace torvi::shell {

platform::Task<torvi_client::ClientView> DesktopState::view() {
    auto connection = co_await active_connection.lock();
    if (connection->coordinator) {
        torvi_client::ClientView view = *connection->coordinator->view();
        // A live coordinator's own error takes precedence; the connection error just fills the
        // gap.
        if (!view.error) view.error = connection->connection_error;
        co_return view;
    }
    if (connection->cached_view) {
        torvi_client::ClientView view = *connection->cached_view;
        // The cached error is replaced even when there is no connection error now, so an old one
        // is not shown again.
        view.error = connection->connection_error;
        co_return view;
    }
    torvi_client::ClientView view;
    view.connection = connection->connection_error ? "error" : "disconnected";
    view.error = connection->connection_error;
    co_return view;
}

platform::Task<std::expected<torvi_client::Coordinator, std::string>> DesktopState::coordinator() {
    auto connection = co_await active_connection.lock();
    if (!connection->coordinator) co_return std::unexpected(std::string(sentences::connect_first));
    co_return *connection->coordinator;
}

platform::Task<agent_connections::AgentConnectionsView> DesktopState::agent_view() {
    auto connection = co_await active_connection.lock();
    std::vector<torvi_connectors::ConnectionView> connections;
    // Without an engine the list stays empty, but the launches and the connector error are still
    // passed on.
    if (connection->engine) connections = connection->engine->view();
    agent_connections::AgentConnectionsView view = agent_connections::sanitized_view(
        std::move(connections), connection->launches, connection->connector_error);
    if (connection->coordinator) view.profile = agent_api::identity(*connection->coordinator->view());
    co_return view;
}

}  // namespace torvi::shell
