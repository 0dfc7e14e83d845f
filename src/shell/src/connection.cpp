#include "torvi/shell/connection.h"

#include "blocking_job.h"

#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "torvi/agent_connections/launches.h"
#include "torvi/credentials/device_credential.h"
#include "torvi/platform/runtime.h"
#include "torvi/profiles/private_files.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/invitation_links/links.h"
#include "torvi/shell/publication.h"
#include "torvi/shell/sentences.h"
#include "torvi/shell/service_settings.h"
#include "torvi/app/sentences.h"
#include "torvi/unicode/utf8.h"

namespace torvi::shell {

namespace {

using Answer = std::expected<std::string, std::string>;
using profiles::StoredProfile;
using torvi_client::Coordinator;

// A coordinator opened for a profile, not yet active.
struct Opened {
    StoredProfile profile;
    Coordinator coordinator;
    std::string token;
};

// A saved profile that could not be opened for now: its token the keyring would not give
// (locked, its prompt dismissed, or no keyring answering), or its cache that could not be
// opened (a full disk). The connection stays saved and shows its cache, with the sentence, until
// a retry opens it as a start would.
struct SavedUnopened {
    StoredProfile profile;
    std::optional<torvi_client::ClientView> cached;
    std::string sentence;
};

// The saved workspace as the window shows it without a coordinator: its cached view, else its
// bare identity, under `connection` ("connecting" while the keyring is asked, "error" once it
// refused). Never the disconnected view: the window would offer the join form for a workspace
// that is saved.
torvi_client::ClientView saved_view(const StoredProfile& profile,
                                    std::optional<torvi_client::ClientView> cached,
                                    std::string connection) {
    torvi_client::ClientView view;
    if (cached) {
        view = std::move(*cached);
    } else {
        view.server_url = profile.server_url;
        view.workspace_id = profile.workspace_id;
        view.user_id = profile.user_id;
        view.device_id = profile.device_id;
    }
    view.connection = std::move(connection);
    return view;
}

// Blocking: the cached view of the saved profile, read without its token.
std::optional<torvi_client::ClientView> cached_view_of(const std::filesystem::path& directory,
                                                       const StoredProfile& profile) {
    return Coordinator::cached_view(directory / (profile.cache_key() + ".sqlite"),
                                    profile.coordinator_profile({}));
}

// Shows the saved workspace as connecting while its token is read. The caller holds the
// operation lock.
platform::Task<void> show_connecting(AppHandle app, DesktopState& state, StoredProfile profile,
                                     std::optional<torvi_client::ClientView> cached) {
    {
        auto connection = co_await state.active_connection.lock();
        connection->cached_view = saved_view(profile, std::move(cached), "connecting");
        connection->profile = std::move(profile);
        connection->connection_error.reset();
    }
    const torvi_client::ClientView view = co_await state.view();
    publish(*app, view);
}

// What reopening the saved workspace found; nothing when no workspace is saved.
using Reopened = std::variant<std::monostate, Opened, SavedUnopened>;

// Blocking: the saved profile's token from the keyring, then its coordinator.
Job<Reopened> reopen_saved(const std::filesystem::path& directory, platform::SecretStore& keyring,
                           StoredProfile profile) {
    auto token = profile.load_token(keyring);
    if (!token && token.error().sentence == torvi::sentences::keyring_unreachable) {
        auto cached = cached_view_of(directory, profile);
        return SavedUnopened{std::move(profile), std::move(cached), std::string(token.error().sentence)};
    }
    if (!token) return std::unexpected(std::string(token.error().sentence));
    auto coordinator = open_coordinator(directory, profile, *token);
    if (!coordinator) {
        // The device is still joined: a cache that cannot be opened now is no reason to offer
        // the join form.
        auto cached = cached_view_of(directory, profile);
        return SavedUnopened{std::move(profile), std::move(cached), std::move(coordinator.error())};
    }
    return Opened{std::move(profile), std::move(*coordinator), {}};
}

// Makes what reopening found the state of the connection: a failure is recorded and
// published without a connection, a profile that could not be opened for now is kept with its
// cached view and its sentence, an opened coordinator replaces the connection. The caller holds
// the operation lock.
platform::Task<void> settle_reopened(AppHandle app, DesktopState& state, Job<Reopened> reopened) {
    if (reopened) {
        if (auto* opened = std::get_if<Opened>(&*reopened)) {
            // Not authenticated here: the sync worker does, so the cache opens offline too.
            co_await replace_connection(app, state, std::move(opened->profile),
                                        std::move(opened->coordinator));
            co_return;
        }
        if (std::holds_alternative<std::monostate>(*reopened)) {
            // Nothing saved: the start view of a file removed since the launch read it goes.
            bool shown = false;
            {
                auto connection = co_await state.active_connection.lock();
                shown = connection->cached_view && !connection->profile;
                if (shown) connection->cached_view.reset();
            }
            if (shown) publish(*app, co_await state.view());
            co_return;
        }
    }
    {
        auto connection = co_await state.active_connection.lock();
        if (!reopened) {
            connection->profile.reset();
            connection->cached_view.reset();
            connection->connection_error = reopened.error();
        } else {
            // A keyring that refused or a cache that would not open says so; the network may be
            // fine, so this is no "offline".
            auto& unopened = std::get<SavedUnopened>(*reopened);
            connection->cached_view = saved_view(unopened.profile, std::move(unopened.cached), "error");
            connection->profile = std::move(unopened.profile);
            connection->connection_error = std::move(unopened.sentence);
        }
    }
    const torvi_client::ClientView view = co_await state.view();
    publish(*app, view);
}

std::string service_url(std::string_view text) {
    std::string_view url = unicode::trim_white_space(text);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

platform::Task<Answer> state_view_answer(DesktopState& state) {
    const torvi_client::ClientView view = co_await state.view();
    co_return encode(view);
}

}  // namespace

std::expected<Coordinator, std::string> open_coordinator(
    const std::filesystem::path& private_directory, const StoredProfile& profile,
    std::string token) {
    const auto database = private_directory / (profile.cache_key() + ".sqlite");
    auto opened =
        Coordinator::open(database, profile.coordinator_profile(std::move(token)), open_options());
    if (!opened) return std::unexpected(opened.error().sentence());
    return std::move(*opened);
}

ConnectionHandles take_handles(ActiveConnection& connection) {
    ConnectionHandles taken;
    taken.state_forwarder = std::exchange(connection.state_forwarder, std::nullopt);
    taken.agent_forwarder = std::exchange(connection.agent_forwarder, std::nullopt);
    taken.engine = std::exchange(connection.engine, std::nullopt);
    taken.coordinator = std::exchange(connection.coordinator, std::nullopt);
    return taken;
}

platform::Task<void> stop_connection(ConnectionHandles taken) {
    if (taken.state_forwarder) co_await stop_forwarder(std::move(*taken.state_forwarder));
    if (taken.agent_forwarder) co_await stop_forwarder(std::move(*taken.agent_forwarder));
    if (taken.engine) {
        co_await taken.engine->stop();
        taken.engine.reset();
    }
    if (taken.coordinator) {
        co_await taken.coordinator->stop();
        taken.coordinator.reset();
    }
}

std::filesystem::path connector_directory(const std::filesystem::path& private_directory,
                                          const StoredProfile& profile) {
    return private_directory / "connectors" / profile.cache_key();
}

platform::Task<void> replace_connection(AppHandle app, DesktopState& state, StoredProfile profile,
                                        Coordinator coordinator) {
    state.connections_opening.fetch_add(1, std::memory_order_acq_rel);
    struct Opened {
        DesktopState& state;
        ~Opened() { state.connections_opening.fetch_sub(1, std::memory_order_acq_rel); }
    } opening{state};
    // Subscribed first, so no change of the new coordinator is missed.
    auto changes = coordinator.subscribe();
    ConnectionHandles old;
    {
        auto connection = co_await state.active_connection.lock();
        old = take_handles(*connection);
    }
    co_await stop_connection(std::move(old));

    const std::filesystem::path directory = connector_directory(state.private_directory, profile);
    struct Loaded {
        std::optional<torvi_connectors::Engine> engine;
        std::vector<agent_connections::PreparedLaunch> launches;
    };
    std::move_only_function<Job<Loaded>()> load = [directory, coordinator]() -> Job<Loaded> {
        // The engine makes its own folder private, not the shared one above it.
        if (auto made = profiles::private_directory(directory.parent_path()); !made)
            return std::unexpected(std::string(made.error().sentence));
        auto engine = torvi_connectors::Engine::open(directory, coordinator);
        if (!engine) return std::unexpected(engine.error().sentence());
        // An opened engine is dropped with the job when its launches do not read.
        auto launches = agent_connections::load_launches(directory);
        if (!launches) return std::unexpected(std::string(launches.error().sentence));
        return Loaded{std::move(*engine), std::move(*launches)};
    };
    Job<Loaded> loaded = co_await in_job<Loaded>(std::move(load), sentences::agents_not_loaded);
    std::optional<torvi_connectors::Engine> engine;
    std::vector<agent_connections::PreparedLaunch> launches;
    std::optional<std::string> connector_error;
    if (loaded) {
        engine = std::move(loaded->engine);
        launches = std::move(loaded->launches);
    } else {
        connector_error = std::move(loaded.error());
    }
    if (engine) {
        // A listener that cannot start drops the engine unstarted; the launches stay.
        if (auto started = engine->start(); !started) {
            connector_error = started.error().sentence();
            engine.reset();
        }
    }

    bool installed = false;
    {
        auto connection = co_await state.active_connection.lock();
        // Once the exit request came, the shutdown may have taken the connection already: this
        // one is stopped here rather than installed.
        installed = !state.is_shutting_down();
    }
    if (!installed) {
        ConnectionHandles unused;
        unused.engine = std::move(engine);
        unused.coordinator = std::move(coordinator);
        co_await stop_connection(std::move(unused));
        co_return;
    }
    {
        auto connection = co_await state.active_connection.lock();
        connection->invite_draft.reset();
        connection->profile = std::move(profile);
        connection->cached_view.reset();
        connection->connection_error.reset();
        connection->coordinator = coordinator;
        connection->engine = engine;
        connection->connector_directory = directory;
        connection->launches = std::move(launches);
        connection->connector_error = std::move(connector_error);
        connection->state_forwarder = app->runtime().spawn(forward_state(app, std::move(changes)));
        if (engine)
            connection->agent_forwarder =
                app->runtime().spawn(forward_agents(app, engine->subscribe()));
    }
    coordinator.start();
    co_await publish_agents(*app);
}

platform::Task<std::expected<void, std::string>> save_connection(DesktopState& state,
                                                                 StoredProfile profile,
                                                                 std::string token) {
    std::optional<StoredProfile> running;
    {
        auto connection = co_await state.active_connection.lock();
        running = connection->profile;
    }
    std::move_only_function<Job<std::monostate>()> keep =
        [directory = state.private_directory, keyring = state.keyring, profile = std::move(profile),
         token = std::move(token), running = std::move(running)]() -> Job<std::monostate> {
        auto saved = profiles::keep_connection(directory, *keyring, profile, token, running);
        if (!saved) return std::unexpected(std::string(saved.error().sentence));
        return std::monostate{};
    };
    Job<std::monostate> kept =
        co_await in_job<std::monostate>(std::move(keep), sentences::connection_not_saved);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    co_return std::expected<void, std::string>{};
}

std::optional<torvi_client::ClientView> start_view(const std::filesystem::path& private_directory) {
    auto saved = profiles::load_profile(private_directory);
    if (!saved || !*saved) return std::nullopt;
    return saved_view(**saved, std::nullopt, "connecting");
}

platform::Task<void> restore(AppHandle app) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    // The saved profile and its cache first: the keyring may hold its token behind an unlock
    // prompt for as long as the user leaves it open, and meanwhile the window shows the saved
    // workspace connecting.
    struct Saved {
        std::optional<StoredProfile> profile;
        std::optional<torvi_client::ClientView> cached;
    };
    std::move_only_function<Job<Saved>()> read = [directory = state.private_directory]() -> Job<Saved> {
        auto saved = profiles::load_profile(directory);
        if (!saved) return std::unexpected(std::string(saved.error().sentence));
        if (!*saved) return Saved{};
        auto cached = cached_view_of(directory, **saved);
        return Saved{std::move(**saved), std::move(cached)};
    };
    Job<Saved> saved = co_await in_job<Saved>(std::move(read), sentences::restore_failed);
    Job<Reopened> reopened = Reopened{};
    if (!saved) {
        reopened = std::unexpected(std::move(saved.error()));
    } else if (saved->profile) {
        co_await show_connecting(app, state, *saved->profile, std::move(saved->cached));
        std::move_only_function<Job<Reopened>()> work =
            [directory = state.private_directory, keyring = state.keyring,
             profile = std::move(*saved->profile)]() mutable -> Job<Reopened> {
            return reopen_saved(directory, *keyring, std::move(profile));
        };
        reopened = co_await in_job<Reopened>(std::move(work), sentences::restore_failed);
    }
    co_await settle_reopened(app, state, std::move(reopened));
    invitation_links::restored(*app);
}

platform::Task<Answer> connect_workspace(AppHandle app, std::string server_url) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();

    platform::PickerRequest request;
    request.kind = platform::PickerRequest::Kind::file;
    request.title = std::string(sentences::connect_picker_title);
    request.filters = {{std::string(sentences::credential_filter), {"json"}}};
    auto receiver = app->choose(std::move(request));
    std::optional<platform::PickerAnswer> answer = co_await receiver.receive();
    if (!answer) co_return std::unexpected(std::string(sentences::picker_failed));
    if (std::holds_alternative<platform::PickerNotLocal>(*answer))
        co_return std::unexpected(std::string(sentences::credential_not_local));
    const auto* paths = std::get_if<std::vector<std::filesystem::path>>(&*answer);
    if (!paths || paths->empty()) {
        Answer unchanged = co_await state_view_answer(state);
        co_return unchanged;
    }
    const std::filesystem::path credential_file = paths->front();

    std::move_only_function<Job<Opened>()> prepare =
        [directory = state.private_directory, credential_file,
         url = service_url(server_url)]() -> Job<Opened> {
        auto credential = credentials::read_credential(credential_file);
        if (!credential) return std::unexpected(std::string(credential.error().sentence));
        StoredProfile profile = StoredProfile::from_credential(url, *credential);
        auto coordinator = open_coordinator(directory, profile, credential->token);
        if (!coordinator) return std::unexpected(std::move(coordinator.error()));
        return Opened{std::move(profile), std::move(*coordinator), credential->token};
    };
    Job<Opened> opened =
        co_await in_job<Opened>(std::move(prepare), sentences::connection_not_prepared);
    if (!opened) co_return std::unexpected(std::move(opened.error()));

    // Dropped unstarted when the service refuses it.
    auto authenticated = co_await opened->coordinator.authenticate();
    if (!authenticated) co_return std::unexpected(authenticated.error().sentence());

    auto kept = co_await save_connection(state, opened->profile, opened->token);
    if (!kept) co_return std::unexpected(std::move(kept.error()));

    co_await replace_connection(app, state, std::move(opened->profile),
                                std::move(opened->coordinator));
    Answer connected = co_await state_view_answer(state);
    co_return connected;
}

platform::Task<Answer> disconnect_workspace(AppHandle app) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    std::optional<StoredProfile> profile;
    ConnectionHandles taken;
    {
        auto connection = co_await state.active_connection.lock();
        connection->connection_error.reset();
        connection->connector_error.reset();
        connection->connector_directory.reset();
        connection->invite_draft.reset();
        connection->launches.clear();
        connection->cached_view.reset();
        profile = std::exchange(connection->profile, std::nullopt);
        taken = take_handles(*connection);
    }
    // The connector directory stays on disk.
    co_await stop_connection(std::move(taken));

    // After a failed restore no profile is active, yet the file still names a token.
    struct Removal {
        std::optional<std::string> failure;
        std::optional<StoredProfile> orphan;
    };
    const bool read_file_profile = !profile;
    std::move_only_function<Removal()> remove = [directory = state.private_directory,
                                                 read_file_profile]() {
        Removal removed;
        if (read_file_profile) {
            if (auto saved = profiles::load_profile(directory); saved && *saved)
                removed.orphan = std::move(*saved);
        }
        std::error_code error;
        std::filesystem::remove(directory / profiles::kConnectionFile, error);
        if (error) removed.failure = std::string(sentences::settings_not_removed);
        return removed;
    };
    std::string remove_fallback(sentences::settings_not_removed);
    std::expected<Removal, std::string> removal =
        co_await platform::run_blocking<Removal>(std::move(remove), std::move(remove_fallback));
    std::optional<std::string> recorded;
    if (!removal) {
        recorded = removal.error();
    } else {
        recorded = removal->failure;
        if (!profile) profile = std::move(removal->orphan);
    }

    if (profile) {
        // The job's own failure is recorded; a job without result fails the command.
        std::move_only_function<std::optional<std::string>()> forget =
            [keyring = state.keyring, forgotten = *profile]() -> std::optional<std::string> {
            auto removed = forgotten.forget_token(*keyring);
            if (!removed) return std::string(removed.error().sentence);
            return std::nullopt;
        };
        std::string forget_fallback(sentences::credential_not_removed);
        std::expected<std::optional<std::string>, std::string> forgotten =
            co_await platform::run_blocking<std::optional<std::string>>(
                std::move(forget), std::move(forget_fallback));
        if (!forgotten) co_return std::unexpected(std::move(forgotten.error()));
        if (*forgotten && !recorded) recorded = std::move(**forgotten);
    }
    if (recorded) {
        auto connection = co_await state.active_connection.lock();
        connection->connection_error = std::move(recorded);
    }
    const torvi_client::ClientView view = co_await state.view();
    publish(*app, view);
    co_await publish_agents(*app);
    co_return encode(view);
}

platform::Task<Answer> retry_sync(AppHandle app) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await state.coordinator();
    if (!coordinator) {
        std::optional<StoredProfile> waiting;
        {
            auto connection = co_await state.active_connection.lock();
            if (!connection->coordinator) waiting = connection->profile;
        }
        if (!waiting) co_return std::unexpected(std::move(coordinator.error()));
        // The saved workspace waits for the keyring or for its cache: open it again as a start
        // would, prompt and all, showing it connecting meanwhile.
        std::optional<torvi_client::ClientView> cached;
        {
            auto connection = co_await state.active_connection.lock();
            cached = connection->cached_view;
        }
        co_await show_connecting(app, state, *waiting, std::move(cached));
        std::move_only_function<Job<Reopened>()> work =
            [directory = state.private_directory, keyring = state.keyring,
             profile = std::move(*waiting)]() mutable -> Job<Reopened> {
            return reopen_saved(directory, *keyring, std::move(profile));
        };
        Job<Reopened> reopened =
            co_await in_job<Reopened>(std::move(work), sentences::restore_failed);
        co_await settle_reopened(app, state, std::move(reopened));
        Answer asked = co_await state_view_answer(state);
        co_return asked;
    }
    coordinator->retry();
    const torvi_client::SharedView view = coordinator->view();
    co_return encode(*view);
}

}  // namespace torvi::shell
