#pragma once
// The enrollment and invitation side of the fake workspace model (`FakeWorkspace::enrollment`):
// the workspace's invitations, its setup codes and the devices that redeemed them.
//
// Routes, installed by the workspace model:
//   POST /v1/enrollment/preview   {"code"}: an active invitation 200 {"workspace_id",
//                                 "workspace_name", "role": "member", "expires_at"}; a used one
//                                 409 {"code":"invite_already_used"}; unknown, revoked or
//                                 expired 410
//   POST /v1/enrollment/redeem    {"code","device_name","device_token","workspace_name"?}: a new
//                                 device bound to the token (a member of the workspace for an
//                                 invitation, the owner of a new workspace of that name for a
//                                 setup code), 200 {"workspace_id","user_id","device_id",
//                                 "expires_at","role","workspace_name"}; the same code with the
//                                 same token again answers the same device without applying
//                                 twice; another token 409 "invite_already_used"; unknown 410
//   GET  invites                  {"invites":[{"invite_id","created_at","expires_at","state"}]}
//   POST invites                  {"code"}: a new active invitation, 24 hours to live, 201
//                                 {"invite_id","expires_at","public_origin"}; the same code
//                                 again answers the same invitation; the 21st active one 409
//                                 {"code":"invite_limit_reached"}
//   POST invites/{id}/revoke      {"invite_id": id as sent, "state":"revoked"}; a used one 409
//                                 "invite_already_used"; unknown 404
//   POST /_fake/invitations       {"count","own_member"?}: {"codes":[...]}, new active
//                                 invitation codes; with "own_member": true each redeems as a
//                                 further device of the workspace's own member (its user id
//                                 and role) instead of a new member
//   POST /_fake/setup_codes       {"count"}: {"codes":[...]}, new setup codes
// The enrollment routes carry no Authorization; a redeemed device's token is then accepted on
// the workspace routes and the stream's upgrade like the seed's, and its identity answers its
// own ids. The public origin
// is the workspace member "public_origin" (seed or `FakeWorkspace::set`; absent: none).
// Applied redeems are counted under "redeem:" and the SHA-256 (hexadecimal) of the token.
//
// Thread contract: any thread; one mutex of its own, never held while the workspace model's is
// taken.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

class FakeEnrollment {
public:
    // New active invitation codes of the workspace (with `own_member`, each redeemed as a
    // further device of the workspace's own member), and new setup codes.
    std::vector<std::string> add_invitations(std::size_t count, bool own_member = false);
    std::vector<std::string> add_setup_codes(std::size_t count);
    // Sets the state of the invitation of that code ("active", "used", "revoked", "expired").
    void set_state(const std::string& code, const std::string& state);
    // The invitation id of a code, or none.
    std::optional<std::string> invite_id(const std::string& code) const;
    // The number of invitations the service holds.
    std::size_t invitations() const;

    // Reply knobs: the member put over the preview or redeem reply ("preview" or "redeem");
    // none removes the override.
    void override_reply(const std::string& route, const std::string& member,
                        std::optional<nlohmann::json> value);
    // The "invites" array of the list reply in place of the model's (none: the model's).
    void override_list(std::optional<nlohmann::json> invites);
    // Applied to every redeem reply after the redeem took effect (a hold, a stall, ...).
    void shape_redeem(std::function<void(Reply&)> shape);

    // Seeds a further device accepted like a redeemed one: `identity` holds its
    // "workspace_id", "user_id", "device_id", "role" and "workspace_name".
    void add_device(const std::string& token, nlohmann::json identity);

    // Applied effects under that name.
    std::size_t effects(std::string_view name) const;

    // For the workspace model: whether the bearer header names a redeemed member device of
    // this workspace, and that device's identity.
    bool accepts(std::string_view authorization) const;
    std::optional<nlohmann::json> identity(std::string_view authorization) const;

    // The routes of the list above, relative to the workspace (or absolute with "/"), each
    // given the workspace member values it needs.
    using Workspace = std::function<nlohmann::json()>;
    struct Route {
        std::string method;
        std::string path;
        std::function<Reply(const RecordedRequest&)> serve;
    };
    std::vector<Route> routes(Workspace workspace);

    FakeEnrollment();
    ~FakeEnrollment();
    FakeEnrollment(const FakeEnrollment&) = delete;
    FakeEnrollment& operator=(const FakeEnrollment&) = delete;

    struct impl;

private:
    std::shared_ptr<impl> impl_;
};

}  // namespace torvi::testing
