// Fuzz target for the two small files Torvi reads from the user's disk at a connection: the
// device credential file chosen in the picker and the saved connection.json. No crash, a
// refusal of connection.json is a sentence, and a profile read writes a text that reads back
// to the same profile and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "credentials/credential_json.h"
#include "torvi/profiles/stored_profile.h"
#include "../fuzz_target.h"

namespace stored_files_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto credential = torvi::credentials::read_credential_json(text))
        if (credential->expires_at.nanoseconds >= 1'000'000'000) std::abort();

    const auto profile = torvi::profiles::read_profile_json(text);
    if (!profile) {
        if (profile.error().sentence.empty()) std::abort();
        return 0;
    }
    const std::string written = torvi::profiles::profile_json(*profile);
    const auto back = torvi::profiles::read_profile_json(written);
    if (!back || *back != *profile || torvi::profiles::profile_json(*back) != written) std::abort();
    return 0;
}

}  // namespace stored_files_fuzz
