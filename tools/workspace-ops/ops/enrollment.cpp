// The enrollment exchanges and the workspace's invitations, records in their
// text form: "preview" {server_url, code} (the preview), "redeem" {server_url,
// request} (the result), "list_invites" (the list), "create_invite" {code?,
// idempotency_key?} ({"metadata", "code", "idempotency_key"}, the absent ones
// made: the invitation prefix with a new secret, a version-4 key) and
// "revoke_invite" {invite_id, idempotency_key?} (null).
#include <optional>

#include "registry.h"
#include "torvi/crypto/random.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi/platform/runtime.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/enrollment.h"

namespace torvi::workspace_ops {
namespace {

using namespace torvi_client::enrollment;

constexpr std::string_view kUnreadArguments = "The op's arguments do not read.";

std::optional<std::string> text(const nlohmann::json& arguments, const char* name) {
    auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Runs one exchange to its end on a runtime of its own.
template <class T>
T run(torvi::platform::Task<T> task) {
    torvi::platform::Runtime runtime({.threads = 1, .blocking_threads = 1});
    return runtime.block_on(std::move(task));
}

template <class R>
Outcome record_text(const std::expected<R, torvi_client::ClientError>& done) {
    if (!done) return std::unexpected(done.error().sentence());
    return json::to_text(*done);
}

Outcome preview(const torvi_client::Coordinator&, const nlohmann::json& arguments) {
    auto origin = text(arguments, "server_url");
    auto code = text(arguments, "code");
    if (!origin || !code) return std::unexpected(std::string(kUnreadArguments));
    auto client = EnrollmentClient::create(*origin);
    if (!client) return std::unexpected(client.error().sentence());
    return record_text(run(client->preview(std::move(*code))));
}

Outcome redeem(const torvi_client::Coordinator&, const nlohmann::json& arguments) {
    auto origin = text(arguments, "server_url");
    if (!origin || !arguments.contains("request")) return std::unexpected(std::string(kUnreadArguments));
    auto request = json::read_value<EnrollmentRequest>(arguments.at("request"));
    if (!request) return std::unexpected(std::string(kUnreadArguments));
    auto client = EnrollmentClient::create(*origin);
    if (!client) return std::unexpected(client.error().sentence());
    return record_text(run(client->redeem(std::move(*request))));
}

Outcome list_invites(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    return record_text(run(coordinator.list_invites()));
}

std::optional<std::string> new_key() {
    auto key = torvi::uuid::random_v4();
    if (!key) return std::nullopt;
    return torvi::uuid::to_text(*key);
}

Outcome create_invite(const torvi_client::Coordinator& coordinator,
                      const nlohmann::json& arguments) {
    std::optional<std::string> code = text(arguments, "code");
    std::optional<std::string> key = text(arguments, "idempotency_key");
    if ((arguments.contains("code") && !code) ||
        (arguments.contains("idempotency_key") && !key))
        return std::unexpected(std::string(kUnreadArguments));
    if (!code) {
        auto secret = torvi::crypto::random_secret_hex();
        if (!secret) return std::unexpected(std::string("No secret could be made."));
        code = std::string(kInvitationCodePrefix) + *secret;
    }
    if (!key && !(key = new_key())) return std::unexpected(std::string("No key could be made."));
    auto metadata = run(coordinator.create_invite(*code, *key));
    if (!metadata) return std::unexpected(metadata.error().sentence());
    json::StringSink sink;
    sink.append(std::string_view(R"({"metadata":)"));
    json::write_text(sink, *metadata);
    sink.append(std::string_view(R"(,"code":)"));
    json::write_string(sink, *code);
    sink.append(std::string_view(R"(,"idempotency_key":)"));
    json::write_string(sink, *key);
    sink.append('}');
    return sink.take();
}

Outcome revoke_invite(const torvi_client::Coordinator& coordinator,
                      const nlohmann::json& arguments) {
    auto id = text(arguments, "invite_id");
    std::optional<std::string> key = text(arguments, "idempotency_key");
    if (!id || (arguments.contains("idempotency_key") && !key))
        return std::unexpected(std::string(kUnreadArguments));
    if (!key && !(key = new_key())) return std::unexpected(std::string("No key could be made."));
    auto revoked = run(coordinator.revoke_invite(std::move(*id), std::move(*key)));
    if (!revoked) return std::unexpected(revoked.error().sentence());
    return std::string("null");
}

const Register registered_preview("preview", &preview);
const Register registered_redeem("redeem", &redeem);
const Register registered_list("list_invites", &list_invites);
const Register registered_create("create_invite", &create_invite);
const Register registered_revoke("revoke_invite", &revoke_invite);

}  // namespace
}  // namespace torvi::workspace_ops
