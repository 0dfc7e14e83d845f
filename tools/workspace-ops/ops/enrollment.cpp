// The enrollment exchanges and the workspace's invitations, records in their
// text form: "preview" {server_url, code} (the preview), "redeem" {server_url,
// request} (the result), "list_invites" (the list), "create_invite" {code?,
// idempotency_key?} ({"metadata", "code", "idempotency_key"}, the absent ones
// made: the invitation prefix with a new secret, a version-4 key) and
// "revoke_invite" {invite_id, idempotency_key?} (null). On the private
// directory's pending enrollment, in the system keyring: "enroll" {server_url,
// code, device_name, workspace_name?} (prepare, redeem and the credential; ok
// {"workspace_id", "user_id", "device_id", "expires_at", "token_sha256"},
// never the token), "pending" (the view or null), "matching_invitation"
// {server_url, code} (the device name or null) and "discard" (null).
#include <optional>

#include "op_arguments.h"
#include "registry.h"
#include "torvi/crypto/random.h"
#include "torvi/crypto/sha256.h"
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi/time/rfc3339.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/enrollment.h"

namespace torvi::workspace_ops::enrollment {
namespace {

using namespace torvi_client::enrollment;

// The shared ending of the exchanges that answer with a record. The text must already be JSON,
// since run puts it unquoted after {"ok":.
template <class R>
Outcome record_text(const std::expected<R, torvi_client::ClientError>& done) {
    if (!done) return std::unexpected(done.error().sentence());
    return json::to_text(*done);
}

// Talks to the server_url of the op line through a client of its own and leaves the coordinator
// unused. The parameter is there for the handler's signature, and run still refuses the op when no
// coordinator was opened.
Outcome preview(const torvi_client::Coordinator&, const nlohmann::json& arguments) {
    auto origin = text(arguments, "server_url");
    auto code = text(arguments, "code");
    if (!origin || !code) return std::unexpected(std::string(kBadArguments));
    auto client = EnrollmentClient::create(*origin);
    if (!client) return std::unexpected(client.error().sentence());
    // The client is a local of this function; blocking here keeps it alive until the exchange has
    // ended.
    return record_text(runtime().block_on(client->preview(std::move(*code))));
}

// The caller supplies the complete request record, device token included. Nothing is prepared or
// kept in the keyring here, unlike in "enroll".
Outcome redeem(const torvi_client::Coordinator&, const nlohmann::json& arguments) {
    auto origin = text(arguments, "server_url");
    if (!origin || !arguments.contains("request"))
        return std::unexpected(std::string(kBadArguments));
    auto request = json::read_value<EnrollmentRequest>(arguments.at("request"));
    // A request that does not read as the record is refused before a client is made for the
    // origin.
    if (!request) return std::unexpected(std::string(kBadArguments));
    auto client = EnrollmentClient::create(*origin);
    if (!client) return std::unexpected(client.error().sentence());
    return record_text(runtime().block_on(client->redeem(std::move(*request))));
}

Outcome list_invites(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    return record_text(runtime().block_on(coordinator.list_invites()));
}

// None when no random identifier could be made; the callers turn that into their own error
// sentence.
std::optional<std::string> new_key() {
    auto key = torvi::uuid::random_v4();
    if (!key) return std::nullopt;
    return torvi::uuid::to_text(*key);
}

Outcome create_invite(const torvi_client::Coordinator& coordinator,
                      const nlohmann::json& arguments) {
    std::optional<std::string> code = text(arguments, "code");
    std::optional<std::string> key = text(arguments, "idempotency_key");
    // text gives none both for a missing member and for one of another type, so contains tells
    // them apart. Without "code" one is made below, while "code": 5 or "code": null is refused
    // rather than silently replaced.
    if ((arguments.contains("code") && !code) || (arguments.contains("idempotency_key") && !key))
        return std::unexpected(std::string(kBadArguments));
    if (!code) {
        auto secret = torvi::crypto::random_secret_hex();
        if (!secret) return std::unexpected(std::string("No secret could be made."));
        code = std::string(kInvitationCodePrefix) + *secret;
    }
    // The inner assignment fills key in the same step that tests it, so past this line key holds a
    // value, given or made.
    if (!key && !(key = new_key())) return std::unexpected(std::string("No key could be made."));
    // Both are passed without a move because they are written into the answer below. When they
    // were made here, that answer is how the caller learns them.
    auto metadata = runtime().block_on(coordinator.create_invite(*code, *key));
    if (!metadata) return std::unexpected(metadata.error().sentence());
    // Put together by hand so that the metadata keeps its record text form. The code and the key
    // go through write_string, which quotes them, as a caller may have given either one.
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
    // The same rule as in create_invite: a missing key is made, one of another type is refused.
    if (!id || (arguments.contains("idempotency_key") && !key))
        return std::unexpected(std::string(kBadArguments));
    if (!key && !(key = new_key())) return std::unexpected(std::string("No key could be made."));
    auto revoked = runtime().block_on(coordinator.revoke_invite(std::move(*id), std::move(*key)));
    if (!revoked) return std::unexpected(revoked.error().sentence());
    // There is nothing to report, so the line printed is {"ok":null}.
    return std::string("null");
}

using torvi::enrollment::KeychainEnrollment;
using torvi_client::ClientError;

// Move-only, so a job may own captures that cannot be copied; it is handed from owner to owner
// until it runs.
template <class T>
using ItemJob = std::move_only_function<std::expected<T, ClientError>()>;

// Work on the directory's keyring item. Made outside any coroutine: g++ 12
// frees a coroutine parameter moved into a lambda's capture twice.
template <class T>
ItemJob<T> item_job(
    std::string private_dir,
    std::move_only_function<std::expected<T, ClientError>(KeychainEnrollment&)> work) {
    // The directory and the work are captured by value because the job runs later, on another
    // thread. The lambda is mutable because calling a move_only_function of this signature needs a
    // non-const one.
    return [private_dir = std::move(private_dir),
            work = std::move(work)]() mutable -> std::expected<T, ClientError> {
        // The vault is made inside the job, so opening it also happens on the blocking pool and
        // not on the thread that built the job. When it cannot be made, the work is not run.
        auto vault = KeychainEnrollment::create(private_dir);
        if (!vault) return std::unexpected(vault.error());
        return work(*vault);
    };
}

// The job on the blocking pool.
template <class T>
torvi::platform::Task<std::expected<T, ClientError>> on_pool(ItemJob<T> job) {
    auto waiting = torvi::platform::run_blocking<std::expected<T, ClientError>>(
        std::move(job), "The blocking work did not finish.");
    auto done = co_await std::move(waiting);
    // There are two layers of result. The outer one fails when the pool did not finish the job,
    // and becomes a ClientError here; the inner one is the job's own result and is passed on
    // unchanged, so callers check a single error.
    if (!done) co_return std::unexpected(ClientError(done.error()));
    co_return std::move(*done);
}

// Moves the input into the job in a plain function, before the coroutine below takes it over. The
// work moves the input out again when it runs, so a job is good for one run.
ItemJob<torvi::enrollment::PreparedEnrollment> prepare_job(
    std::string private_dir, torvi::enrollment::EnrollmentInput input) {
    return item_job<torvi::enrollment::PreparedEnrollment>(
        std::move(private_dir), [input = std::move(input)](KeychainEnrollment& vault) mutable {
            return torvi::enrollment::prepare(vault, std::move(input));
        });
}

// Prepares the enrollment in the directory's vault, redeems it with the server and makes the
// credential, in that order. Each step needs the result of the one before, and the first failure
// ends the op with its sentence.
torvi::platform::Task<Outcome> enrollment(ItemJob<torvi::enrollment::PreparedEnrollment> job) {
    auto preparing = on_pool(std::move(job));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(prepared.error().sentence());
    auto client = EnrollmentClient::create(prepared->server_url);
    if (!client) co_return std::unexpected(client.error().sentence());
    // Copied before the request is moved into redeem, because the credential needs the token
    // afterwards.
    std::string token = prepared->request.device_token;
    auto redeeming = client->redeem(std::move(prepared->request));
    auto result = co_await std::move(redeeming);
    if (!result) co_return std::unexpected(result.error().sentence());
    auto made = torvi::enrollment::credential(std::move(*result), std::move(token));
    if (!made) co_return std::unexpected(made.error().sentence());
    // The token itself is left out; its SHA-256 lets a caller compare it with a token it knows.
    nlohmann::json shown = {{"workspace_id", made->workspace_id},
                            {"user_id", made->user_id},
                            {"device_id", made->device_id},
                            {"expires_at", torvi::time::format_rfc3339_utc(made->expires_at)},
                            {"token_sha256", torvi::crypto::sha256_hex(made->token)}};
    std::string text = "{";
    // The object above keeps its keys sorted, which would put device_id first. Writing the members
    // by name gives the order of this list, starting with workspace_id.
    for (const char* name :
         {"workspace_id", "user_id", "device_id", "expires_at", "token_sha256"}) {
        // The text is just "{" before the first member, so its size is 1 and no comma is written;
        // every later member gets one in front.
        if (text.size() > 1) text += ',';
        text += json::dump(nlohmann::json(name)) + ":" + json::dump(shown[name]);
    }
    co_return text + "}";
}

Outcome enroll(const std::string& private_dir, const nlohmann::json& arguments) {
    auto origin = text(arguments, "server_url");
    auto code = text(arguments, "code");
    auto name = text(arguments, "device_name");
    auto workspace = text(arguments, "workspace_name");
    // A workspace_name may be missing or null, and both leave it empty; a number is refused. The
    // contains check has to come first, since indexing const JSON with a missing key is undefined.
    if (!origin || !code || !name ||
        (arguments.contains("workspace_name") && !workspace &&
         !arguments["workspace_name"].is_null()))
        return std::unexpected(std::string(kBadArguments));
    // The job is built here as an argument, outside the coroutine, and blocking waits for the
    // whole exchange.
    return runtime().block_on(
        enrollment(prepare_job(private_dir, {std::move(*origin), std::move(*code), std::move(*name),
                                             std::move(workspace)})));
}

// Reads the pending enrollment without contacting a server.
Outcome pending(const std::string& private_dir, const nlohmann::json&) {
    auto found =
        runtime().block_on(on_pool(item_job<std::optional<torvi::enrollment::PendingEnrollment>>(
            private_dir,
            [](KeychainEnrollment& vault) { return torvi::enrollment::read_pending(vault); })));
    if (!found) return std::unexpected(found.error().sentence());
    // The outer level of found is the error, the inner one whether anything is pending. Only the
    // view of the enrollment is written, not the stored record.
    return *found ? json::to_text((*found)->view()) : std::string("null");
}

Outcome matching(const std::string& private_dir, const nlohmann::json& arguments) {
    auto origin = text(arguments, "server_url");
    auto code = text(arguments, "code");
    if (!origin || !code) return std::unexpected(std::string(kBadArguments));
    // The lambda captures origin and code by reference although it runs on a pool thread. That
    // holds because block_on keeps this frame alive until the job is done; a job that was not
    // waited for would need copies.
    auto name = runtime().block_on(
        on_pool(item_job<std::optional<std::string>>(private_dir, [&](KeychainEnrollment& vault) {
            return torvi::enrollment::matching_invitation(vault, *origin, *code);
        })));
    if (!name) return std::unexpected(name.error().sentence());
    // The first star opens the expected, the second the optional inside it. No match is an answer,
    // null, and not an error.
    return *name ? json::dump(nlohmann::json(**name)) : std::string("null");
}

Outcome discard(const std::string& private_dir, const nlohmann::json&) {
    // The bool only gives the job a value type to carry; it is true on success and not printed.
    auto removed = runtime().block_on(on_pool(item_job<bool>(
        private_dir, [](KeychainEnrollment& vault) -> std::expected<bool, ClientError> {
            auto done = vault.remove();
            if (!done) return std::unexpected(done.error());
            return true;
        })));
    if (!removed) return std::unexpected(removed.error().sentence());
    return std::string("null");
}

// These four are found as directory ops, for which run asks only for --private-dir, so they work
// without the coordinator options.
const RegisterDirectory registered_enroll("enroll", &enroll);
const RegisterDirectory registered_pending("pending", &pending);
const RegisterDirectory registered_matching("matching_invitation", &matching);
const RegisterDirectory registered_discard("discard", &discard);

// Plain ops: run hands them the coordinator and wraps the Outcome they return.
const Register registered_preview("preview", &preview);
const Register registered_redeem("redeem", &redeem);
const Register registered_list("list_invites", &list_invites);
const Register registered_create("create_invite", &create_invite);
const Register registered_revoke("revoke_invite", &revoke_invite);

}  // namespace
}  // namespace torvi::workspace_ops::enrollment
