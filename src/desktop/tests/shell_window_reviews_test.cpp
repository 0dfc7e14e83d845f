// Review commands through the real window, and a held change that survives a termination.
// Runs inside the test session's virtual display and D-Bus session bus.
#include "shell_window_fixture.h"

namespace shell_window_reviews_test {
namespace {

using namespace shell_window_fixture;

// Review commands through the real window: a query, a change and the history page; then a
// change whose reply the service holds when the window is told to end, found pending after
// the restart and confirmed by its retry with the service applying it once.
TEST(ShellWindowReviews, ReviewCommandsAnswerAndAHeldChangeSurvivesATermination) {
    if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    using torvi::testing::ReviewSeed;
    JoinedWorkspace joined(ReviewSeed::seed());
    auto& [service, workspace, scratch, credential, profile, options] = joined;
    std::string operation_id;
    {
        auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
        ASSERT_TRUE(opened) << opened.error();
        ShellSession& session = **opened;
        const json state = connected_online(session, service.origin());
        ASSERT_EQ(state["value"]["connection"], "online") << state.dump();

        const json queried = session.invoke(
            "review_query", {{"profile", profile}, {"query", {{"kind", "repositories"}}}});
        EXPECT_EQ(queried["value"]["stale"], false) << queried.dump();
        EXPECT_EQ(queried["value"]["data"]["items"].size(), 2u);
        const json commented = session.invoke(
            "mutate_review", {{"profile", profile}, {"request", ReviewSeed::comment()}});
        ASSERT_EQ(commented["value"]["state"], "confirmed") << commented.dump();
        const json page = session.invoke(
            "review_operations_page", {{"profile", profile}, {"taskId", ReviewSeed::kTask}});
        ASSERT_EQ(page["value"]["operations"].size(), 1u) << page.dump();
        EXPECT_EQ(page["value"]["operations"][0]["operation_id"],
                  commented["value"]["operation_id"]);
        EXPECT_TRUE(page["value"]["next_before"].is_null());

        operation_id = terminate_while_held(
            session, service, workspace, "reviews/commands", "mutate_review",
            {{"profile", profile}, {"request", ReviewSeed::register_repository()}});
    }
    ASSERT_FALSE(operation_id.empty());
    options.picker_script.reset();
    auto opened = ShellSession::open(TORVI_EXECUTABLE, options);
    ASSERT_TRUE(opened) << opened.error();
    ShellSession& session = **opened;
    const json listed = first_value(session, "review_operations", {{"profile", profile}});
    json saved;
    for (const json& operation : listed["value"])
        if (operation["operation_id"] == operation_id) saved = operation;
    ASSERT_EQ(saved["state"], "pending") << listed.dump();
    const json retried = session.invoke("retry_review_operation",
                                        {{"profile", profile}, {"operationId", operation_id}});
    EXPECT_EQ(retried["value"]["state"], "confirmed") << retried.dump();
    EXPECT_EQ(workspace.effects(operation_id), 1u);
    EXPECT_EQ(session.invoke("disconnect_workspace", json::object())["value"]["connection"],
              "disconnected");
}

}  // namespace
}  // namespace shell_window_reviews_test
