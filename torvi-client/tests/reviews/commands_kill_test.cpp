// A review command survives a crash at each of its steps: the probe is killed at every kill
// point and while the service holds the command before and after applying it; the reopened
// journal holds the one operation, repeating the command confirms it under the same identity,
// the service applied it once, every post carried the key and the same body, and once the
// receipt was stored nothing more reaches the service's command path. A receipt over 64 KiB
// goes the same way.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/review_command_client.h"
#include "support/test_hooks.h"
#include "support/workspace_probe.h"
#include "torvi/json/write.h"
#include "torvi/testing/kill_points.h"

namespace torvi_client::commands_kill_test {
namespace {

using nlohmann::json;
using testing::ReviewCommandClient;
using torvi::testing::Interruption;

TEST(ReviewCommandKill, EveryKillPointAndHoldOfEachKindEndsWithTheCommandAppliedOnce) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const Interruption stops[] = {
        Interruption::at("review.recorded"),       Interruption::at("review.replied"),
        Interruption::at("review.receipt_stored"), Interruption::at("review.read_back"),
        Interruption::at("review.confirmed"),      Interruption::while_held("before"),
        Interruption::while_held("after"),
    };
    struct Case {
        json command;
        std::optional<std::size_t> receipt_bytes;  // the service pads every receipt to this
    };
    const Case cases[] = {
        {ReviewCommandClient::request_review(), std::nullopt},
        {ReviewCommandClient::decide_review(), std::nullopt},
        {ReviewCommandClient::set_thread_resolution(), std::nullopt},
        {ReviewCommandClient::register_repository(), std::nullopt},
        {ReviewCommandClient::publish(), std::nullopt},
        {ReviewCommandClient::comment(), std::nullopt},
        {ReviewCommandClient::comment(), 71'680},
    };
    const std::string id = testing::numbered_uuid(42);
    for (const auto& [command, receipt_bytes] : cases) {
        for (const Interruption& stop : stops) {
            SCOPED_TRACE(command["kind"].get<std::string>() + ", " + stop.label() +
                         (receipt_bytes ? ", receipt of " + std::to_string(*receipt_bytes) : ""));
            ReviewCommandClient client;
            client.close();
            if (receipt_bytes)
                client.workspace.fault(json{{"method", "POST"},
                                            {"path", "reviews/commands"},
                                            {"fault", "pad"},
                                            {"bytes", *receipt_bytes}});
            testing::hold_reply(client.workspace, "POST", "reviews/commands", stop);
            const auto probe = testing::probe_command(
                client, {{{"op", "mutate_review"}, {"request", command}, {"operation_id", id}}});
            ASSERT_TRUE(torvi::testing::run_until_killed(client.service, probe, stop));

            client.reopen();
            const auto journal = client.journal();
            ASSERT_EQ(journal.size(), 1u);
            EXPECT_EQ(journal[0]["operation_id"], id);
            const bool stored = stop.kill_at == "review.receipt_stored" ||
                                stop.kill_at == "review.read_back" ||
                                stop.kill_at == "review.confirmed";
            EXPECT_EQ(journal[0]["receipt"].is_object(), stored) << journal[0];
            // Killed after its commit, the row is settled; before, it waits for a retry.
            EXPECT_EQ(journal[0]["state"],
                      stop.kill_at == "review.confirmed" ? "confirmed" : "pending");
            const std::size_t posts = client.commands();

            // Without its identity the request text finds it; with it, the settled answer.
            json repeated = client.mutate(command);
            EXPECT_EQ(repeated["state"], "confirmed") << repeated;
            EXPECT_EQ(repeated["operation_id"], id);
            EXPECT_EQ(client.mutate(command, id), repeated);
            EXPECT_EQ(client.journal().size(), 1u);
            EXPECT_EQ(client.workspace.effects(id), 1u);
            if (receipt_bytes) {
                EXPECT_EQ(torvi::json::dump(client.journal()[0]["receipt"]).size(),
                          *receipt_bytes);
            }
            if (stored) {
                EXPECT_EQ(client.commands(), posts);
            }
            for (const auto& post : client.sent("reviews/commands")) {
                EXPECT_EQ(post.header("Idempotency-Key"), id);
                EXPECT_EQ(post.body, journal[0]["request"].get<std::string>());
            }
        }
    }
}

}  // namespace
}  // namespace torvi_client::commands_kill_test
