#pragma once
// The saved launch instructions of a workspace profile: one `PreparedLaunch`
// per prepared connection, kept as "launches.json" in the profile's connector
// directory (a compact JSON array, at most 64 entries and 1 MiB, a private
// file). Loading and saving block on the file system and hold no lock; the
// desktop shell runs its load, change and save as one sequence under its
// active-connection state.
//
// Reading a launch: `connection_id`, `command` and `notes` are required,
// missing `resumes_session` and `agent_instructions` read as null, a key
// given twice is refused, undeclared keys are skipped.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/app/failure.h"
#include "torvi/json/record.h"

namespace torvi::agent_connections {

struct PreparedLaunch {
    std::string connection_id;
    std::string command;  // the command line that starts the agent client
    std::vector<std::string> notes;
    std::optional<bool> resumes_session;
    std::optional<std::string> agent_instructions;

    bool operator==(const PreparedLaunch&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using L = PreparedLaunch;
        return json::fields(json::field("connection_id", &L::connection_id),
                            json::field("command", &L::command), json::field("notes", &L::notes),
                            json::field("resumes_session", &L::resumes_session),
                            json::field("agent_instructions", &L::agent_instructions))
            .ignoring_unknown()
            .named("PreparedLaunch");
    }
};

inline constexpr std::string_view launches_file_name = "launches.json";
inline constexpr std::size_t max_launches = 64;
inline constexpr std::size_t max_launches_bytes = 1024 * 1024;

// The saved launches of the directory; a missing file is the empty list.
std::expected<std::vector<PreparedLaunch>, Failure> load_launches(
    const std::filesystem::path& directory);

// Replaces "launches.json" with the list through the private writer; on
// failure the previous file stays.
std::expected<void, Failure> save_launches(const std::filesystem::path& directory,
                                           const std::vector<PreparedLaunch>& launches);

}  // namespace torvi::agent_connections

// Compiled once, in src/app/src/agent_connections/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::agent_connections::PreparedLaunch);
