#pragma once
// The workspace invitation commands of the connected workspace: the list, the owner's share of
// a new invitation (its draft kept in `ActiveConnection::invite_draft` so that a retry sends the
// same code under the same key), its revocation and the clearing of the share. Each holds the
// operation lock for its whole run, service exchanges included; the active connection is
// locked only to read or set the draft. Tasks of the asynchronous runtime.

#include <expected>
#include <optional>
#include <string>

#include "torvi/json/record.h"
#include "torvi/platform/async.h"
#include "torvi/shell/app.h"

namespace torvi::shell {

// The reply of `create_workspace_invite`; the code is the owner's to share.
struct SharedInvite {
    std::optional<std::string> share_url;
    std::string code;
    std::string invite_id;
    std::string expires_at;

    bool operator==(const SharedInvite&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("share_url", &SharedInvite::share_url),
                            json::field("code", &SharedInvite::code),
                            json::field("invite_id", &SharedInvite::invite_id),
                            json::field("expires_at", &SharedInvite::expires_at));
    }
};

// Each answers its JSON text, or its sentence.
platform::Task<std::expected<std::string, std::string>> list_workspace_invites(AppHandle app);
// Empties the draft only when its invite id is known and equal byte for byte; never fails and
// needs no connection.
platform::Task<std::expected<std::string, std::string>> clear_invite_share(AppHandle app,
                                                                           std::string invite_id);
platform::Task<std::expected<std::string, std::string>> create_workspace_invite(AppHandle app);
// A new idempotency key per attempt; answers the list after the revocation.
platform::Task<std::expected<std::string, std::string>> revoke_workspace_invite(
    AppHandle app, std::string invite_id);

}  // namespace torvi::shell

// Compiled once, in src/shell/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::shell::SharedInvite);
