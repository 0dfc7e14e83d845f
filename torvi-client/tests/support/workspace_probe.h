#pragma once
// The workspace probe as the child of a kill-point test: its command line on the test's
// cache file and fake workspace, with the op lines written to a file beside the cache.
// Call from the test's thread.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/workspace_client.h"
#include "torvi/platform/child_process.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/kill_points.h"

namespace torvi_client::testing {

inline torvi::platform::ChildCommand probe_command(const WorkspaceClient& client,
                                                   const std::vector<nlohmann::json>& ops) {
    const std::filesystem::path ops_file = client.file.path().parent_path() / "ops.jsonl";
    std::ofstream out(ops_file, std::ios::trunc);
    for (const nlohmann::json& op : ops) out << op.dump() << '\n';
    const Profile profile = client.profile();
    return {TORVI_WORKSPACE_OPS,
            {"--cache", client.file.path().string(), "--origin", profile.server_url,
             "--workspace", profile.workspace_id, "--user", profile.user_id, "--device",
             profile.device_id, "--token", profile.token, "--ops", ops_file.string()},
            {},
            {}};
}

// Holds the reply to the stop's one matching request before or after the service applies it,
// as the stop names; a kill point holds nothing.
inline void hold_reply(torvi::testing::FakeWorkspace& workspace, const std::string& method,
                       const std::string& path, const torvi::testing::Interruption& stop) {
    if (stop.hold == "before") workspace.hold_before(method, path, "before", 1);
    if (stop.hold == "after")
        workspace.fault_after(method, path,
                              [](torvi::testing::Reply reply) {
                                  reply.hold = "after";
                                  return reply;
                              },
                              1);
}

}  // namespace torvi_client::testing
