// The quick bridge operations on a real engine and store: the hook's session
// rules, the lease of one delivery at a time, provided and acknowledged marks,
// the notice texts, the capacity of the feedback history and the status of an
// ended connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "torvi/uuid/uuid.h"
#include "torvi_connectors/sentences.h"

namespace torvi_connectors::testing::bridge_operations_test {
namespace {

using nlohmann::json;

// Checks the engine's request handling as text in, text out: a helper builds a JSON payload,
// `handled` parses it as a request line and passes it straight to the engine, and the reply is
// compared as a string or parsed for its result. The server is not started here, so the tests
// advance the clock, replace the client's view or set synced marks themselves. State is checked by
// reading the store file again, apart from the engine's memory. Each test must call `open_with`
// before its first operation, since the helpers use the open engine.
std::string hook(const std::string& event, const std::string& session, const std::string& cwd) {
    return json{{"event", event}, {"session_id", session}, {"cwd", cwd}}.dump();
}

// The key order matters because replies are compared as whole strings: nlohmann's `json` keeps
// object keys sorted, so `error` is written before `ok`.
std::string failure(std::string_view sentence) {
    return json{{"error", sentence}, {"ok", false}}.dump();
}

// The successful hook reply when there is nothing to offer; both members are present as nulls, not
// left out.
const std::string kNothing = R"({"ok":true,"result":{"attempt_id":null,"context":null}})";

class BridgeOperationsTest : public BridgeTest {
  protected:
    // A bound connection that has not seen its agent's session yet.
    Record fresh_record() const {
        // `bound_record` already carries "agent-session" in two places, the record and its view,
        // so both must be cleared for the session to count as unseen.
        Record record = bound_record();
        record.provider_session.reset();
        record.view.provider_session_id.reset();
        return record;
    }

    // Uses the capability `bound_record` gives by default, so the request is matched to the seeded
    // connection.
    std::string call(std::string_view operation, const std::string& payload) {
        return handled(capability_of('a'), operation, payload);
    }
    std::string observe(const std::string& event, const std::string& session = "agent-session") {
        return call("observe_hook", hook(event, session, tree_.string()));
    }
    // A failed reply is reported but does not end the test: its missing `result` comes back as
    // null, so callers that go on to use a member assert its type first.
    json result_of(const std::string& reply) {
        auto parsed = json::parse(reply);
        EXPECT_EQ(parsed["ok"], true) << reply;
        return parsed["result"];
    }
    // Opens the store file afresh on each call, so an expectation on it shows what was saved, not
    // what the engine holds in memory.
    Record stored() { return StoreFile(store_path()).records().at(0); }

    // Varies the version alone: `linked_view` offers the feedback at version 2, so 2 matches the
    // offered copy and 3 does not.
    std::string acknowledge(std::int64_t version) {
        return call("acknowledge_feedback", json{{"delivery_id", kDelivery},
                                                 {"feedback_id", kFeedback},
                                                 {"feedback_version", version}}
                                                .dump());
    }
    std::string provided(const std::string& attempt_id) {
        return call("record_provided", json{{"attempt_id", attempt_id}}.dump());
    }
};

TEST_F(BridgeOperationsTest, TheFirstSessionStartFixesTheSession) {
    open_with({fresh_record()}, linked_view().build());
    // Before any session is fixed, a Stop is answered with nothing to offer while a PostToolUse is
    // refused; neither may store the session id it carried.
    EXPECT_EQ(observe("Stop"), kNothing);
    EXPECT_EQ(observe("PostToolUse"), failure(sentences::not_authorized));
    EXPECT_FALSE(stored().provider_session);

    const json offered = result_of(observe("SessionStart"));
    EXPECT_TRUE(offered["attempt_id"].is_string());
    EXPECT_EQ(stored().provider_session, "agent-session");
    EXPECT_EQ(engine_->view().at(0).provider_session_id, "agent-session");

    // Once fixed, the session cannot be replaced, not even by another SessionStart, and the
    // refused calls leave the stored id alone.
    EXPECT_EQ(observe("UserPromptSubmit", "another-session"), failure(sentences::not_authorized));
    EXPECT_EQ(observe("SessionStart", "another-session"), failure(sentences::not_authorized));
    EXPECT_EQ(stored().provider_session, "agent-session");
}

TEST_F(BridgeOperationsTest, ASessionIdMustBeShortVisibleText) {
    struct Case {
        const char* name;
        std::string session;
        bool accepted;
    };
    // The limit counts bytes: 256 is the longest accepted id. In the last case the bytes c2 85 are
    // the UTF-8 form of U+0085, a control character that a check of single ASCII bytes would miss.
    const std::vector<Case> cases = {
        {"256 bytes", std::string(256, 's'), true},
        {"257 bytes", std::string(257, 's'), false},
        {"blank", "   ", false},
        {"empty", "", false},
        {"with a line feed", "session\nid", false},
        {"with a C1 control", "session\xc2\x85id", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty fixture, because an accepted id stays in the store and would
        // make the following cases fail as a different session. On the first pass no engine is
        // open yet, so `TearDown` skips stopping it.
        TearDown();
        SetUp();
        open_with({fresh_record()}, linked_view().build());
        const std::string reply = observe("SessionStart", c.session);
        if (c.accepted) {
            EXPECT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply;
            EXPECT_EQ(stored().provider_session, c.session);
        } else {
            EXPECT_EQ(reply, failure(sentences::not_authorized));
            EXPECT_FALSE(stored().provider_session);
        }
    }
}

TEST_F(BridgeOperationsTest, AWorkingFolderOutsideTheWorktreesIsRefused) {
    fs::create_directories(root_ / "elsewhere");
    fs::create_directories(root_ / "plain");
    Record record = fresh_record();
    // Makes `plain` the session's own folder, while `elsewhere` stays unrelated to the record.
    // Both lie outside `tree_`, so the differing answers below come from this field.
    record.view.session_cwd = fs::canonical(root_ / "plain").string();
    open_with({record}, linked_view().build());
    EXPECT_EQ(call("observe_hook", hook("SessionStart", "s", (root_ / "elsewhere").string())),
              failure(sentences::not_authorized));
    // Lying under the worktree by name is not enough: the folder does not exist, and the hook is
    // refused.
    EXPECT_EQ(call("observe_hook", hook("SessionStart", "s", (tree_ / "missing").string())),
              failure(sentences::not_authorized));
    // The session's own folder outside every repository is allowed.
    EXPECT_TRUE(call("observe_hook", hook("SessionStart", "s", (root_ / "plain").string()))
                    .starts_with(R"({"ok":true,)"));
}

TEST_F(BridgeOperationsTest, OneDeliveryIsLeasedForFifteenSecondsUntilAcknowledged) {
    // Two deliveries are current from the start, so an empty answer during the lease shows that
    // the second is held back, not that there is nothing to offer.
    auto view = linked_view();
    auto second = torvi::testing::rows::delivery("d2", kSession, kBinding, 3,
                                                 torvi::testing::kDeviceId, "queued", "f2", 1);
    auto second_feedback = torvi::testing::rows::feedback("f2", kTask, 1);
    view.delivery(second).feedback(second_feedback);
    open_with({bound_record()}, view.build());

    const json first = result_of(observe("UserPromptSubmit"));
    ASSERT_TRUE(first["attempt_id"].is_string());
    const std::string attempt = first["attempt_id"];
    EXPECT_TRUE(torvi::uuid::is_uuid_text(attempt));
    EXPECT_EQ(stored().attempts.at(0).leased_until, kNow + 15);

    // The lease taken at kNow ends at kNow + 15: one second earlier the hook gets nothing, and at
    // exactly 15 the offer is made again. The repeat keeps the same attempt and text, adds no
    // second record, and moves the end to kNow + 30.
    clock_->set(at(kNow + 14));
    EXPECT_EQ(observe("PostToolUse"), kNothing);
    clock_->set(at(kNow + 15));
    const json again = result_of(observe("PostToolUse"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(stored().attempts.size(), 1u);
    EXPECT_EQ(stored().attempts.at(0).leased_until, kNow + 30);

    // Acknowledging needs the provided mark first, and the exact version.
    EXPECT_EQ(acknowledge(2), failure(sentences::not_authorized));
    EXPECT_EQ(provided(attempt), R"({"ok":true,"result":{"state":"provided"}})");
    EXPECT_EQ(provided("no-such-attempt"), failure(sentences::not_authorized));
    EXPECT_EQ(acknowledge(3), failure(sentences::stale));
    EXPECT_EQ(acknowledge(2), R"({"ok":true,"result":{"state":"pending_sync"}})");
    EXPECT_EQ(acknowledge(2), R"({"ok":true,"result":{"state":"pending_sync"}})");
    {
        // What the synchronisation loop records once the receipt is sent.
        auto store = engine_->inner().store.lock();
        // Changes the engine's own copy in memory. The enclosing block releases the store's lock
        // before the next operation is handled.
        store->records[0].attempts[0].acknowledged_synced = true;
    }
    // The same acknowledgement now reports a different state: repeats said `pending_sync` while
    // the receipt was unsent, and the synced mark turns that into `acknowledged`.
    EXPECT_EQ(acknowledge(2), R"({"ok":true,"result":{"state":"acknowledged"}})");

    // The next current delivery is offered now, without waiting for the lease.
    const json next = result_of(observe("PostToolUse"));
    // The clock still stands at kNow + 15 and the first lease runs to kNow + 30, so it is the
    // acknowledgement that lets `d2` through, as a new attempt beside the old one.
    EXPECT_NE(next["attempt_id"], first["attempt_id"]);
    EXPECT_NE(next["context"].get<std::string>().find("Delivery ID: d2."), std::string::npos);
    EXPECT_EQ(stored().attempts.size(), 2u);
}

TEST_F(BridgeOperationsTest, GetFeedbackReturnsTheOfferedCopies) {
    auto view = linked_view();
    open_with({bound_record()}, view.build());
    const json offered = result_of(observe("SessionStart"));
    const std::string get = json{{"delivery_id", kDelivery}}.dump();
    // An offer alone does not open the feedback for reading; the same request succeeds once the
    // attempt is marked as provided.
    EXPECT_EQ(call("get_feedback", get), failure(sentences::not_authorized));
    ASSERT_TRUE(provided(offered["attempt_id"]).starts_with(R"({"ok":true,)"));
    EXPECT_EQ(result_of(call("get_feedback", get)),
              (json{{"anchor", nullptr},
                    {"attachments", json::array()},
                    {"body", "Please look at the retry path."},
                    {"delivery_id", kDelivery},
                    {"feedback_id", kFeedback},
                    {"feedback_version", 2}}));
    {
        auto store = engine_->inner().store.lock();
        // A stored copy may lack `attachments`; the reply must still carry the member, as an empty
        // array.
        store->records[0].attempts[0].feedback.erase("attachments");
    }
    EXPECT_EQ(result_of(call("get_feedback", get))["attachments"], json::array());

    // The delivery withdrawn on the service makes the offer stale.
    auto withdrawn = view.build();
    // The attempt still holds its copy of the feedback, yet the read is refused because the
    // current view says the delivery is revoked.
    withdrawn.deliveries[0]["state"] = "revoked";
    client_->set_view(withdrawn);
    EXPECT_EQ(call("get_feedback", get), failure(sentences::stale));
}

TEST_F(BridgeOperationsTest, NoticesMatchTheirGoldens) {
    struct Case {
        const char* name;
        bool group;
        std::size_t body;
        const char* golden;
    };
    const std::vector<Case> cases = {
        {"a task connection", false, 0, "task.txt"},
        {"a group connection", true, 0, "group.txt"},
        {"a body of 5000 bytes", false, 5000, "truncated.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // A size of 0 stands for the ordinary short body; 5000 gives a body of that many `x` bytes
        // for the truncated notice.
        const std::string body = c.body ? std::string(c.body, 'x') : "Please look at the retry path.";
        auto view = linked_view(body);
        Record record = bound_record();
        if (c.group) {
            using namespace torvi::testing;
            record.view.group_id = kGroup;
            record.view.task_id.clear();
            auto feedback = rows::feedback(kFeedback, kGroup, 2, true);
            feedback["body"] = body;
            // Starts from an empty view, so the group case has no task, task binding or task
            // delivery left from `linked_view` that could supply the notice instead.
            view = ViewBuilder();
            view.session(rows::session(kSession, kDeviceId, "claude_code", {kWorktreeId}))
                .group_binding(rows::group_binding(kBinding, kGroup, kSession, 3, {kWorktreeId},
                                                   std::string(kUserId)))
                .group_delivery(rows::delivery(kDelivery, kSession, kBinding, 3, kDeviceId,
                                               "queued", kFeedback, 2))
                .group_feedback(feedback);
        }
        open_with({record}, view.build());
        const json offered = result_of(observe("SessionStart"));
        ASSERT_TRUE(offered["context"].is_string()) << offered;
        EXPECT_EQ(offered["context"].get<std::string>(),
                  read_file(fs::path(TORVI_TEST_DATA_DIR) / "notices" / c.golden));
    }
}

TEST_F(BridgeOperationsTest, The129thOfferIsRefusedAndShownAsTheError) {
    Record record = bound_record();
    // Fills the history to 128 attempts that are acknowledged and synced, so even finished ones
    // take up room. Their delivery ids differ from `kDelivery`, so the current delivery needs a
    // new attempt, the 129th.
    for (int i = 0; i < 128; ++i) {
        auto attempt = torvi::testing::provided_attempt("old-" + std::to_string(i),
                                                        "old-delivery-" + std::to_string(i));
        attempt.acknowledged = true;
        attempt.provided_synced = true;
        attempt.acknowledged_synced = true;
        record.attempts.push_back(attempt);
    }
    open_with({record}, linked_view().build());
    const std::string history_full = failure(sentences::history_full);
    EXPECT_EQ(observe("UserPromptSubmit"), history_full);
    // The refusal must neither add the new attempt nor drop an old one to make room, but the error
    // itself is saved and shown in the engine's view.
    EXPECT_EQ(stored().attempts.size(), 128u);
    EXPECT_EQ(stored().view.error, std::string(sentences::history_full));
    EXPECT_EQ(engine_->view().at(0).error, std::string(sentences::history_full));
    // A full history is this connection's error; the client's own connection state stays online.
    EXPECT_EQ(client_->view()->connection, "online");
}

TEST_F(BridgeOperationsTest, AnEndedConnectionIsNoLongerAuthorized) {
    Record record = bound_record();
    // Unbound and past its pairing window.
    record.binding_id.reset();
    record.view.binding_generation.reset();
    // The window ended 100 seconds before the test's present. `bound_record` sets an expiry in the
    // future, so both times are replaced along with the binding.
    record.created = kNow - 700;
    record.expires = kNow - 100;
    open_with({record}, linked_view().build());
    EXPECT_EQ(call("get_connection_status", "{}"), failure(sentences::not_authorized));
    EXPECT_EQ(observe("SessionStart"), failure(sentences::not_authorized));
}

}  // namespace
}  // namespace torvi_connectors::testing::bridge_operations_test
