#pragma once
// The connector engine of one workspace connection: a cheap handle over the
// shared `Inner` (see inner.h for its members and lock order). Copies act on
// the same state; the state, and with it the socket directory, goes when the
// last copy does.
//
// Thread contract: every member may be called from any thread. `open`,
// `write_credential` and `cleanup_terminal_image_drafts` block on files and
// the database and belong on blocking worker threads; `view` and `publish`
// take the store mutex briefly.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi/platform/file_handle.h"
#include "torvi/platform/watch.h"
#include "torvi/time/clock.h"
#include "torvi_client/coordinator.h"
#include "torvi_connectors/binding_grant.h"
#include "torvi_connectors/bridge_request.h"
#include "torvi_connectors/code_grant.h"
#include "torvi_connectors/connector_error.h"
#include "torvi_connectors/preparation.h"
#include "torvi_connectors/records.h"
#include "torvi_connectors/workspace_client.h"
#include "torvi_tasks/attachments/image_records.h"

namespace torvi_connectors {

struct Inner;

struct EngineOptions {
    // The source of "now"; the system clock when null.
    std::shared_ptr<const torvi::time::Clock> clock;
};

class Engine {
  public:
    // Opens the engine over the connector directory (created private when
    // missing) and the coordinator's identity: binds or checks the store's
    // identity, loads and checks every record, makes a new socket directory,
    // recomputes each record and rewrites its credential file, saves, publishes
    // and discards the staged images of ended connections. A failure leaves
    // no engine and no socket directory; the store keeps what was committed.
    static ConnectorResult<Engine> open(const std::filesystem::path& directory,
                                        std::shared_ptr<WorkspaceClient> coordinator,
                                        EngineOptions options = {});
    static ConnectorResult<Engine> open(const std::filesystem::path& directory,
                                        torvi_client::Coordinator coordinator);

    // One view per stored record in store order, each recomputed now on a
    // copy; the stored records do not change.
    std::vector<ConnectionView> view() const;

    // Puts `view` into the change channel when it differs from the current
    // list, waking every receiver; returns whether it did.
    bool publish() const;

    // A receiver of the change channel that has seen the current list.
    torvi::platform::WatchReceiver<std::vector<ConnectionView>> subscribe() const;

    // The socket directory joined with "bridge.sock".
    std::filesystem::path socket_path() const;

    // The connector directory joined with the id followed by ".json".
    static std::filesystem::path credential_path(const std::filesystem::path& directory,
                                                 std::string_view connection_id);

    // Rewrites the record's credential file atomically (mode 0600); an
    // existing target must be a private file. Failure: the storage sentence.
    ConnectorResult<void> write_credential(const Record& record) const;

    // Deletes the staged images of connections that have ended and marks
    // their records, once per connection.
    ConnectorResult<void> cleanup_terminal_image_drafts() const;

    // The bridge server (bridge_server.cpp). `start` binds "bridge.sock"
    // (0600, replacing any node there) and spawns `run` on the calling
    // thread's runtime unless a server task is still running; `run` starts
    // the synchronisation loop among its tasks and accepts until stopped,
    // serving at most 16 connections at once; `serve` answers
    // one connection's one request line; `stop` ends the server task, its loop and its
    // connections and removes the socket. Each coroutine keeps its own copy
    // of the handle.
    ConnectorResult<void> start() const;
    torvi::platform::Task<void> run(torvi::platform::FileHandle listener,
                                    torvi::platform::WatchReceiver<bool> stop) const;
    torvi::platform::Task<void> serve(torvi::platform::FileHandle connection) const;
    torvi::platform::Task<void> stop() const;

    // The quick bridge operations (bridge_operations.cpp), synchronous, on
    // the store and the coordinator's view only. `handle` answers any word
    // but the context and image ones; `mutate` applies one changing word to
    // one record and saves it; `feedback_grant` checks that the connection
    // may read one provided delivery's code context (`code`) or images.
    ConnectorResult<nlohmann::json> handle(const Request& request) const;
    ConnectorResult<nlohmann::json> mutate(std::string_view connection_id,
                                           std::string_view operation,
                                           const torvi::json::Value& payload,
                                           const torvi_client::ClientView& view) const;
    ConnectorResult<CodeGrant> feedback_grant(std::string_view capability,
                                              const Acknowledge& request, bool code) const;

    // The context operations (context.cpp), run by `serve` under its 8 s
    // limit. Each takes one of the 4 context permits without waiting (none
    // free: refused at once) and holds it until it ends or is dropped; the
    // grant is taken before and after the service is asked and must not have
    // changed; the answer is at most 32,768 bytes of compact text. Nothing
    // is stored. `code_grant` is `feedback_grant` with the code flag;
    // `group_grant` checks an online view and a live group connection whose
    // binding is current.
    ConnectorResult<CodeGrant> code_grant(std::string_view capability,
                                          const Acknowledge& request) const;
    ConnectorResult<GroupGrant> group_grant(std::string_view capability) const;
    torvi::platform::Task<ConnectorResult<nlohmann::json>> code_context(Request request) const;
    torvi::platform::Task<ConnectorResult<nlohmann::json>> group_context(Request request) const;

    // The agents' image operations (image_*.cpp), run by `serve` under its
    // 30 s limit. `image_request` takes the one image permit without waiting
    // (taken: refused at once), holds it until the operation ends or is
    // dropped, and runs the word's operation; every binding-scoped step acts
    // for the grant's agent origin and checks the grant again after each wait.
    // `image_binding` is the snapshot of a linked, currently bound task
    // connection whose task is assigned to the user; no lock is held after
    // it returns. `image_transfer` writes the PNG as a new private file under
    // "images" (at most 16 of this run, the oldest deleted first) and answers
    // the transfer object {"image_transfer": {"image", "path"}}.
    torvi::platform::Task<ConnectorResult<nlohmann::json>> image_request(Request request) const;
    ConnectorResult<attachments::BindingGrant> image_binding(std::string_view capability) const;
    ConnectorResult<nlohmann::json> image_transfer(
        const torvi_tasks::attachments::ImageMetadata& metadata, std::string_view png) const;

    // Checks the request against the coordinator's view, the file system and
    // the stored connections, then stores a new "awaiting_session" connection
    // with a fresh id and capability and writes its credential file; stored
    // final connections without pending receipts make room at capacity, their
    // credential files deleted. A failure stores nothing and leaves no new
    // credential file, except a failed image clean-up after the connection
    // was stored. Blocking (files, database).
    ConnectorResult<PreparedConnection> prepare_scope(const PreparationInput& input) const;

    // Ends the connection on this device ("revoked", "Disconnected on this
    // device." whatever its state), discards the staged images of ended
    // connections and publishes. Its credential file stays until a later
    // preparation prunes the record. Blocking (database).
    ConnectorResult<void> disconnect(std::string_view connection_id) const;

    // Synchronisation with the workspace service (sync.cpp). `sync_loop`
    // runs passes until it is stopped: one pass, a publication, then a wait
    // for the wake-up, a new coordinator view or 500 ms, whichever comes
    // first (one that came during the pass ends the wait at once).
    // `sync_once` refreshes and saves the states, discards the images of
    // ended connections and, online, registers, binds and sends the receipts
    // of each connection in turn, one call at a time, each under its own
    // idempotency key; its changes are saved record by record and published
    // by the loop. `current_record` is the stored record refreshed on a copy,
    // none while the coordinator is not online or the record is gone or
    // final. `command_failed` records a connector call's failure on a live
    // record: its state by the failure's kind and its sentence as `error`.
    torvi::platform::Task<void> sync_loop() const;
    torvi::platform::Task<ConnectorResult<void>> sync_once() const;
    ConnectorResult<std::optional<Record>> current_record(std::string_view connection_id) const;
    ConnectorResult<void> command_failed(
        std::string_view connection_id,
        const torvi_client::connector::CommandFailure& failure) const;

    // Seconds since the Unix epoch by the engine's clock.
    std::uint64_t now() const;

    // The shared state, for the engine's operations.
    Inner& inner() const { return *inner_; }

  private:
    explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace torvi_connectors
