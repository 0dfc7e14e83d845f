// An image comment survives a crash at each of its steps: the probe publishing it is killed at
// every kill point and while the service holds its upload's reply before and after applying
// it; the reopened journal holds the operation, a retry confirms it, and the service applied
// it once.
#include <gtest/gtest.h>

#include <string>

#include "support/image_comment_client.h"
#include "support/test_hooks.h"
#include "support/workspace_probe.h"
#include "torvi/testing/kill_points.h"

namespace torvi_client::image_comments_kill_test {
namespace {

using nlohmann::json;
using torvi::testing::Interruption;

TEST(ImageCommentKill, EveryKillPointAndHoldEndsWithOneFeedbackRow) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const Interruption stops[] = {
        Interruption::at("image.recorded"), Interruption::at("image.replied"),
        Interruption::at("image.received"), Interruption::while_held("before"),
        Interruption::while_held("after"),
    };
    const std::string id = testing::numbered_uuid(42);
    for (const Interruption& stop : stops) {
        SCOPED_TRACE(stop.label());
        testing::ImageCommentClient client;
        const std::string first = client.stage(1);
        const std::string second = client.stage(2);
        client.close();
        testing::hold_reply(client.workspace, "POST", "tasks/*/image-feedback", stop);
        const auto command = testing::probe_command(
            client, {{{"op", "publish_image_comment"},
                      {"task_id", testing::ImageCommentClient::task_id},
                      {"task_version", 3},
                      {"body", "Survives"},
                      {"stage_ids", {first, second}},
                      {"operation_id", id}}});
        ASSERT_TRUE(torvi::testing::run_until_killed(client.service, command, stop));

        client.reopen();
        client.ready();
        const json saved = client.operations();
        ASSERT_EQ(saved.size(), 1u) << saved;
        EXPECT_EQ(saved[0]["operation_id"], id);
        EXPECT_EQ(saved[0]["state"], "pending");
        EXPECT_EQ(saved[0].contains("receipt"), stop.kill_at == "image.received");
        EXPECT_EQ(client.rows("SELECT count(*) FROM image_stages"), "0;");

        const json retried = client.retry(id);
        EXPECT_EQ(retried["state"], "confirmed") << retried;
        EXPECT_EQ(client.workspace.effects(id), 1u);
        EXPECT_EQ(client.feedback_rows(), 1u);
        EXPECT_EQ(client.operations(), json::array({retried}));
    }
}

}  // namespace
}  // namespace torvi_client::image_comments_kill_test
