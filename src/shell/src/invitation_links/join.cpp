/*
 * Previews and joins the invitation at the front of the inbox. Both commands hold the operation
 * lock throughout, but dismissing an invitation does not take that lock, so the front is checked
 * again after waits. A preview leaves its outcome in the queue entry, and a join goes ahead only
 * if that entry holds a preview or a recovery.
 */
#include "torvi/shell/invitation_links/join.h"

#include <optional>
#include <utility>

#include "blocking_job.h"
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/enrollment.h"
#include "torvi/shell/invitation_links/links.h"
#include "torvi/shell/sentences.h"
#include "torvi/shell/service_settings.h"

namespace torvi::shell::invitation_links {

namespace {

using profiles::StoredProfile;

std::expected<Invitation, std::string> front(App& app, std::string_view request_id) {
    return app.inbox().with([&](const Inbox& inbox) { return inbox.current(request_id); });
}

// Reads the profile in a job that has its own copy of the directory. An empty optional is a
// success that means nothing is saved; only a failed read becomes an error.
platform::Task<Job<std::optional<StoredProfile>>> saved_profile(DesktopState& state) {
    std::move_only_function<Job<std::optional<StoredProfile>>()> load =
        [directory = state.private_directory]() -> Job<std::optional<StoredProfile>> {
        auto saved = profiles::load_profile(directory);
        if (!saved) return std::unexpected(std::string(saved.error().sentence));
        return std::move(*saved);
    };
    Job<std::optional<StoredProfile>> saved = co_await in_job<std::optional<StoredProfile>>(
        std::move(load), sentences::settings_not_read);
    co_return saved;
}

}  // namespace

platform::Task<std::expected<PreviewView, std::string>> preview_invitation(AppHandle app,
                                                                           std::string request_id) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto invitation = app->inbox().with([&](const Inbox& inbox) -> std::expected<Invitation, std::string> {
        // Until restored has set ready, even a matching id is refused, with a sentence of its own.
        if (!inbox.ready) return std::unexpected(std::string(sentences::invitation_inbox_restoring));
        return inbox.current(request_id);
    });
    if (!invitation) co_return std::unexpected(std::move(invitation.error()));

    auto saved = co_await saved_profile(state);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    std::optional<std::string> current_workspace_id;
    if (*saved) current_workspace_id = (*saved)->workspace_id;
    {
        // The saved profile wins; the live connection is asked only when nothing is saved. The
        // block ends this lock before the preview request goes out.
        auto connection = co_await state.active_connection.lock();
        if (!current_workspace_id && connection->profile)
            current_workspace_id = connection->profile->workspace_id;
    }

    auto client = torvi_client::enrollment::EnrollmentClient::create(invitation->server_url,
                                                                     enrollment_http());
    if (!client) co_return std::unexpected(client.error().sentence());
    // A copy is sent because the code is needed again below to look for a matching pending
    // enrollment.
    std::string sent_code = invitation->code;
    auto previewed = co_await client->preview(std::move(sent_code));
    PreviewView reply;
    reply.invitation = invitation->view();
    reply.current_workspace_id = current_workspace_id;
    // A failed preview does not fail the command. Its sentence travels in the reply beside the
    // invitation, and the search for a pending enrollment still runs.
    if (previewed)
        reply.preview = std::move(*previewed);
    else
        reply.error = previewed.error().sentence();

    // The invitation may have been dismissed while the preview request was waiting.
    if (auto still = front(*app, request_id); !still) co_return std::unexpected(std::move(still.error()));
    // A pending enrollment is looked for only when neither the saved profile nor the connection
    // names a workspace.
    if (!current_workspace_id) {
        auto pending = co_await pending_enrollment_metadata(state);
        if (!pending) co_return std::unexpected(std::move(pending.error()));
        if (*pending) {
            if (auto still = front(*app, request_id); !still)
                co_return std::unexpected(std::move(still.error()));
            // The job owns copies of all it uses, so it does not reach into this coroutine's
            // locals or the shared state.
            std::move_only_function<Job<std::optional<std::string>>()> match =
                [directory = state.private_directory, keyring = state.keyring,
                 origin = invitation->server_url,
                 code = invitation->code]() -> Job<std::optional<std::string>> {
                auto vault = enrollment::KeychainEnrollment::create(directory.native(), keyring);
                if (!vault) return std::unexpected(vault.error().sentence());
                // Finding no match is not an error: it comes back as an empty optional, and
                // recovery below is then false.
                auto matched = enrollment::matching_invitation(*vault, origin, code);
                if (!matched) return std::unexpected(matched.error().sentence());
                return std::move(*matched);
            };
            Job<std::optional<std::string>> matched =
                co_await in_job<std::optional<std::string>>(std::move(match),
                                                            sentences::pending_not_checked);
            if (!matched) co_return std::unexpected(std::move(matched.error()));
            reply.device_name = std::move(*matched);
            reply.recovery = reply.device_name.has_value();
        }
    }

    // The check and the writes share one call, so the entry written is the one checked. current
    // succeeds only on a non-empty queue, which front() requires. After a failed preview the unset
    // value replaces an earlier one, and a join then depends on recovery alone.
    auto stored = app->inbox().with([&](Inbox& inbox) -> std::expected<void, std::string> {
        if (auto still = inbox.current(request_id); !still)
            return std::unexpected(std::move(still.error()));
        inbox.queue.front().preview = reply.preview;
        inbox.queue.front().recovery = reply.recovery;
        return {};
    });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return reply;
}

platform::Task<std::expected<torvi_client::ClientView, std::string>> join_invitation(
    AppHandle app, std::string request_id, std::string device_name) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto invitation =
        app->inbox().with([&](const Inbox& inbox) -> std::expected<Invitation, std::string> {
            if (!inbox.ready) return std::unexpected(std::string(sentences::join_before_ready));
            return inbox.current(request_id);
        });
    if (!invitation) co_return std::unexpected(std::move(invitation.error()));

    auto saved = co_await saved_profile(state);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    {
        // Either a live profile or a saved one is enough to refuse. The block drops the connection
        // lock before enrollment starts.
        auto connection = co_await state.active_connection.lock();
        // Also for the invited workspace itself: changing workspaces is done explicitly.
        if (connection->profile || *saved)
            co_return std::unexpected(std::string(sentences::join_stays_connected));
        // One of the two is enough: with the service's preview failed but a pending enrollment
        // matched, the join may go on.
        if (!invitation->preview && !invitation->recovery)
            co_return std::unexpected(std::string(sentences::join_needs_review));
    }

    // Checks the front once more, then sets the mark that makes dismiss_invitation refuse this id
    // while enrollment runs.
    auto joining = app->inbox().begin_join(request_id);
    if (!joining) co_return std::unexpected(std::move(joining.error()));
    // An invitation join, never a workspace setup: no workspace name.
    std::optional<std::string> no_workspace_name;
    // Runs under the operation lock taken at the top, which stays held until this coroutine ends.
    auto enrolled = co_await enroll_workspace_locked(app, state, invitation->server_url,
                                                     invitation->code, std::move(device_name),
                                                     std::move(no_workspace_name));
    if (!enrolled) {
        // The invitation stays in the queue, so it can be joined again or, with the mark cleared,
        // dismissed.
        joining->release();
        co_return std::unexpected(std::move(enrolled.error()));
    }
    // Compares the id again, so that only the joined invitation is removed and never one that has
    // since moved to the front.
    app->inbox().with([&](Inbox& inbox) {
        if (!inbox.queue.empty() && inbox.queue.front().request_id == request_id)
            inbox.queue.pop_front();
    });
    // Comes after the removal, so the event shows the next invitation in line, if there is one.
    emit(*app);
    joining->release();
    co_return std::move(*enrolled);
}

}  // namespace torvi::shell::invitation_links
