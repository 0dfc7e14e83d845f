/*
 * Writes a stored profile as a JSON object of four strings and reads it back, accepting only that
 * exact set of keys.
 */
#include "exact_string_object.h"
#include "torvi/app/sentences.h"
#include "torvi/json/write.h"
#include "torvi/profiles/stored_profile.h"

namespace torvi::profiles {
namespace {

// The writer's values and the reader's binding follow this order by position, so a change here
// must be made in both.
constexpr std::array<std::string_view, 4> kKeys = {"server_url", "workspace_id", "user_id",
                                                   "device_id"};

}  // namespace

// StoredProfile::cache_key hashes this text, and the keyring entry is named after the hash: a
// changed key order or spacing would leave tokens already stored out of reach.
std::string profile_json(const StoredProfile& profile) {
    const std::array<const std::string*, 4> values = {&profile.server_url, &profile.workspace_id,
                                                      &profile.user_id, &profile.device_id};
    json::StringSink sink;
    sink.append('{');
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (i) sink.append(',');
        json::write_string(sink, kKeys[i]);
        sink.append(':');
        json::write_string(sink, *values[i]);
    }
    sink.append('}');
    return sink.take();
}

std::expected<StoredProfile, Failure> read_profile_json(std::string_view text) {
    auto values = read_exact_string_object(text, kKeys);
    if (!values) return std::unexpected(Failure{sentences::connection_invalid});
    auto& [server_url, workspace_id, user_id, device_id] = *values;
    return StoredProfile{std::move(server_url), std::move(workspace_id), std::move(user_id),
                         std::move(device_id)};
}

}  // namespace torvi::profiles
