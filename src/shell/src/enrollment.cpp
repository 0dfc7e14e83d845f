/*
 * Joins this device to a workspace with a code, and lets a pending enrollment be read or
 * discarded. The pending item lives in the keychain vault, while the desktop state caches what is
 * known of it: not read, nothing pending, or a view. Enrolling prepares the item, redeems it,
 * authenticates a new coordinator, saves the connection, makes it the active one and only then
 * removes the item, so a failure on the way does not remove it. The entry points hold the
 * operation lock throughout.
 */
#include "torvi/shell/enrollment.h"

#include <utility>
#include <variant>

#include "blocking_job.h"
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/shell/connection.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/sentences.h"
#include "torvi/shell/service_settings.h"

namespace torvi::shell {

namespace {

using enrollment::PendingEnrollmentView;
using profiles::StoredProfile;
using torvi_client::ClientView;
using torvi_client::Coordinator;
using Answer = std::expected<std::string, std::string>;

std::expected<enrollment::KeychainEnrollment, std::string> open_vault(
    const std::filesystem::path& directory, const std::shared_ptr<platform::SecretStore>& keyring) {
    auto vault = enrollment::KeychainEnrollment::create(directory.native(), keyring);
    if (!vault) return std::unexpected(vault.error().sentence());
    return std::move(*vault);
}

// Each call locks the cache by itself, so callers let go of any cache lock of their own first.
platform::Task<void> set_cache(DesktopState& state, PendingEnrollment value) {
    auto cache = co_await state.pending_enrollment.lock();
    *cache = std::move(value);
}

// Removes the pending item; a missing one counts as removed.
platform::Task<Job<std::monostate>> remove_pending(DesktopState& state) {
    // The job owns copies of the directory and the keyring handle, so it does not reach into state
    // while it runs.
    std::move_only_function<Job<std::monostate>()> remove =
        [directory = state.private_directory, keyring = state.keyring]() -> Job<std::monostate> {
        auto vault = open_vault(directory, keyring);
        if (!vault) return std::unexpected(std::move(vault.error()));
        if (auto removed = vault->remove(); !removed)
            return std::unexpected(removed.error().sentence());
        return std::monostate{};
    };
    Job<std::monostate> removed =
        co_await in_job<std::monostate>(std::move(remove), sentences::pending_not_removed);
    co_return removed;
}

// Lets one job hand back the coordinator together with the profile it was opened for; both are
// later moved into the active connection.
struct EnrolledCoordinator {
    StoredProfile profile;
    Coordinator coordinator;
};

}  // namespace

// Expects the caller to hold the operation lock, as enroll_workspace does. A failure up to and
// including save_connection returns before the active connection is replaced. After that the
// enrollment counts as done, and a pending item that could not be removed is noted as a connection
// error instead of failing it.
platform::Task<std::expected<ClientView, std::string>> enroll_workspace_locked(
    AppHandle app, DesktopState& state, std::string server_url, std::string code,
    std::string device_name, std::optional<std::string> workspace_name) {
    // Marked not read before the vault changes, so that if preparing fails the next query reads
    // the vault and does not answer from an outdated view.
    PendingEnrollment not_read = PendingNotRead{};
    co_await set_cache(state, std::move(not_read));

    std::move_only_function<Job<enrollment::PreparedEnrollment>()> prepare =
        [directory = state.private_directory, keyring = state.keyring,
         input = enrollment::EnrollmentInput{std::move(server_url), std::move(code),
                                             std::move(device_name), std::move(workspace_name)}]()
        mutable -> Job<enrollment::PreparedEnrollment> {
        auto vault = open_vault(directory, keyring);
        if (!vault) return std::unexpected(std::move(vault.error()));
        auto prepared = enrollment::prepare(*vault, std::move(input));
        if (!prepared) return std::unexpected(prepared.error().sentence());
        return std::move(*prepared);
    };
    Job<enrollment::PreparedEnrollment> prepared = co_await in_job<enrollment::PreparedEnrollment>(
        std::move(prepare), sentences::pending_not_prepared);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // After an early return below, a query finds this attempt in the cache without reading the
    // vault.
    PendingEnrollment pending = prepared->metadata();
    co_await set_cache(state, std::move(pending));

    auto client =
        torvi_client::enrollment::EnrollmentClient::create(prepared->server_url, enrollment_http());
    if (!client) co_return std::unexpected(client.error().sentence());
    // Checked before the redeem, so an invalid request ends here without being sent.
    if (auto valid = torvi_client::enrollment::validate_enrollment(prepared->request); !valid)
        co_return std::unexpected(valid.error().sentence());
    // The redeem reads and checks the reply itself; it is made once and never repeated here.
    torvi_client::enrollment::EnrollmentRequest request = prepared->request;
    auto redeemed = co_await client->redeem(std::move(request));
    if (!redeemed) co_return std::unexpected(redeemed.error().sentence());
    // The request sent was a copy, so the token is still in prepared. The same token goes into the
    // credential, the coordinator and the saved connection.
    const std::string token = prepared->request.device_token;
    auto credential = enrollment::credential(std::move(*redeemed), token);
    if (!credential) co_return std::unexpected(credential.error().sentence());

    std::move_only_function<Job<EnrolledCoordinator>()> open =
        [directory = state.private_directory, origin = prepared->server_url,
         redeemed_credential = *credential, token]() -> Job<EnrolledCoordinator> {
        StoredProfile profile = StoredProfile::from_credential(origin, redeemed_credential);
        auto coordinator = open_coordinator(directory, profile, token);
        if (!coordinator) return std::unexpected(std::move(coordinator.error()));
        return EnrolledCoordinator{std::move(profile), std::move(*coordinator)};
    };
    Job<EnrolledCoordinator> opened =
        co_await in_job<EnrolledCoordinator>(std::move(open), sentences::connection_not_prepared);
    if (!opened) co_return std::unexpected(std::move(opened.error()));

    // Dropped unstarted when the service refuses it.
    auto authenticated = co_await opened->coordinator.authenticate();
    if (!authenticated) co_return std::unexpected(authenticated.error().sentence());

    // Saved once the service has accepted the coordinator, and before the connection is replaced,
    // so one that could not be saved does not become the active one.
    auto kept = co_await save_connection(state, opened->profile, token);
    if (!kept) co_return std::unexpected(std::move(kept.error()));

    co_await replace_connection(app, state, std::move(opened->profile),
                                std::move(opened->coordinator));

    Job<std::monostate> removed = co_await remove_pending(state);
    // A failed removal leaves it unknown whether the item is still there, so the cache goes back
    // to not read and the next query asks the vault.
    PendingEnrollment after = removed ? PendingEnrollment(NothingPending{}) : PendingNotRead{};
    co_await set_cache(state, std::move(after));
    if (!removed) {
        // Set after replace_connection, so the message is stored beside the new coordinator. The
        // lock must end with this block, because state.view() below takes it again.
        auto connection = co_await state.active_connection.lock();
        connection->connection_error = std::string(sentences::pending_not_cleared);
    }
    const ClientView view = co_await state.view();
    co_return view;
}

// Answers from the cache if it holds a known state, and otherwise reads the vault and fills the
// cache. The result tells three cases apart: an error, an empty optional for nothing pending, and
// a view.
platform::Task<std::expected<std::optional<PendingEnrollmentView>, std::string>>
pending_enrollment_metadata(DesktopState& state) {
    {
        // The block lets go of the cache lock before the vault is read and before set_cache locks
        // it again.
        auto cache = co_await state.pending_enrollment.lock();
        if (std::holds_alternative<NothingPending>(*cache))
            co_return std::optional<PendingEnrollmentView>{};
        if (const auto* view = std::get_if<PendingEnrollmentView>(&*cache))
            co_return std::optional<PendingEnrollmentView>(*view);
    }
    std::move_only_function<Job<std::optional<PendingEnrollmentView>>()> read =
        [directory = state.private_directory,
         keyring = state.keyring]() -> Job<std::optional<PendingEnrollmentView>> {
        auto vault = open_vault(directory, keyring);
        if (!vault) return std::unexpected(std::move(vault.error()));
        auto pending = enrollment::read_pending(*vault);
        if (!pending) return std::unexpected(pending.error().sentence());
        if (!*pending) return std::optional<PendingEnrollmentView>{};
        return std::optional<PendingEnrollmentView>((*pending)->view());
    };
    Job<std::optional<PendingEnrollmentView>> found =
        co_await in_job<std::optional<PendingEnrollmentView>>(std::move(read),
                                                              sentences::pending_not_read);
    // A failed read does not touch the cache, so a later query can try the vault again.
    if (!found) co_return std::unexpected(std::move(found.error()));
    // What was just read replaces whatever the cache came to hold meanwhile.
    PendingEnrollment read_now = *found ? PendingEnrollment(**found) : NothingPending{};
    co_await set_cache(state, std::move(read_now));
    co_return std::move(*found);
}

platform::Task<Answer> enroll_workspace(AppHandle app, std::string server_url, std::string code,
                                        std::string device_name,
                                        std::optional<std::string> workspace_name) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto enrolled = co_await enroll_workspace_locked(app, state, std::move(server_url),
                                                     std::move(code), std::move(device_name),
                                                     std::move(workspace_name));
    if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
    co_return encode(*enrolled);
}

platform::Task<Answer> get_pending_enrollment(AppHandle app) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto pending = co_await pending_enrollment_metadata(state);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    // JSON text as well, so the caller can parse either answer the same way.
    if (!*pending) co_return std::string("null");
    co_return encode(**pending);
}

// The cache says nothing pending only after the vault has confirmed the removal. If that fails it
// stays not read, so the next query goes back to the vault.
platform::Task<Answer> discard_pending_enrollment(AppHandle app) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    PendingEnrollment not_read = PendingNotRead{};
    co_await set_cache(state, std::move(not_read));
    Job<std::monostate> removed = co_await remove_pending(state);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    PendingEnrollment nothing = NothingPending{};
    co_await set_cache(state, std::move(nothing));
    co_return std::string("null");
}

}  // namespace torvi::shell
