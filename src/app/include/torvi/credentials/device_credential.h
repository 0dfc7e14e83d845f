#pragma once
// The device credential that a workspace issues for one device, read from the
// file the user picked: three identifiers, the bearer token and its expiry.
// The token is a secret: it goes to the system keyring and nowhere else.
// `read_credential` blocks on the file system (run it on a blocking worker);
// it keeps no state and may run on any thread.

#include <expected>
#include <filesystem>
#include <string>

#include "torvi/app/failure.h"
#include "torvi/time/clock.h"
#include "torvi/time/utc_time.h"

namespace torvi::credentials {

// The largest credential file read.
inline constexpr std::size_t kMaxCredentialBytes = 16384;

struct DeviceCredential {
    std::string workspace_id;  // UUID text as written in the file
    std::string user_id;
    std::string device_id;
    std::string token;
    time::UtcTime expires_at;

    bool operator==(const DeviceCredential&) const = default;
};

// Reads and checks the credential file: a regular file (a symbolic link is
// followed; a FIFO is refused without waiting for a writer) of at most 16,384
// bytes holding exactly the five string keys, UUID identifiers, a token of 32
// to 256 visible ASCII bytes and an RFC 3339 expiry later than `clock`'s now.
std::expected<DeviceCredential, Failure> read_credential(
    const std::filesystem::path& path, const time::Clock& clock = time::system_clock());

}  // namespace torvi::credentials
