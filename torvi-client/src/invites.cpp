// The workspace's invitations: list, create and revoke. Their replies go
// through the enrollment reading and never touch the connection status.

#include <algorithm>
#include <utility>

#include "failures.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/path_segment.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace {

using enrollment::InviteList;
using enrollment::InviteMetadata;

// Sends one authorised HTTP request per call, reads the reply through the enrollment functions and
// hands the result on only after checking its contents. Arguments that have a required form are
// checked before anything is sent. A send without a reply becomes service_unreachable, an error
// from the enrollment reading passes through as it is, and contents that fail the checks become
// unsupported_data. The Coordinator methods at the end copy the handle and move their arguments
// into the coroutines, which do the work.
constexpr std::size_t kInviteListLimit = 100;

// Assigns the header list as a whole, so with_body has to run afterwards: called first, its
// headers would be lost.
torvi::platform::HttpRequest request(const Coordinator& self, std::string method,
                                     std::string_view path) {
    torvi::platform::HttpRequest request;
    request.method = std::move(method);
    request.url = self.url(path);
    request.headers = {{"Authorization", "Bearer " + self.inner().profile.token}};
    return request;
}

// Adds to the headers already present, leaving Authorization in place, and consumes both strings.
void with_body(torvi::platform::HttpRequest& request, std::string key, std::string body) {
    request.headers.push_back({"Idempotency-Key", std::move(key)});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
}

// A closed set, matched by exact text: one invitation in some other state makes checked_list
// refuse the whole list.
bool known_state(std::string_view state) {
    return state == "active" || state == "used" || state == "revoked" || state == "expired";
}

// All or nothing: 100 well-formed invitations pass, 101 are refused, and a single bad id or state
// fails the rest with it. An empty list passes, since all_of holds for an empty range.
bool checked_list(const InviteList& list) {
    if (list.invites.size() > kInviteListLimit) return false;
    return std::all_of(list.invites.begin(), list.invites.end(), [](const auto& invite) {
        return torvi::uuid::is_uuid_text(invite.invite_id) && known_state(invite.state);
    });
}

// A public origin must already be the normalised https origin: it becomes
// the share link that owners hand out.
bool checked_metadata(const InviteMetadata& metadata) {
    if (!torvi::uuid::is_uuid_text(metadata.invite_id)) return false;
    // The origin is optional; without one the id check above is enough.
    if (!metadata.public_origin) return true;
    auto normalised = enrollment::validate_origin(*metadata.public_origin);
    // The scheme is tested on its own, so an origin that normalises to itself under another scheme
    // still fails.
    return normalised && *normalised == *metadata.public_origin &&
           normalised->starts_with("https://");
}

// Answers null for a value that is not an object, for a missing member and for a repeated one, so
// a caller refuses all three with one test. The scan runs past the first match to notice a repeat.
// The result points into `value`, which must outlive it.
const torvi::json::Value* single_member(const torvi::json::Value& value, std::string_view key) {
    const auto* object = value.object();
    if (!object) return nullptr;
    const torvi::json::Value* found = nullptr;
    for (const auto& m : *object) {
        if (m.key != key) continue;
        if (found) return nullptr;  // a repeated member says two things
        found = &m.value;
    }
    return found;
}

// The coroutines hold their own handle, so the state outlives a caller's copy.
torvi::platform::Task<std::expected<InviteList, ClientError>> list(Coordinator self) {
    // A plain read: it carries neither an idempotency key nor a body, so with_body is not used.
    auto reply = co_await self.inner().http_client.send(request(self, "GET", "invites"));
    if (!reply) co_return failure(sentences::service_unreachable);
    auto value = co_await enrollment::enrollment_response(std::move(*reply));
    if (!value) co_return std::unexpected(value.error());
    auto invites = enrollment::read_reply<InviteList>(*value);
    if (!invites || !checked_list(*invites)) co_return failure(sentences::unsupported_data);
    co_return std::move(*invites);
}

torvi::platform::Task<std::expected<InviteMetadata, ClientError>> create_invitation(
    Coordinator self, std::string code, std::string key) {
    // Refused here, a malformed code costs no request and uses no idempotency key.
    if (!enrollment::is_invitation_code(code)) co_return failure(sentences::invitation_code_invalid);
    auto sent = request(self, "POST", "invites");
    torvi::json::StringSink body;
    body.append(std::string_view(R"({"code":)"));
    // Supplies the quotes around the code, which neither append does: a code X gives {"code":"X"}.
    torvi::json::write_string(body, code);
    body.append('}');
    with_body(sent, std::move(key), body.take());
    auto reply = co_await self.inner().http_client.send(std::move(sent));
    if (!reply) co_return failure(sentences::service_unreachable);
    auto value = co_await enrollment::enrollment_response(std::move(*reply));
    if (!value) co_return std::unexpected(value.error());
    auto metadata = enrollment::read_reply<InviteMetadata>(*value);
    if (!metadata || !checked_metadata(*metadata)) co_return failure(sentences::unsupported_data);
    co_return std::move(*metadata);
}

torvi::platform::Task<std::expected<void, ClientError>> revoke(Coordinator self,
                                                               std::string invite_id,
                                                               std::string key) {
    if (!torvi::uuid::is_uuid_text(invite_id)) co_return failure(sentences::choose_invitation);
    // A braced or URN id is a UUID too: encoded, it stays one path segment.
    auto sent = request(self, "POST", "invites/" + path_segment(invite_id) + "/revoke");
    with_body(sent, std::move(key), "{}");
    auto reply = co_await self.inner().http_client.send(std::move(sent));
    if (!reply) co_return failure(sentences::service_unreachable);
    auto value = co_await enrollment::enrollment_response(std::move(*reply));
    if (!value) co_return std::unexpected(value.error());
    // Both pointers refer into `value`, which stays alive in the coroutine until the checks below
    // are done. Success needs the reply to name the id that was sent and the state "revoked"; a
    // 2xx reply alone is not taken as proof.
    const torvi::json::Value* id = single_member(*value, "invite_id");
    const torvi::json::Value* state = single_member(*value, "state");
    if (!id || !id->string() || *id->string() != invite_id || !state || !state->string() ||
        *state->string() != "revoked")
        co_return failure(sentences::unsupported_data);
    co_return std::expected<void, ClientError>{};
}

}  // namespace

torvi::platform::Task<std::expected<InviteList, ClientError>> Coordinator::list_invites() const {
    return list(*this);
}

torvi::platform::Task<std::expected<InviteMetadata, ClientError>> Coordinator::create_invite(
    std::string code, std::string idempotency_key) const {
    // The key is the caller's and goes out unchanged, so repeating a call under the same key sends
    // the same header.
    return create_invitation(*this, std::move(code), std::move(idempotency_key));
}

torvi::platform::Task<std::expected<void, ClientError>> Coordinator::revoke_invite(
    std::string invite_id, std::string idempotency_key) const {
    return revoke(*this, std::move(invite_id), std::move(idempotency_key));
}

}  // namespace torvi_client
