/*
 * Opens a directory's connection store, keeps its records in step with the coordinator's view and
 * tells subscribers when the list changes. Opening runs from the private directory and database
 * through identity, loading and capacity checks to a new socket directory, then refreshes the
 * records, rewrites their credentials, saves, publishes and cleans up image drafts. What the
 * methods share sits in Inner, with the records behind the store lock. view(), publish() and the
 * cleanup take that lock themselves, so a caller lets go of it first, and calls to the coordinator
 * are made outside it.
 */
#include "torvi_connectors/engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "engine_helpers.h"
#include "failures.h"
#include "torvi/platform/private_files.h"
#include "torvi_connectors/credential.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/private_storage.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"
#include "torvi_connectors/store.h"
#include "torvi_connectors/text.h"

namespace torvi_connectors {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSocketBase = "/tmp";
constexpr std::string_view kSocketPrefix = "torvi-";
constexpr std::string_view kSocketName = "bridge.sock";

using detail::current_view;
using detail::storage_failure;

// The clock is the system's unless the caller brought one; the system clock
// is a static that outlives every engine.
std::shared_ptr<const torvi::time::Clock> clock_of(EngineOptions& options) {
    if (options.clock) return std::move(options.clock);
    // The empty deleter matters: the pointer refers to a static object, which must not be deleted
    // when the last engine lets go of it.
    return std::shared_ptr<const torvi::time::Clock>(&torvi::time::system_clock(),
                                                     [](const torvi::time::Clock*) {});
}

}  // namespace

// The published list starts empty, so the first publish() sends something only if the store holds
// a record. The image limiter admits one request at a time.
Inner::Inner(fs::path connector_directory_, torvi::platform::SocketDirectory socket_directory_,
             std::shared_ptr<WorkspaceClient> coordinator_, Store store_,
             std::shared_ptr<const torvi::time::Clock> clock_)
    : connector_directory(std::move(connector_directory_)),
      socket_directory(std::move(socket_directory_)),
      coordinator(std::move(coordinator_)),
      store(std::move(store_)),
      changes(std::vector<ConnectionView>{}),
      stop(false),
      worker(std::nullopt),
      transfer_files(),
      context_limiter(4),
      image_limiter(1),
      wakeup(),
      clock(std::move(clock_)) {}

ConnectorResult<Engine> Engine::open(const fs::path& directory_argument,
                                     std::shared_ptr<WorkspaceClient> coordinator,
                                     EngineOptions options) {
    if (!coordinator) return storage_failure();
    std::error_code error;
    // A relative name must never be taken for an SQLite URI.
    const fs::path directory = fs::absolute(directory_argument, error);
    if (error) return storage_failure();

    if (auto made = private_directory(directory); !made) return std::unexpected(made.error());
    auto database = open_store_database(directory);
    if (!database) return std::unexpected(database.error());

    // One snapshot serves both the identity check and the refresh of the records below, so the two
    // cannot see different states of the client.
    const torvi_client::SharedView client_view = current_view(*coordinator);
    if (auto bound = bind_identity(*database, identity_text(*client_view)); !bound)
        return std::unexpected(bound.error());
    auto records = load_records(*database);
    if (!records) return std::unexpected(records.error());
    if (auto fits = check_capacity(*records); !fits) return std::unexpected(fits.error());

    // Also removes the socket directories that killed engines left.
    auto socket_directory = torvi::platform::SocketDirectory::create(kSocketBase, kSocketPrefix);
    if (!socket_directory) return storage_failure();
    // The directory lies under the shared /tmp, so it has to pass the same privacy check as the
    // connector directory.
    if (auto checked = private_directory(socket_directory->path()); !checked)
        return std::unexpected(checked.error());

    Engine engine(std::make_shared<Inner>(
        directory, std::move(*socket_directory), std::move(coordinator),
        Store{std::move(*database), std::move(*records)}, clock_of(options)));
    {
        // The block ends before publish() and the cleanup, because both take the store lock again.
        auto store = engine.inner_->store.lock();
        const std::uint64_t at = engine.now();
        for (auto& record : store->records) {
            refresh(record, *client_view, at);
            // The socket path is new at every opening, final connections too.
            if (auto written = engine.write_credential(record); !written)
                return std::unexpected(written.error());
        }
        // Saved once, after the whole loop. A credential that cannot be written ends the opening
        // before any refreshed state is saved.
        if (auto saved = save_all(*store); !saved) return std::unexpected(saved.error());
    }
    engine.publish();
    if (auto cleaned = engine.cleanup_terminal_image_drafts(); !cleaned)
        return std::unexpected(cleaned.error());
    return engine;
}

ConnectorResult<Engine> Engine::open(const fs::path& directory,
                                     torvi_client::Coordinator coordinator) {
    return open(directory, std::make_shared<CoordinatorClient>(std::move(coordinator)));
}

std::vector<ConnectionView> Engine::view() const {
    // The coordinator is asked before the store lock is taken, so that lock is not held during the
    // call.
    const torvi_client::SharedView client_view = current_view(*inner_->coordinator);
    const std::uint64_t at = now();
    std::vector<ConnectionView> views;
    auto store = inner_->store.lock();
    views.reserve(store->records.size());
    for (const auto& record : store->records) {
        // The refresh works on a copy, so reading the list never changes the stored records.
        Record copy = record;
        refresh(copy, *client_view, at);
        views.push_back(std::move(copy.view));
    }
    return views;
}

bool Engine::publish() const {
    // Held from building the list to sending it. Otherwise two callers could each build one, and
    // the older could be sent last.
    std::lock_guard publishing(inner_->publishing);
    auto views = view();
    if (views == inner_->changes.value()) return false;
    inner_->changes.send(std::move(views));
    return true;
}

torvi::platform::WatchReceiver<std::vector<ConnectionView>> Engine::subscribe() const {
    return inner_->changes.subscribe();
}

fs::path Engine::socket_path() const {
    return inner_->socket_directory.path() / kSocketName;
}

fs::path Engine::credential_path(const fs::path& directory, std::string_view connection_id) {
    return directory / (std::string(connection_id) + ".json");
}

ConnectorResult<void> Engine::write_credential(const Record& record) const {
    const fs::path target = credential_path(inner_->connector_directory, record.view.id);
    struct stat metadata {};
    // lstat looks at the name itself and does not follow a link. An existing entry must pass the
    // private file check before it is replaced, and ENOENT, meaning no file yet, is the only
    // failure that lets the write go ahead.
    if (::lstat(target.c_str(), &metadata) == 0) {
        if (auto checked = private_file(target); !checked) return checked;
    } else if (errno != ENOENT) {
        return storage_failure();
    }
    const std::string text =
        torvi::json::to_text(BridgeCredential{record.capability, socket_path().string()});
    if (!torvi::platform::write_private_file(target, text)) return storage_failure();
    return {};
}

// Works in two phases: the candidates are copied under the lock, then each is discarded and marked
// in turn. The mark comes after the discard, so a failed discard leaves the record unmarked and a
// later call can try it again.
ConnectorResult<void> Engine::cleanup_terminal_image_drafts() const {
    const torvi_client::SharedView client_view = current_view(*inner_->coordinator);
    std::vector<Record> ended;
    {
        auto store = inner_->store.lock();
        ended = cleanup_candidates(store->records, *client_view, now());
    }
    for (const auto& record : ended) {
        // Only a bound task connection can have staged images; group ones are
        // marked without a deletion.
        if (!is_group(record.view) && record.binding_id && record.view.binding_generation) {
            // Called without the store lock, so other operations on the records can go on
            // meanwhile.
            auto discarded = inner_->coordinator->discard_agent_image_drafts(
                record.view.task_id, *record.binding_id, *record.view.binding_generation);
            if (!discarded) return storage_failure();
        }
        auto store = inner_->store.lock();
        const std::uint64_t at = now();
        // The record may have changed while the lock was free, so it is refreshed again and marked
        // only if it is still terminal.
        auto marked = update_record(*store, record.view.id, [&](Record& copy) {
            refresh(copy, *client_view, at);
            if (terminal(copy.view)) copy.image_drafts_discarded = true;
            return ConnectorResult<void>{};
        });
        if (!marked) return std::unexpected(marked.error());
    }
    return {};
}

std::uint64_t Engine::now() const {
    // The qualified name is needed: a plain now would find this member and not the free function.
    return torvi_connectors::now(*inner_->clock);
}

}  // namespace torvi_connectors
