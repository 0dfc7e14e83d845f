/*
 * Plays the enrollment side of the service: invitation and setup codes are made, previewed,
 * listed, revoked and redeemed for a device token. routes() binds the HTTP handlers to a shared
 * impl, and the public methods let a test change the same state directly or bend the replies. A
 * code keeps the device that redeemed it, so a repeated redeem with the same token gets the same
 * device, and another token is refused. Invitations move from "active" to "used" or "revoked";
 * nothing here compares expires_at with the clock, so "expired" comes from set_state().
 */
#include "torvi/testing/fake_enrollment.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "coded_reply.h"
#include "image_feedback.h"
#include "json_lookups.h"
#include "random_ids.h"
#include "sequence_clock.h"
#include "torvi_client/enrollment_codes.h"

namespace torvi::testing {

using nlohmann::json;
using torvi_client::enrollment::is_invitation_code;
using torvi_client::enrollment::is_setup_code;
using torvi_client::enrollment::kInvitationCodePrefix;
using torvi_client::enrollment::kSetupCodePrefix;

namespace {

// Checked in create() alone: codes made through codes() may go past it, which lets a test fill the
// list first.
constexpr std::size_t kActiveLimit = 20;

// A zero duration gives the present time, as add() uses it for created_at.
std::string time_text(std::chrono::system_clock::duration from_now) {
    const auto at = std::chrono::system_clock::now() + from_now;
    return utc_text(std::chrono::system_clock::to_time_t(at));
}

// Invitations live for 24 hours, as the service's do.
constexpr std::chrono::hours kInvitationLife{24};
// Told to the client in the redeem reply; device_of() compares tokens and does not look at it.
constexpr std::chrono::hours kCredentialLife{24 * 30};

// The -1 for any other character lets callers use one function both to test a digit and to read
// it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" without two hexadecimal digits after it is kept as it stands: "%41" becomes "A", while
// "%4" and "%zz" come out unchanged.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound has to hold before the two digits are read; for "%41" i is 0 and i + 2 is 2,
        // the last index.
        if (text[i] == '%' && i + 2 < text.size() &&
            hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The 32 digits of any UUID form, lower case; empty for another text.
std::string uuid_digits(std::string_view text) {
    // Lower case first, so that the "urn:uuid:" prefix and the digits match in either case.
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view rest = lower;
    if (rest.starts_with("urn:uuid:")) rest.remove_prefix(9);
    // 38 is the 36 characters of the hyphenated form and its two braces.
    if (rest.size() == 38 && rest.front() == '{' && rest.back() == '}') rest = rest.substr(1, 36);
    std::string digits;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Hyphens are looked for in the 36-character form alone and must stand at these four
        // places, which leaves 36 - 4 = 32 digits. In any other length a hyphen fails the digit
        // test below, and the final size check rejects what is not 32 long.
        if (rest.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (rest[i] != '-') return {};
            continue;
        }
        if (hex_value(rest[i]) < 0) return {};
        digits += rest[i];
    }
    return digits.size() == 32 ? digits : std::string();
}

}  // namespace

// The state behind the routes and the public methods, guarded by one mutex that is not recursive.
// The route handlers take it themselves; find(), add(), overridden(), redeemed(), bind() and
// device_of() expect the caller to hold it.
struct FakeEnrollment::impl {
    struct Device {
        std::string token;
        json result;  // the redeem reply
    };
    struct Invitation {
        std::string code;
        std::string invite_id;
        std::string created_at;
        std::string expires_at;
        std::string state = "active";
        std::optional<Device> device;
        // Redeemed as a further device of the workspace's own member, with its role.
        bool own_member = false;
    };
    // Has no state text: whether a device is set tells if the code was redeemed.
    struct Setup {
        std::optional<Device> device;
    };

    mutable std::mutex mutex;
    // Pointers and references from find() and add() point into this vector, so they hold only
    // until the next add().
    std::vector<Invitation> invitations;
    std::map<std::string, Setup> setups;
    // Devices given by add_device(), known by token without any code having been redeemed.
    std::vector<Device> seeded;
    // The transparent comparison lets effects() look up a string_view without making a string.
    std::map<std::string, std::size_t, std::less<>> effects;
    std::map<std::string, json> overrides;  // "preview" / "redeem" -> members
    // When set, list() answers with this in place of the real invitations, which stay unchanged.
    std::optional<json> list_override;
    std::function<void(Reply&)> redeem_shape;

    Invitation* find(const std::string& code) {
        for (Invitation& invitation : invitations)
            if (invitation.code == code) return &invitation;
        return nullptr;
    }

    Invitation& add(std::string code) {
        Invitation invitation;
        invitation.code = std::move(code);
        invitation.invite_id = random_uuid();
        invitation.created_at = time_text({});
        invitation.expires_at = time_text(kInvitationLife);
        invitations.push_back(std::move(invitation));
        return invitations.back();
    }

    // Works on a copy of the reply: a member already there is replaced and a new one is added,
    // while the stored state keeps its own values.
    json overridden(const std::string& route, json reply) const {
        auto found = overrides.find(route);
        if (found != overrides.end())
            for (const auto& [name, value] : found->second.items()) reply[name] = value;
        return reply;
    }

    static std::string workspace_name(const json& workspace) {
        const std::string name = text_of(workspace, "workspace_name");
        return name.empty() ? "Fake workspace" : name;
    }

    // Changes nothing, so a code can be previewed repeatedly and still be redeemed. Setup codes
    // live in another map, so they get 410 here like any unknown code.
    Reply preview(const json& workspace, const RecordedRequest& request) {
        const json body = json::parse(request.body, nullptr, false);
        std::lock_guard lock(mutex);
        Invitation* invitation = find(text_of(body, "code"));
        if (!invitation || invitation->state == "revoked" || invitation->state == "expired")
            return coded(410, "invite_unavailable");
        if (invitation->state == "used") return coded(409, "invite_already_used");
        json reply = {{"workspace_id", text_of(workspace, "workspace_id")},
                      {"workspace_name", workspace_name(workspace)},
                      {"role", "member"},
                      {"expires_at", invitation->expires_at}};
        return Reply::json(200, overridden("preview", std::move(reply)).dump());
    }

    // Overrides and the shape are applied to each answer and not to the stored device, so a change
    // to them shows on the next retry and identity() still gives the original values.
    Reply redeemed(const Device& device) {
        Reply reply = Reply::json(200, overridden("redeem", device.result).dump());
        // Runs last and may change anything in the reply, the status included. The mutex is held,
        // so a shape that called back into this object's locking methods would deadlock.
        if (redeem_shape) redeem_shape(reply);
        return reply;
    }

    // The device of `slot` for this token: made and counted once, then answered again.
    Reply bind(std::optional<Device>& slot, const std::string& token, json result) {
        // A client that lost the first reply repeats the request with its token and gets the
        // stored device; the result built for the repeat is dropped. Another token means a second
        // device, which a code does not allow.
        if (slot) {
            if (slot->token != token) return coded(409, "invite_already_used");
            return redeemed(*slot);
        }
        slot = Device{token, std::move(result)};
        // Reached once per slot, so a count of 1 after several retries shows that the device was
        // made a single time.
        ++effects["redeem:" + sha256_of(token)];
        return redeemed(*slot);
    }

    Reply redeem(const json& workspace, const RecordedRequest& request) {
        const json body = json::parse(request.body, nullptr, false);
        const std::string code = text_of(body, "code");
        const std::string token = text_of(body, "device_token");
        // An empty token would later match an authorization of "Bearer " with nothing after it.
        if (token.empty()) return coded(400, "invalid_request");
        std::lock_guard lock(mutex);
        // Fresh ids are drawn for each request, but they take effect only if bind() finds the slot
        // empty.
        json result = {{"workspace_id", text_of(workspace, "workspace_id")},
                       {"user_id", random_uuid()},
                       {"device_id", random_uuid()},
                       {"expires_at", time_text(kCredentialLife)},
                       {"role", "member"},
                       {"workspace_name", workspace_name(workspace)}};
        if (is_setup_code(code)) {
            auto setup = setups.find(code);
            if (setup == setups.end()) return coded(410, "invite_unavailable");
            // A setup code founds a workspace: it gets its own id, the redeemer as owner and the
            // name from the request, where an invitation takes these from the current workspace.
            result["workspace_id"] = random_uuid();
            result["role"] = "owner";
            result["workspace_name"] = text_of(body, "workspace_name");
            return bind(setup->second.device, token, std::move(result));
        }
        Invitation* invitation = find(code);
        if (!invitation || invitation->state == "revoked" || invitation->state == "expired")
            return coded(410, "invite_unavailable");
        // "used" without a device comes from set_state(). With a device the request goes on to
        // bind(), which tells a retry from a second device.
        if (invitation->state == "used" && !invitation->device)
            return coded(409, "invite_already_used");
        // A further device of the same person: the user id and role are the workspace's own, while
        // the device id stays the fresh one.
        if (invitation->own_member) {
            result["user_id"] = text_of(workspace, "user_id");
            result["role"] = text_of(workspace, "role");
        }
        Reply reply = bind(invitation->device, token, std::move(result));
        // Follows the reply as shaped: if redeem_shape turns the status into another, the
        // invitation stays "active" although its device is bound, and a retry with the same token
        // still gets that device.
        if (reply.status == 200) invitation->state = "used";
        return reply;
    }

    Reply list() {
        std::lock_guard lock(mutex);
        json invites = json::array();
        for (const Invitation& invitation : invitations)
            invites.push_back({{"invite_id", invitation.invite_id},
                               {"created_at", invitation.created_at},
                               {"expires_at", invitation.expires_at},
                               {"state", invitation.state}});
        if (list_override) invites = *list_override;
        return Reply::json(200, json({{"invites", std::move(invites)}}).dump());
    }

    // Repeating a code gives the existing invitation's id and expiry with 201 again, whatever its
    // state, so a retried create adds no second one and does not count against the limit.
    Reply create(const json& workspace, const RecordedRequest& request) {
        const json body = json::parse(request.body, nullptr, false);
        const std::string code = text_of(body, "code");
        if (!is_invitation_code(code)) return coded(400, "invalid_code");
        std::lock_guard lock(mutex);
        Invitation* invitation = find(code);
        if (!invitation) {
            // Used, revoked and expired invitations make room: with 20 active ones a new code gets
            // 409, and after one of them is revoked it is accepted.
            const auto active = std::count_if(invitations.begin(), invitations.end(),
                                              [](const auto& i) { return i.state == "active"; });
            if (static_cast<std::size_t>(active) >= kActiveLimit)
                return coded(409, "invite_limit_reached");
            invitation = &add(code);
        }
        json reply = {{"invite_id", invitation->invite_id},
                      {"expires_at", invitation->expires_at},
                      {"public_origin", workspace.value("public_origin", json(nullptr))}};
        return Reply::json(201, reply.dump());
    }

    Reply revoke(const std::string& stem, const RecordedRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        constexpr std::string_view kTail = "/revoke";
        // The length test also covers a path like ".../invites/revoke", where the stem's last
        // slash is the tail's first one. Such a path passes both other tests, and the subtraction
        // below would wrap around for it.
        if (!path.starts_with(stem) || !path.ends_with(kTail) ||
            path.size() <= stem.size() + kTail.size())
            return coded(404, "not_found");
        const std::string id =
            percent_decoded(std::string_view(path).substr(stem.size(), path.size() - stem.size() -
                                                                           kTail.size()));
        // Compared by digits, so upper case, braces, the "urn:uuid:" form and the form without
        // hyphens all reach the same invitation.
        const std::string digits = uuid_digits(id);
        std::lock_guard lock(mutex);
        for (Invitation& invitation : invitations) {
            if (digits.empty() || uuid_digits(invitation.invite_id) != digits) continue;
            // Only a used invitation refuses. One already revoked or expired answers 200 and ends
            // as "revoked", so a retry succeeds; the reply gives the id back as the caller wrote
            // it.
            if (invitation.state == "used") return coded(409, "invite_already_used");
            invitation.state = "revoked";
            return Reply::json(200, json({{"invite_id", id}, {"state", "revoked"}}).dump());
        }
        return coded(404, "not_found");
    }

    // Serves both the /_fake routes and the public add methods. The lock is held for the whole
    // batch, so no other request sees part of it. A count of 0 gives an empty list.
    Reply codes(const RecordedRequest& request, bool setup) {
        const json body = json::parse(request.body, nullptr, false);
        std::size_t count = 1;
        // The parser gives a whole number without a sign the unsigned type; a negative number, a
        // fraction or a text leaves the count at 1.
        if (body.is_object() && body.contains("count") && body["count"].is_number_unsigned())
            count = body["count"].get<std::size_t>();
        const bool own_member = body.is_object() && body.value("own_member", json(false)) == true;
        json codes = json::array();
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < count; ++i) {
            if (setup) {
                std::string code = std::string(kSetupCodePrefix) + random_hex(64);
                // Creates the entry with no device, which is what redeem() needs to find.
                setups[code];
                codes.push_back(std::move(code));
            } else {
                // The reference is used within this pass only, as the next add() may move the
                // vector's elements.
                Invitation& invitation = add(std::string(kInvitationCodePrefix) + random_hex(64));
                invitation.own_member = own_member;
                codes.push_back(invitation.code);
            }
        }
        return Reply::json(200, json({{"codes", std::move(codes)}}).dump());
    }

    // The scheme is matched exactly, case included, and 7 is the length of "Bearer ". Devices of
    // invitations come before seeded ones. The pointer refers into the vectors, so use it before
    // releasing the mutex.
    const Device* device_of(std::string_view authorization) const {
        if (!authorization.starts_with("Bearer ")) return nullptr;
        const std::string_view token = authorization.substr(7);
        for (const Invitation& invitation : invitations)
            if (invitation.device && invitation.device->token == token) return &*invitation.device;
        for (const Device& device : seeded)
            if (device.token == token) return &device;
        return nullptr;
    }
};

FakeEnrollment::FakeEnrollment() : impl_(std::make_shared<impl>()) {}
FakeEnrollment::~FakeEnrollment() = default;

// Goes through codes() with a made-up request, so a test and the HTTP route make codes the same
// way. codes() takes the mutex, so it must not be held here.
std::vector<std::string> FakeEnrollment::add_invitations(std::size_t count, bool own_member) {
    RecordedRequest request;
    request.body = json({{"count", count}, {"own_member", own_member}}).dump();
    return json::parse(impl_->codes(request, false).body)["codes"].get<std::vector<std::string>>();
}

std::vector<std::string> FakeEnrollment::add_setup_codes(std::size_t count) {
    RecordedRequest request;
    request.body = json({{"count", count}}).dump();
    return json::parse(impl_->codes(request, true).body)["codes"].get<std::vector<std::string>>();
}

// Sets the text alone: a bound device stays, and an unknown code is ignored. preview() and
// redeem() refuse on "revoked", "expired" and, with 409, "used".
void FakeEnrollment::set_state(const std::string& code, const std::string& state) {
    std::lock_guard lock(impl_->mutex);
    if (auto* invitation = impl_->find(code)) invitation->state = state;
}

std::optional<std::string> FakeEnrollment::invite_id(const std::string& code) const {
    std::lock_guard lock(impl_->mutex);
    if (auto* invitation = impl_->find(code)) return invitation->invite_id;
    return std::nullopt;
}

std::size_t FakeEnrollment::invitations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->invitations.size();
}

// No value takes the override away again; a JSON null is a value and is put into the reply as
// null.
void FakeEnrollment::override_reply(const std::string& route, const std::string& member,
                                    std::optional<json> value) {
    std::lock_guard lock(impl_->mutex);
    json& members = impl_->overrides[route];
    // A route's first override finds a fresh null entry, which has to become an object before a
    // member can be erased from it.
    if (!members.is_object()) members = json::object();
    if (value)
        members[member] = std::move(*value);
    else
        members.erase(member);
}

void FakeEnrollment::override_list(std::optional<json> invites) {
    std::lock_guard lock(impl_->mutex);
    impl_->list_override = std::move(invites);
}

void FakeEnrollment::shape_redeem(std::function<void(Reply&)> shape) {
    std::lock_guard lock(impl_->mutex);
    impl_->redeem_shape = std::move(shape);
}

std::size_t FakeEnrollment::effects(std::string_view name) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->effects.find(name);
    return found == impl_->effects.end() ? 0 : found->second;
}

void FakeEnrollment::add_device(const std::string& token, json identity) {
    std::lock_guard lock(impl_->mutex);
    impl_->seeded.push_back({token, std::move(identity)});
}

bool FakeEnrollment::accepts(std::string_view authorization) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device_of(authorization) != nullptr;
}

// Picks the identity members from the stored redeem result, or from what add_device() was given. A
// missing one becomes null, and expires_at is left out.
std::optional<json> FakeEnrollment::identity(std::string_view authorization) const {
    std::lock_guard lock(impl_->mutex);
    const impl::Device* device = impl_->device_of(authorization);
    if (!device) return std::nullopt;
    json identity = json::object();
    for (const char* name : {"workspace_id", "user_id", "device_id", "role", "workspace_name"})
        identity[name] = device->result.value(name, json(nullptr));
    return identity;
}

std::vector<FakeEnrollment::Route> FakeEnrollment::routes(Workspace workspace) {
    // The routes keep the model alive, like the workspace's own.
    std::shared_ptr<impl> self = impl_;
    // Built once, when the routes are made, from the workspace id of that moment. The handlers
    // given `workspace` call it for each request and so see later changes.
    const std::string stem = "/v1/workspaces/" + text_of(workspace(), "workspace_id") + "/invites/";
    return {
        {"POST", "/v1/enrollment/preview",
         [self, workspace](const RecordedRequest& r) { return self->preview(workspace(), r); }},
        {"POST", "/v1/enrollment/redeem",
         [self, workspace](const RecordedRequest& r) { return self->redeem(workspace(), r); }},
        {"GET", "invites", [self](const RecordedRequest&) { return self->list(); }},
        {"POST", "invites",
         [self, workspace](const RecordedRequest& r) { return self->create(workspace(), r); }},
        {"POST", "invites/*/revoke", [self, stem](const RecordedRequest& r) { return self->revoke(stem, r); }},
        {"POST", "/_fake/invitations",
         [self](const RecordedRequest& r) { return self->codes(r, false); }},
        {"POST", "/_fake/setup_codes",
         [self](const RecordedRequest& r) { return self->codes(r, true); }},
    };
}

}  // namespace torvi::testing
