/*
 * Keeps one unfinished enrollment per path in a secret store, so that a repeated attempt uses the
 * same device token and names as the first. prepare checks the input, then either stores a new
 * record or takes over the stored one; matching_invitation only looks. Both read through
 * read_pending, which tells a missing record apart from an unreadable one. credential joins the
 * service's result and the device token into a DeviceCredential.
 */
#include "torvi/enrollment/pending_enrollment.h"

#include <utility>

#include "torvi/app/sentences.h"
#include "torvi/crypto/random.h"
#include "torvi/crypto/sha256.h"
#include "torvi/platform/kill_point.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/time/rfc3339.h"
#include "torvi/unicode/utf8.h"

namespace torvi::enrollment {
namespace {

std::unexpected<ClientError> failure(std::string_view sentence) {
    return std::unexpected(ClientError(sentence));
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

}  // namespace

// The hash of the path names the entry, so equal path bytes reach the same record and different
// ones keep apart. A null store is refused here because the other methods use store_ without
// checking it.
std::expected<KeychainEnrollment, ClientError> KeychainEnrollment::create(
    std::string_view path_bytes, std::shared_ptr<platform::SecretStore> store) {
    auto entry =
        platform::KeyringEntry::make(std::string(kEnrollmentService), crypto::sha256_hex(path_bytes));
    if (!entry || !store) return failure(sentences::pending_not_accessed);
    return KeychainEnrollment(std::move(*entry), std::move(store));
}

std::expected<KeychainEnrollment, ClientError> KeychainEnrollment::create(
    std::string_view path_bytes) {
    return create(path_bytes, platform::system_keyring());
}

std::expected<void, ClientError> KeychainEnrollment::write(std::string_view json_text) {
    if (!store_->add(entry_, json_text)) return failure(sentences::pending_not_saved);
    return {};
}

std::expected<void, ClientError> KeychainEnrollment::remove() {
    if (!store_->remove(entry_)) return failure(sentences::pending_not_removed);
    return {};
}

std::expected<std::optional<std::string>, platform::KeyringError> KeychainEnrollment::read() {
    return store_->find(entry_);
}

std::expected<std::string, ClientError> random_secret() {
    auto secret = crypto::random_secret_hex();
    if (!secret) return failure(sentences::secret_not_generated);
    return std::move(*secret);
}

// Three outcomes: an error when the store fails or the text is oversized, not an object or not a
// valid record; an empty optional when nothing is stored; otherwise the record.
std::expected<std::optional<PendingEnrollment>, ClientError> read_pending(
    KeychainEnrollment& vault) {
    auto secret = vault.read();
    if (!secret) return failure(sentences::pending_not_read);
    if (!*secret) return std::optional<PendingEnrollment>{};
    const std::string& text = **secret;
    if (text.size() > kMaxPendingBytes) return failure(sentences::pending_invalid);
    auto tree = json::parse(text);
    if (!tree || !tree->object()) return failure(sentences::pending_invalid);
    auto pending = json::read_tree<PendingEnrollment>(*tree);
    if (!pending) return failure(sentences::pending_invalid);
    return std::optional<PendingEnrollment>(std::move(*pending));
}

// Gives the stored device name only if origin and code both match and the record has no workspace
// name; any other valid record counts as no match, not as an error. The code is hashed as given,
// whereas prepare hashes the trimmed one, so a match needs a code without surrounding white space.
std::expected<std::optional<std::string>, ClientError> matching_invitation(
    KeychainEnrollment& vault, std::string_view origin, std::string_view code) {
    const std::string digest = crypto::sha256_hex(code);
    auto pending = read_pending(vault);
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return std::optional<std::string>{};
    const PendingEnrollment& found = **pending;
    if (found.server_url != origin || found.code_hash != digest || found.workspace_name)
        return std::optional<std::string>{};
    return std::optional<std::string>(found.device_name);
}

std::expected<PreparedEnrollment, ClientError> prepare(KeychainEnrollment& vault,
                                                       EnrollmentInput input) {
    auto origin = torvi_client::enrollment::validate_origin(input.server_url);
    if (!origin) return std::unexpected(origin.error());
    const std::string code = trimmed(input.code);
    const std::string code_hash = crypto::sha256_hex(code);
    const std::string device_name = trimmed(input.device_name);
    // A new token on every call, also when a pending one is reused below.
    auto token = random_secret();
    if (!token) return std::unexpected(token.error());
    std::optional<std::string> workspace_name;
    if (input.workspace_name) workspace_name = trimmed(*input.workspace_name);
    torvi_client::enrollment::EnrollmentRequest request{code, device_name, std::move(*token),
                                                        std::move(workspace_name)};
    // Checked before the vault is touched, so input that fails here is never stored.
    if (auto valid = torvi_client::enrollment::validate_enrollment(request); !valid)
        return std::unexpected(valid.error());

    auto pending = read_pending(vault);
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) {
        const PendingEnrollment record{*origin, code_hash, request.device_token,
                                       request.device_name, request.workspace_name};
        std::string text = json::to_text(record);
        // The same limit as in read_pending: a longer record would be saved but refused at the
        // next read.
        if (text.size() > kMaxPendingBytes) return failure(sentences::pending_not_prepared);
        // Stored before the request is handed out, so the token the service may receive is already
        // on record if the program stops.
        if (auto written = vault.write(text); !written) return std::unexpected(written.error());
        platform::kill_point("enrollment.pending");
        return PreparedEnrollment{std::move(*origin), std::move(request)};
    }
    PendingEnrollment& found = **pending;
    // A record for another service or code is left untouched and blocks this call; both must match
    // before its token is reused.
    if (found.server_url != *origin || found.code_hash != code_hash)
        return failure(sentences::connection_pending);
    // The names typed this time give way to those the service may already hold.
    request.device_token = std::move(found.device_token);
    request.device_name = std::move(found.device_name);
    request.workspace_name = std::move(found.workspace_name);
    // Checked again because the token and both names now come from the store, not from the input
    // validated above.
    if (auto valid = torvi_client::enrollment::validate_enrollment(request); !valid)
        return std::unexpected(valid.error());
    platform::kill_point("enrollment.pending");
    return PreparedEnrollment{std::move(*origin), std::move(request)};
}

// The token is the one the caller passes in, not a part of the service's result. An expiry equal
// to the clock's time counts as expired.
std::expected<credentials::DeviceCredential, ClientError> credential(
    torvi_client::enrollment::EnrollmentResult result, std::string device_token,
    const time::Clock& clock) {
    auto expires_at = time::parse_rfc3339_lenient(result.expires_at);
    if (!expires_at) return failure(sentences::expiry_invalid);
    if (!(*expires_at > clock.now())) return failure(sentences::new_credential_expired);
    return credentials::DeviceCredential{std::move(result.workspace_id), std::move(result.user_id),
                                         std::move(result.device_id), std::move(device_token),
                                         *expires_at};
}

}  // namespace torvi::enrollment
