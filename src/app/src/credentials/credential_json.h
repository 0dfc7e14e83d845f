#pragma once
// The JSON form of a device credential file: one object with exactly the five
// string keys, `expires_at` an RFC 3339 date-time with an offset. Pure; any
// thread.

#include <optional>
#include <string_view>

#include "torvi/credentials/device_credential.h"

namespace torvi::credentials {

// The credential as written, unchecked beyond its JSON form; nullopt for any
// other text. Nothing of the text is kept on failure.
std::optional<DeviceCredential> read_credential_json(std::string_view text);

}  // namespace torvi::credentials
