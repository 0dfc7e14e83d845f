/*
 * Reads a device credential from a file and accepts it only after a chain of checks: the file
 * itself, the JSON form, the three ids, the token and last the expiry against the given clock. The
 * first check that fails decides the sentence of the Failure, so a malformed credential that has
 * also expired is reported as invalid, not as expired.
 */
#include "torvi/credentials/device_credential.h"

#include "credentials/credential_json.h"
#include "torvi/app/sentences.h"
#include "torvi/platform/private_files.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/profile.h"

namespace torvi::credentials {

std::expected<DeviceCredential, Failure> read_credential(const std::filesystem::path& path,
                                                         const time::Clock& clock) {
    // Opened non-blocking and refused unless it is a regular file, so that a
    // FIFO given as the credential file cannot hang the caller.
    auto bytes = platform::read_bounded_file(path, kMaxCredentialBytes);
    if (!bytes) {
        switch (bytes.error()) {
            case platform::FileError::wrong_type:
                return std::unexpected(Failure{sentences::credential_not_regular});
            case platform::FileError::too_large:
                // An oversized file gets the same sentence as a malformed one, unlike a file that
                // could not be read.
                return std::unexpected(Failure{sentences::credential_invalid});
            case platform::FileError::inspect_failed:
                return std::unexpected(Failure{sentences::credential_not_inspected});
            case platform::FileError::read_failed:
                return std::unexpected(Failure{sentences::credential_not_read});
            default:
                return std::unexpected(Failure{sentences::credential_not_opened});
        }
    }
    auto credential = read_credential_json(*bytes);
    if (!credential) return std::unexpected(Failure{sentences::credential_invalid});
    for (const std::string* id :
         {&credential->workspace_id, &credential->user_id, &credential->device_id})
        if (!uuid::is_uuid_text(*id)) return std::unexpected(Failure{sentences::credential_invalid});
    if (!torvi_client::is_token(credential->token))
        return std::unexpected(Failure{sentences::credential_invalid});
    // The expiry must lie strictly after now: a credential whose expiry equals the clock's time is
    // already expired.
    if (!(credential->expires_at > clock.now()))
        return std::unexpected(Failure{sentences::credential_expired});
    return std::move(*credential);
}

}  // namespace torvi::credentials
