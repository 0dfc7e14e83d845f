/*
 * Lists, creates and revokes workspace invitations through the coordinator and answers with JSON
 * text. The commands hold the operation lock for their whole run. The active connection keeps a
 * draft with the code and key of an invitation being shared: creating fills or reuses it, and
 * clear_invite_share removes it.
 */
#include "torvi/shell/invitations.h"

#include <utility>

#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/sentences.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/enrollment_codes.h"

namespace torvi::shell {

namespace {

using Answer = std::expected<std::string, std::string>;

std::expected<std::string, std::string> new_key() {
    auto key = uuid::random_v4();
    if (!key) return std::unexpected(std::string(sentences::invite_key_not_made));
    return uuid::to_text(*key);
}

}  // namespace

platform::Task<Answer> list_workspace_invites(AppHandle app) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto listed = co_await coordinator->list_invites();
    if (!listed) co_return std::unexpected(listed.error().sentence());
    co_return encode(*listed);
}

platform::Task<Answer> clear_invite_share(AppHandle app, std::string invite_id) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto connection = co_await state.active_connection.lock();
    // A draft without an invite id has no confirmed invitation yet, so it is kept for the next
    // attempt. A draft for another invitation is kept too.
    if (connection->invite_draft && connection->invite_draft->invite_id &&
        *connection->invite_draft->invite_id == invite_id)
        connection->invite_draft.reset();
    // The answer is JSON text, so an empty result is spelled out as null.
    co_return std::string("null");
}

platform::Task<Answer> create_workspace_invite(AppHandle app) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    std::string code;
    std::string key;
    {
        // Held only while the draft is made and copied out, not during the request to the service.
        auto connection = co_await state.active_connection.lock();
        if (!connection->invite_draft) {
            // The secret and the key are both made before the draft is stored, so a failure of
            // either leaves no half-filled draft behind.
            auto secret = enrollment::random_secret();
            if (!secret) co_return std::unexpected(secret.error().sentence());
            auto made = new_key();
            if (!made) co_return std::unexpected(std::move(made.error()));
            connection->invite_draft = InviteDraft{
                std::string(torvi_client::enrollment::kInvitationCodePrefix) + *secret,
                std::move(*made), std::nullopt};
        }
        code = connection->invite_draft->code;
        key = connection->invite_draft->idempotency_key;
    }
    // A failure keeps the draft: the next attempt sends the same code under the same key, and
    // the service answers with the same invitation.
    std::string sent_code = code;
    auto created = co_await coordinator->create_invite(std::move(sent_code), std::move(key));
    if (!created) co_return std::unexpected(created.error().sentence());
    {
        auto connection = co_await state.active_connection.lock();
        // The connection was unlocked during the request, so the draft may be gone. If it is there
        // it stays after success: creating again sends the same code and key until
        // clear_invite_share is called with this id. The id is copied because the reply needs it
        // below.
        if (connection->invite_draft) connection->invite_draft->invite_id = created->invite_id;
    }
    SharedInvite shared;
    // Must run before the code is moved out on the next line. Browsers do not send the part after
    // "#" to the server, so the code stays out of the page request. Without a public origin,
    // share_url is left unset.
    if (created->public_origin) shared.share_url = *created->public_origin + "/#invite=" + code;
    shared.code = std::move(code);
    shared.invite_id = std::move(created->invite_id);
    shared.expires_at = std::move(created->expires_at);
    co_return encode(shared);
}

platform::Task<Answer> revoke_workspace_invite(AppHandle app, std::string invite_id) {
    DesktopState& state = app->state();
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // Each call makes a new key. Unlike creating, revoking keeps nothing for a later attempt.
    auto key = new_key();
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto revoked = co_await coordinator->revoke_invite(std::move(invite_id), std::move(*key));
    if (!revoked) co_return std::unexpected(revoked.error().sentence());
    // An error from here concerns only the listing; the revocation has already succeeded by then.
    auto listed = co_await coordinator->list_invites();
    if (!listed) co_return std::unexpected(listed.error().sentence());
    co_return encode(*listed);
}

}  // namespace torvi::shell
