#pragma once
// The pending enrollment: before a redeem request is sent, its origin, the
// hash of its code, its device token and names are kept in one system-keyring
// item per private directory, so that a retry with the same origin and code
// redeems the same device again instead of creating a second one. Also the
// random secrets of the enrollment and invitation flows, and the device
// credential made from a redeem result.
//
// Thread contract: the records and `credential` are pure (any thread). Every
// other operation touches the keyring or the entropy source and blocks: run
// it on a blocking worker, never on the window's thread. Nothing here caches
// the item; the keyring serialises access to it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvi/credentials/device_credential.h"
#include "torvi/enrollment/pending_enrollment_view.h"
#include "torvi/json/record.h"
#include "torvi/platform/secret_store.h"
#include "torvi/time/clock.h"
#include "torvi_client/client_error.h"
#include "torvi_client/enrollment.h"

namespace torvi::enrollment {

using torvi_client::ClientError;

// The keyring service of the pending item.
inline constexpr std::string_view kEnrollmentService = "dev.torvi.desktop.enrollment";
// The largest item secret read.
inline constexpr std::size_t kMaxPendingBytes = 8192;

// The saved state of one attempt; written compactly with the five keys in
// this order, an absent workspace name as null. Reading refuses any other
// key, a repeated one and any other type.
struct PendingEnrollment {
    std::string server_url;
    std::string code_hash;
    std::string device_token;
    std::string device_name;
    std::optional<std::string> workspace_name;

    bool operator==(const PendingEnrollment&) const = default;

    static constexpr auto json_fields() {
        using R = PendingEnrollment;
        return json::fields(json::field("server_url", &R::server_url),
                            json::field("code_hash", &R::code_hash),
                            json::field("device_token", &R::device_token),
                            json::field("device_name", &R::device_name),
                            json::field("workspace_name", &R::workspace_name))
            .named("PendingEnrollment");
    }

    PendingEnrollmentView view() const { return {server_url, device_name, workspace_name}; }
};

// The user's entries as the shell passes them, untrimmed.
struct EnrollmentInput {
    std::string server_url;
    std::string code;
    std::string device_name;
    std::optional<std::string> workspace_name;
};

// What `prepare` hands to the redeem: the normalised origin and the request,
// whose token and names are the pending enrollment's.
struct PreparedEnrollment {
    std::string server_url;
    torvi_client::enrollment::EnrollmentRequest request;

    PendingEnrollmentView metadata() const {
        return {server_url, request.device_name, request.workspace_name};
    }
};

// The store of the pending enrollment's text.
class EnrollmentVault {
  public:
    virtual ~EnrollmentVault() = default;
    // Stores the text, replacing what was there.
    virtual std::expected<void, ClientError> write(std::string_view json_text) = 0;
    // Deletes it; nothing stored counts as removed.
    virtual std::expected<void, ClientError> remove() = 0;
};

// The keyring item of service "dev.torvi.desktop.enrollment" and the account
// named by the SHA-256 of the private directory path's bytes.
class KeychainEnrollment final : public EnrollmentVault {
  public:
    // Forms the entry (no keyring search) over `store`.
    static std::expected<KeychainEnrollment, ClientError> create(
        std::string_view path_bytes, std::shared_ptr<platform::SecretStore> store);
    // The same over the system keyring.
    static std::expected<KeychainEnrollment, ClientError> create(std::string_view path_bytes);

    std::expected<void, ClientError> write(std::string_view json_text) override;
    std::expected<void, ClientError> remove() override;
    // The item's secret, none without an item, or the keyring's failure.
    std::expected<std::optional<std::string>, platform::KeyringError> read();

    const platform::KeyringEntry& entry() const { return entry_; }

  private:
    KeychainEnrollment(platform::KeyringEntry entry, std::shared_ptr<platform::SecretStore> store)
        : entry_(std::move(entry)), store_(std::move(store)) {}

    platform::KeyringEntry entry_;
    std::shared_ptr<platform::SecretStore> store_;
};

// 32 bytes of entropy as 64 lower-case hexadecimal digits.
std::expected<std::string, ClientError> random_secret();

// The pending enrollment, none without an item; its texts are not checked.
std::expected<std::optional<PendingEnrollment>, ClientError> read_pending(
    KeychainEnrollment& vault);

// The pending device name when the pending enrollment is this invitation's:
// the same origin byte for byte, the hash of the untrimmed code and no
// workspace name (a pending setup never matches).
std::expected<std::optional<std::string>, ClientError> matching_invitation(
    KeychainEnrollment& vault, std::string_view origin, std::string_view code);

// Checks the entries and writes the pending item when none exists; with one
// pending for the same origin and code, its token and names are reused and
// nothing is written; another origin or code is refused until it is removed.
// A failure leaves the item as it was.
std::expected<PreparedEnrollment, ClientError> prepare(KeychainEnrollment& vault,
                                                       EnrollmentInput input);

// The device credential of a redeem result, whose expiry must be later than
// the clock's now.
std::expected<credentials::DeviceCredential, ClientError> credential(
    torvi_client::enrollment::EnrollmentResult result, std::string device_token,
    const time::Clock& clock = time::system_clock());

}  // namespace torvi::enrollment

// Compiled once, in src/app/src/enrollment/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::enrollment::PendingEnrollment);
