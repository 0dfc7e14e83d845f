// The agent connections view: which saved launches it shows, and its two
// JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvi/agent_connections/view.h"
#include "torvi_bridge/agent/texts.h"

namespace torvi::agent_connections::view_test {
namespace {

using torvi_connectors::ConnectionView;

// Id and state are the only parts that vary, so a difference in what the view shows comes from the
// state or from the matching of ids.
ConnectionView connection(const std::string& id, const std::string& state) {
    ConnectionView view;
    view.id = id;
    view.task_id = "task";
    view.provider = "codex";
    view.state = state;
    return view;
}

// The command carries the id, so a launch paired with the wrong connection can be noticed. The
// instructions are deliberately not the current guide, so the test can see them replaced.
PreparedLaunch launch(const std::string& id) {
    return {id, "codex --run " + id, {"note"}, false, "old instructions"};
}

TEST(SanitizedView, ShowsTheLaunchesOfConnectionsThatMayStillRun) {
    // Each id names its state, except "waiting", which stands for awaiting_session.
    const std::vector<ConnectionView> connections{
        connection("linked", "linked"),   connection("error", "error"),
        connection("stale", "stale"),     connection("revoked", "revoked"),
        connection("expired", "expired"), connection("waiting", "awaiting_session")};
    // "gone" has no connection and must disappear. The order differs from that of the connections,
    // so the result shows which of the two lists sets it.
    const std::vector<PreparedLaunch> saved{launch("error"),   launch("stale"),  launch("gone"),
                                            launch("waiting"), launch("revoked"), launch("linked"),
                                            launch("expired")};
    const auto view = sanitized_view(connections, saved, "Something failed.");

    std::vector<std::string> shown;
    for (const auto& kept : view.launches) {
        shown.push_back(kept.connection_id);
        // The saved "old instructions" give way to the current guide, while the command is kept as
        // saved.
        EXPECT_EQ(kept.agent_instructions, torvi_bridge::agent::setup_guide);
        EXPECT_EQ(kept.command, "codex --run " + kept.connection_id);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"error", "waiting", "linked"})) << "saved order";
    ASSERT_TRUE(view.launch);
    // The single launch is the last one shown, here "linked", and not the last one saved, which
    // was "expired".
    EXPECT_EQ(*view.launch, view.launches.back());
    EXPECT_EQ(view.connections, connections);
    EXPECT_EQ(view.error, "Something failed.");
    // The profile stays empty here; the next test sets it on the finished view.
    EXPECT_EQ(view.profile, std::nullopt);
    EXPECT_EQ(view.setup_instructions, torvi_bridge::agent::setup_guide);

    // The only connection is stale, so every saved launch is filtered out and there is no last one
    // to offer.
    const auto bare = sanitized_view({connection("stale", "stale")}, saved, std::nullopt);
    EXPECT_TRUE(bare.launches.empty());
    EXPECT_EQ(bare.launch, std::nullopt);
    EXPECT_EQ(bare.error, std::nullopt);
}

TEST(AgentConnectionsViewForms, TheEventTextKeepsDeclarationOrderAndTheValueSortsKeys) {
    auto view = sanitized_view({connection("a", "linked")}, {launch("a")}, std::nullopt);
    view.profile = torvi_bridge::agent::ProfileIdentity{"https://s.test", "w", "u", "d"};
    view.setup_instructions = "setup";
    // The single launch is a copy of its own beside the list, so both must be changed for
    // launch_text to fit both places.
    view.launches.front().agent_instructions = view.launch->agent_instructions = "setup";
    const std::string launch_text =
        R"({"connection_id":"a","command":"codex --run a","notes":["note"],"resumes_session":false,"agent_instructions":"setup"})";
    // The whole text is compared, which fixes the order of members and writes absent values as
    // null. The connection's part comes from json::to_text itself, so only its place is checked
    // here.
    EXPECT_EQ(json::to_text(view),
              R"({"profile":{"server_url":"https://s.test","workspace_id":"w","user_id":"u","device_id":"d"},)"
              R"("connections":[)" + json::to_text(view.connections.front()) +
                  R"(],"launch":)" + launch_text + R"(,"launches":[)" + launch_text +
                  R"(],"error":null,"setup_instructions":"setup"})");

    // The value form sorts its keys: "connections" comes first here, while the text above starts
    // with "profile".
    const auto value = json::to_value(view);
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"connections", "error", "launch", "launches",
                                              "profile", "setup_instructions"}));
    // Nested objects are sorted too: "device_id" leads here, "server_url" in the text.
    EXPECT_EQ(value["profile"].begin().key(), "device_id");
    EXPECT_EQ(value["launch"].begin().key(), "agent_instructions");
}

}  // namespace
}  // namespace torvi::agent_connections::view_test
