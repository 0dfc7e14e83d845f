// Group and release commands through the real window, and a saved change that survives a
// termination.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_releases_test {
namespace {

using namespace shell_window_fixture;

// The seeded binding, the published message, the detail query and the update preview all use this
// id. The last two send it as release_id and expect no release back: one gets null data and the
// other is refused.
const std::string kWindowGroup = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
const std::string kWindowBinding = "6b5c4d3e-2f10-4b0c-9d8e-7f6a5b4c3d2e";

// The task seed without task planning, with group connections and one group binding.
json group_seed() {
    // Starting from task_seed keeps kSeededTask, which the memberships query and import_plan both
    // name.
    json seed = task_seed();
    // With planning at 0 the memberships query gets its refusal sentence; any other value would
    // have to be checked against that expectation.
    seed["workspace"]["task_planning_version"] = 0;
    seed["workspace"]["group_connection_version"] = 1;
    // The message published later must repeat this binding's id, its generation 2 and its plan
    // version 1, so change the two places together.
    seed["group_bindings"] = json::array({{{"id", kWindowBinding},
                                          {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
                                          {"group_id", kWindowGroup},
                                          {"session_id", "7c6d5e4f-3a21-4c1d-8e9f-0a1b2c3d4e5f"},
                                          {"generation", 2},
                                          {"plan_version", 1},
                                          {"active", true}}});
    return seed;
}

// The key goes into both source_key and name, so "a" gives "Spring a". Equal keys build identical
// requests, which the repeated change relies on, while "held" builds a different one and so a
// separate operation.
json import_plan(const std::string& key) {
    return {{"kind", "import_plan"}, {"source_namespace", "roadmap"}, {"source_key", key},
            {"name", "Spring " + key}, {"purpose", "Ship it"},
            {"task_ids", json::array({kSeededTask})}};
}

// Two shell sessions run one after the other over the same options and the same fake service. The
// first ends with a change still unanswered; the second must find that change in its journal and
// finish it.
TEST(ShellWindowReleases, GroupAndReleaseCommandsAnswerAndASavedChangeSurvivesATermination) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    JoinedWorkspace joined(group_seed());
    // These names refer to the members of joined, not to copies, so resetting
    // options.picker_script below changes joined itself, and joined has to outlive both sessions.
    auto& [service, workspace, scratch, credential, profile, options] = joined;
    const std::string queries = workspace.path("releases/query");
    const std::string messages = workspace.path("groups/feedback");
    // Declared outside the block because the identity must outlast the first session, which is
    // destroyed at the closing brace before the second one opens.
    std::string operation_id;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        ASSERT_TRUE(session.invoke("connect_workspace", {{"serverUrl", service.origin()}})
                        .contains("value"));
        // The connect command's answer is not taken as proof of being online; the state has to say
        // so before any query is judged.
        const json state = state_with(session, "online");
        ASSERT_EQ(state["value"]["connection"], "online") << state.dump();

        // Without task planning a membership query is refused before anything is sent.
        EXPECT_EQ(session.invoke("release_query",
                                 {{"profile", profile},
                                  {"query", {{"kind", "memberships"}, {"task_ids", {kSeededTask}}}}}),
                  error("This service does not expose task group membership yet."));
        // A total of zero can only be checked here, since the list query below posts to the same
        // path.
        EXPECT_EQ(posts_to(service, queries), 0u);

        // Out of reach, a query asked before answers its stored reply, one never asked null.
        const json list = {{"profile", profile},
                           {"query", {{"kind", "list"}, {"before", nullptr}, {"watermark", nullptr}}}};
        // This reply has to be fresh, because its data is what the stored answer is compared with
        // once the service is out of reach.
        const json online = session.invoke("release_query", list);
        ASSERT_EQ(online["value"]["stale"], false) << online.dump();
        torvi::testing::Reply dropped;
        dropped.drop = true;
        // List and detail queries both post to this target, so one fault drops the replies to both
        // until clear_faults.
        workspace.fault("POST", "releases/query", dropped);
        // Passing the same list object again makes the query identical to the one answered online,
        // so a stored reply exists for it.
        const json stored = session.invoke("release_query", list);
        EXPECT_EQ(stored["value"]["stale"], true) << stored.dump();
        EXPECT_EQ(stored["value"]["data"], online["value"]["data"]);
        EXPECT_EQ(stored["value"]["error"],
                  "Cannot reach the workspace service. Changes remain on this device.");
        const json never = session.invoke(
            "release_query", {{"profile", profile},
                              {"query", {{"kind", "detail"},
                                         {"release_id", kWindowGroup},
                                         {"plan_version", nullptr}}}});
        EXPECT_EQ(never["value"]["stale"], true) << never.dump();
        EXPECT_TRUE(never["value"]["data"].is_null());
        workspace.clear_faults();

        // A preview of anything but an import sends nothing.
        const json update = {{"kind", "update_plan"},   {"release_id", kWindowGroup},
                             {"expected_version", 1},   {"name", "Renamed"},
                             {"purpose", "Ship it"},    {"changes", json::array()}};
        EXPECT_EQ(session.invoke("preview_release", {{"profile", profile}, {"request", update}}),
                  error("The release request was rejected. Refresh its plan and review this "
                        "saved operation."));
        EXPECT_EQ(posts_to(service, workspace.path("releases/preview")), 0u);

        // The same change twice without an identity is one saved operation.
        const json first =
            session.invoke("mutate_release", {{"profile", profile}, {"request", import_plan("a")}});
        // Confirmation is required before the repeat, so the second call meets an operation that
        // is already finished rather than one still under way.
        ASSERT_EQ(first["value"]["state"], "confirmed") << first.dump();
        const json again =
            session.invoke("mutate_release", {{"profile", profile}, {"request", import_plan("a")}});
        EXPECT_EQ(again["value"]["operation_id"], first["value"]["operation_id"]) << again.dump();
        const json journal = session.invoke("release_operations", {{"profile", profile}});
        // One entry also shows that the refused preview above left nothing in the journal.
        EXPECT_EQ(journal["value"].size(), 1u) << journal.dump();

        // Group messages: an empty journal, an unknown identity, a confirmed one not resent.
        EXPECT_EQ(session.invoke("group_feedback_operations", {{"profile", profile}}),
                  value(json::array()));
        // The test picks this identity itself and uses it three times: retried while unknown,
        // published, then retried once confirmed.
        const std::string message_id = "4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
        EXPECT_EQ(session.invoke("retry_group_feedback",
                                 {{"profile", profile}, {"operationId", message_id}}),
                  error("Group message could not be confirmed. Recover the saved operation "
                        "before sending again."));
        const json message = {{"group_id", kWindowGroup},  {"plan_version", 1},
                              {"binding_id", kWindowBinding}, {"binding_generation", 2},
                              {"body", "Please rebase"}};
        const json published = session.invoke(
            "publish_group_feedback",
            {{"profile", profile}, {"operationId", message_id}, {"request", message}});
        ASSERT_EQ(published["value"]["state"], "confirmed") << published.dump();
        EXPECT_EQ(posts_to(service, messages), 1u);
        // The whole reply must equal the first one, and the count after it must still be 1: the
        // retry answers with the confirmed result without a second post.
        EXPECT_EQ(session.invoke("retry_group_feedback",
                                 {{"profile", profile}, {"operationId", message_id}}),
                  published);
        EXPECT_EQ(posts_to(service, messages), 1u);

        // A change waits for its held reply when the window is told to end.
        operation_id =
            terminate_while_held(session, service, workspace, "releases/commands", "mutate_release",
                                 {{"profile", profile}, {"request", import_plan("held")}});
    }
    // Without an identity the search and the retry below would have nothing to look for.
    ASSERT_FALSE(operation_id.empty());
    // Only the picker script is dropped; the other options stay as they were, so the restarted
    // shell works with the data the first one saved.
    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json listed = first_value(session, "release_operations", {{"profile", profile}});
    json saved;
    // The journal also holds the confirmed import of "a", so the operation is picked by identity,
    // not by position. If it is missing, saved stays null, its state compares unequal to
    // "pending", and the assertion prints the whole list.
    for (const json& operation : listed["value"])
        if (operation["operation_id"] == operation_id) saved = operation;
    // Had it been confirmed already, the retry below would prove nothing about recovery.
    ASSERT_EQ(saved["state"], "pending") << listed.dump();
    const json retried =
        session.invoke("retry_release_operation", {{"profile", profile}, {"operationId", operation_id}});
    EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
    // Effects are counted for this one identity across both sessions, so 1 means that the first
    // sending and the retry together changed the service once.
    EXPECT_EQ(workspace.effects(operation_id), 1u);
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace
}  // namespace shell_window_releases_test
