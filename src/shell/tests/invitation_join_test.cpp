// Previewing and joining the inbox's front invitation against the fake workspace on loopback,
// with the session's system keyring and real files. The invitations are queued straight into
// the inbox (the link checks have their own tests), on the fake's plain loopback origin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/shell_fixture.h"
#include "torvi/enrollment/pending_enrollment.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/saved_connection.h"
#include "torvi/shell/invitation_links/inbox.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/temp_directory.h"
#include "torvi/uuid/uuid.h"

namespace torvi::shell::invitation_join_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Shell;
using torvi::testing::Reply;

// Expected from a join while a workspace is saved or active, even if the invitation is for that
// same workspace.
const json kStaysConnected = {
    {"failure", "Your current workspace stays connected. Use connection settings to change "
                "workspaces explicitly."}};
// Expected when the invitation is in front but has neither a stored preview nor a pending
// enrollment to recover.
const json kReviewFirst = {{"failure", "Review this invitation before joining."}};
// Expected when the request id is not that of the invitation in front, also if that changes while
// a preview is under way.
const json kNotOpen = {{"failure", "This invitation is no longer open. Open its link again."}};
const json kConfirmFailed = {
    {"failure", "The connection could not be confirmed. Retry with the same code to recover this "
                "device."}};

class InvitationJoin : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    }
    // The check is needed because TearDown also runs after a skipped SetUp, when there is no
    // keyring to reach.
    void TearDown() override {
        if (!IsSkipped()) testing::forget_keyring_items(directory.path());
    }

    // Queues an invitation of the fake's origin and returns its request id.
    std::string queue(Shell& shell, const std::string& code) {
        const std::string id = uuid::to_text(*uuid::random_v4());
        shell.app->inbox().with([&](invitation_links::Inbox& inbox) {
            // The last two values mean no preview and no recovery, so a join is refused until a
            // preview has changed one of them.
            inbox.queue.push_back({id, service.origin(), code, std::nullopt, false});
        });
        return id;
    }
    // Sets the flag that preview and join wait for, in place of a real start-up. Tests that leave
    // it out see both commands refused.
    static void ready(Shell& shell) {
        shell.app->inbox().with([](invitation_links::Inbox& inbox) { inbox.ready = true; });
    }
    // Returns a copy, so the tests can look at the invitation after access to the inbox has ended.
    // An empty queue gives nullopt, since calling front() on it would be undefined.
    static std::optional<invitation_links::Invitation> front(Shell& shell) {
        return shell.app->inbox().with(
            [](const invitation_links::Inbox& inbox) -> std::optional<invitation_links::Invitation> {
                if (inbox.queue.empty()) return std::nullopt;
                return inbox.queue.front();
            });
    }

    json join(Shell& shell, const std::string& id, const std::string& device = "Laptop") {
        return shell.call("join_invitation", {{"requestId", id}, {"deviceName", device}});
    }
    json preview(Shell& shell, const std::string& id) {
        return shell.call("preview_invitation", {{"requestId", id}});
    }

    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace{service};
    torvi::testing::TempDirectory directory;
};

// Both commands depend on knowing whether a workspace is already saved, so each refuses with its
// own sentence, sends nothing and leaves the invitation queued.
TEST_F(InvitationJoin, BeforeStartUpFinishedNeitherPreviewNorJoinRuns) {
    Shell shell(directory.path());
    const std::string id = queue(shell, workspace.enrollment().add_invitations(1).front());
    EXPECT_EQ(preview(shell, id),
              json({{"failure", "Torvi is still restoring your saved workspace. Try again shortly."}}));
    EXPECT_EQ(join(shell, id), json({{"failure", "Wait for your saved workspace to finish opening."}}));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(front(shell));
}

TEST_F(InvitationJoin, APreviewIsStoredAndAJoinNeedsOneOrARecovery) {
    const auto codes = workspace.enrollment().add_invitations(1);
    Shell shell(directory.path());
    ready(shell);
    const std::string id = queue(shell, codes[0]);
    EXPECT_EQ(join(shell, id), kReviewFirst);
    EXPECT_EQ(join(shell, "another"), kNotOpen);

    const json previewed = preview(shell, id);
    ASSERT_FALSE(previewed.contains("failure")) << previewed.dump();
    // The exact comparison allows only the id and the server here. The search further down covers
    // the whole answer, so the code cannot appear anywhere else in it.
    EXPECT_EQ(previewed["invitation"], json({{"request_id", id}, {"server_url", service.origin()}}));
    EXPECT_EQ(previewed["preview"]["workspace_id"], workspace.workspace_id());
    EXPECT_EQ(previewed["preview"]["role"], "member");
    EXPECT_TRUE(previewed["error"].is_null());
    EXPECT_EQ(previewed["recovery"], false);
    EXPECT_TRUE(previewed["device_name"].is_null());
    EXPECT_TRUE(previewed["current_workspace_id"].is_null());
    EXPECT_EQ(previewed.dump().find(codes[0]), std::string::npos);
    // The preview is also written to the queued invitation, and it is this stored copy that a
    // later join looks for.
    ASSERT_TRUE(front(shell)->preview);
    EXPECT_EQ(front(shell)->preview->workspace_id, workspace.workspace_id());
    EXPECT_TRUE(shell.app->events().empty());

    // A preview the service refuses is answered with its sentence and clears the stored one.
    workspace.enrollment().set_state(codes[0], "revoked");
    const json refused = preview(shell, id);
    EXPECT_TRUE(refused["preview"].is_null());
    EXPECT_EQ(refused["error"],
              "This code is unavailable or expired. Ask the workspace owner for a new invitation.");
    EXPECT_FALSE(front(shell)->preview);
    // The earlier successful preview no longer counts: once a newer one failed, the join is back
    // to asking for a review.
    EXPECT_EQ(join(shell, id), kReviewFirst);
}

TEST_F(InvitationJoin, ASavedOrActiveConnectionStaysConnectedEvenForTheInvitedWorkspace) {
    const auto codes = workspace.enrollment().add_invitations(1);
    // The saved connection is of the invited workspace itself.
    ASSERT_TRUE(profiles::save_profile(directory.path(),
                                       {service.origin(), workspace.workspace_id(),
                                        workspace.user_id(), workspace.device_id()})
                    .has_value());
    // Nothing connects this shell; the profile saved beforehand is enough to make its workspace
    // the current one.
    Shell shell(directory.path());
    ready(shell);
    const std::string id = queue(shell, codes[0]);
    // Baseline for the keyring check below, taken after the shell was set up so that only the
    // preview's own calls would count.
    const int calls = shell.keyring->calls;
    const json previewed = preview(shell, id);
    EXPECT_EQ(previewed["current_workspace_id"], workspace.workspace_id());
    EXPECT_EQ(previewed["recovery"], false);
    // With a workspace current, no pending enrollment is looked for.
    EXPECT_EQ(shell.keyring->calls, calls);
    EXPECT_EQ(join(shell, id), kStaysConnected);
    EXPECT_TRUE(front(shell));
}

// A join can fail after the service has already used up the invitation. The pending enrollment
// then takes the place of the preview as permission to join.
TEST_F(InvitationJoin, AFailedJoinKeepsTheFrontAndARecoveredOneProceedsWithoutAPreview) {
    const auto codes = workspace.enrollment().add_invitations(2);
    Shell shell(directory.path());
    ready(shell);
    const std::string first = queue(shell, codes[0]);
    const std::string second = queue(shell, codes[1]);
    ASSERT_TRUE(testing::succeeded(preview(shell, first)));

    // The redeem is applied and its answer lost: the join fails, the invitation stays in front
    // with its preview and the pending enrollment is kept.
    workspace.enrollment().shape_redeem([](Reply& reply) { reply.drop = true; });
    EXPECT_EQ(join(shell, first), kConfirmFailed);
    ASSERT_TRUE(front(shell));
    EXPECT_EQ(front(shell)->request_id, first);
    EXPECT_TRUE(front(shell)->preview);
    EXPECT_TRUE(shell.inbox_events().empty());

    // The service used the invitation for this device, so the next preview fails; it finds
    // the pending enrollment of this invitation.
    workspace.enrollment().shape_redeem({});
    const json recovered = preview(shell, first);
    EXPECT_TRUE(recovered["preview"].is_null());
    EXPECT_EQ(recovered["error"], "This invitation was already used. Revoking an invitation "
                                  "cannot remove an enrolled member.");
    // This flag is what lets the next join pass, because the failed preview has just cleared the
    // stored one.
    EXPECT_EQ(recovered["recovery"], true);
    EXPECT_EQ(recovered["device_name"], "Laptop");

    // It proceeds, under the pending device name, and the next invitation comes to the front.
    const json joined = join(shell, first, "Ignored name");
    ASSERT_FALSE(joined.contains("failure")) << joined.dump();
    EXPECT_EQ(joined["workspace_id"], workspace.workspace_id());
    // Only a successful join removes the invitation from the queue; the failed one above left it
    // in front.
    EXPECT_EQ(front(shell)->request_id, second);
    const auto inbox = shell.inbox_events();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["invitation"]["request_id"], second);
    // Counts the invitations waiting behind the front one. Two were queued, the first is gone and
    // the second is now in front, so none are left.
    EXPECT_EQ(inbox[0]["queued"], 0);

    // Connected now: the second one is refused.
    ASSERT_TRUE(testing::succeeded(preview(shell, second)));
    EXPECT_EQ(join(shell, second), kStaysConnected);
}

// Forces a fixed order on two overlapping commands: the preview request is held at the service,
// the invitation is dismissed, and only then does the answer arrive.
TEST_F(InvitationJoin, APreviewOfAnInvitationDismissedMeanwhileStoresNothing) {
    const auto codes = workspace.enrollment().add_invitations(2);
    Shell shell(directory.path());
    ready(shell);
    const std::string first = queue(shell, codes[0]);
    queue(shell, codes[1]);
    workspace.hold_before("POST", "/v1/enrollment/preview", "preview", 1);
    std::optional<json> answer;
    // The preview blocks until its reply comes, so it needs a thread of its own while the test
    // dismisses the invitation. The answer is read only after the thread has been joined.
    std::thread previewing([&] { answer = preview(shell, first); });
    // Waits until the request has reached the service. A dismissal before that could make the
    // preview fail at its first check and never exercise the late answer.
    ASSERT_TRUE(service.wait_for_held("preview", 1, 20s));
    EXPECT_EQ(shell.call("dismiss_invitation", {{"requestId", first}}), json(nullptr));
    service.release("preview");
    previewing.join();
    EXPECT_EQ(answer, kNotOpen);
    ASSERT_TRUE(front(shell));
    // The second invitation is in front now and must not receive the result that was fetched for
    // the first.
    EXPECT_FALSE(front(shell)->preview);
    EXPECT_FALSE(front(shell)->recovery);
}

}  // namespace
}  // namespace torvi::shell::invitation_join_test
