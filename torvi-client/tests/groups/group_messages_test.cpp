// Group messages through their journal against the fake workspace's group bindings, with real
// cache files: the checks before anything is saved, reuse of an identity, the unconfirmed cap,
// the trim of confirmed rows, every outcome of a send and the receipt's checks.
#include <gtest/gtest.h>

#include <string>

#include "support/group_client.h"
#include "torvi/json/write.h"
#include "torvi/testing/fake_service.h"
#include "torvi_client/sentences.h"

namespace torvi_client::group_messages_test {
namespace {

using connector::FailureKind;
using nlohmann::json;
using torvi::testing::Reply;
using torvi_tasks::groups::GroupFeedback;

using testing::kGroupBindingId;
using testing::kGroupId;

// Drives group messages through the coordinator and compares what it answers with the rows of
// group_feedback_operations and the requests the fake service received. publish and retry turn a
// number into an operation id, so the same number means the same identity, and both block until
// the coordinator's call is done. A fault or an edited reply has to be arranged before the send it
// should hit. Each test, and each case of the outcome table, builds its own client, so rows and
// post counts do not carry over.
class Messages : public testing::GroupClient {
  public:
    explicit Messages(int version = 1) : GroupClient(version) {}
    static GroupFeedback message(std::string body = "Please rebase on main",
                                 std::int64_t generation = 2) {
        // Filled by position: group id, plan version 1, binding id, generation, body. With the
        // defaults the message is confirmed, so a test changes just the field it wants to break.
        return {kGroupId, 1, kGroupBindingId, generation, std::move(body)};
    }
    // The default message is built anew for each call, yet equal each time, so publish(1) twice is
    // one identity with one request.
    json publish(int n, const GroupFeedback& request = message()) {
        return answer(runtime.block_on(
            coordinator().publish_group_feedback(testing::numbered_uuid(n), request)));
    }
    json retry(int n) {
        return answer(
            runtime.block_on(coordinator().retry_group_feedback(testing::numbered_uuid(n))));
    }
    std::size_t posts() {
        // Counts attempts, not messages: a post answered with 503 counts too, so one unanswered
        // send and its repeat give 2.
        std::size_t count = 0;
        for (const auto& request : service.requests())
            if (request.target == workspace.path("groups/feedback")) ++count;
        return count;
    }
};

// The same answer covers an invalid message, a reused identity, an unknown id and a full journal,
// so the tests also look at rows and posts to see what a refusal left behind.
const json kRefused = {{"kind", "Rejected"}, {"error", sentences::group_message_unconfirmed}};

TEST(GroupMessages, APublishedMessageIsConfirmedAgainstItsReceipt) {
    Messages client;
    const json saved = client.publish(1);
    ASSERT_EQ(saved["state"], "confirmed") << saved;
    EXPECT_TRUE(saved["error"].is_null());
    EXPECT_EQ(saved["receipt"]["version"], 1);
    EXPECT_EQ(saved["request"]["body"], "Please rebase on main");
    EXPECT_EQ(client.workspace.group_feedback().size(), 1u);
    // The same identity and request: returned as saved, nothing sent.
    EXPECT_EQ(client.publish(1), saved);
    EXPECT_EQ(client.retry(1), saved);
    // Three calls so far, the publish, its repeat and the retry, with one post between them.
    EXPECT_EQ(client.posts(), 1u);
    // Another request under the identity is refused and the row kept.
    EXPECT_EQ(client.publish(1, Messages::message("Other words")), kRefused);
    EXPECT_EQ(client.coordinator().group_feedback_operations().value(), json::array({saved}));
    // Nothing was published as 2, so there is no row to send; a retry does not create one.
    EXPECT_EQ(client.retry(2), kRefused);

    // Saved in its text form, sent as its value form under the identity, the receipt kept as
    // compact sorted JSON.
    const std::string id = testing::numbered_uuid(1);
    // The column keeps the group id first and the body last. Each row read back ends in a
    // semicolon, hence the one after the closing brace.
    EXPECT_EQ(client.rows("SELECT request FROM group_feedback_operations"),
              R"({"group_id":")" + kGroupId + R"(","plan_version":1,"binding_id":")" +
                  kGroupBindingId +
                  R"(","binding_generation":2,"body":"Please rebase on main"};)");
    EXPECT_EQ(client.rows("SELECT receipt FROM group_feedback_operations"),
              torvi::json::dump(saved["receipt"]) + ";");
    for (const auto& request : client.service.requests()) {
        // The client also makes requests to other targets, and these checks are about the message
        // alone.
        if (request.target != client.workspace.path("groups/feedback")) continue;
        EXPECT_EQ(request.header("Idempotency-Key"), id);
        // The sent keys are in alphabetical order, unlike the saved text, so the two forms cannot
        // be compared as strings.
        EXPECT_EQ(request.body, R"({"binding_generation":2,"binding_id":")" + kGroupBindingId +
                                    R"(","body":"Please rebase on main","group_id":")" + kGroupId +
                                    R"(","plan_version":1})");
    }
}

TEST(GroupMessages, APendingMessageIsSentAgainUnderItsIdentity) {
    Messages client;
    // The last argument limits the fault to one request, so the second publish below reaches the
    // workspace.
    client.workspace.fault("POST", "groups/feedback", Reply::json(503, "{}"), 1);
    const json pending = client.publish(1);
    EXPECT_EQ(pending["state"], "pending");
    EXPECT_EQ(pending["error"], sentences::connector_unavailable);
    // The same identity and request again: no second row, the saved one sent again.
    const json confirmed = client.publish(1);
    EXPECT_EQ(confirmed["state"], "confirmed") << confirmed;
    EXPECT_EQ(client.posts(), 2u);
    EXPECT_EQ(client.rows("SELECT count(*) FROM group_feedback_operations"), "1;");
    // Two posts under one idempotency key still count as one effect.
    EXPECT_EQ(client.workspace.effects(testing::numbered_uuid(1)), 1u);

    // A pending row with another request under the identity stays as it was.
    client.workspace.fault("POST", "groups/feedback", Reply::json(503, "{}"), 1);
    const json held = client.publish(2);
    GroupFeedback other = Messages::message();
    // One differing field is enough to make it another request; the body and binding are the same.
    other.plan_version = 2;
    EXPECT_EQ(client.publish(2, other), kRefused);
    // Index 1 is the second identity, listed after the first. The post count stays at 3: two for
    // identity 1, one for identity 2 and none for the refused call.
    EXPECT_EQ(client.coordinator().group_feedback_operations().value()[1], held);
    EXPECT_EQ(client.posts(), 3u);
}

TEST(GroupMessages, InvalidMessagesAreRefusedBeforeAnythingIsSaved) {
    Messages client;
    GroupFeedback no_plan = Messages::message();
    no_plan.plan_version = 0;
    GroupFeedback not_group = Messages::message();
    not_group.group_id = "group";
    // One break each: a body one over the limit of 4,096, ASCII white space alone, an ideographic
    // and a no-break space alone, a UTF-8 sequence cut after its first byte, generation 0, plan
    // version 0 and a malformed group id.
    const GroupFeedback cases[] = {
        Messages::message(std::string(4'097, 'a')), Messages::message(" \n\t \r\n"),
        Messages::message("\u3000\u00a0"), Messages::message("caf\xc3"),
        Messages::message("ok", 0), no_plan, not_group};
    for (const GroupFeedback& request : cases) EXPECT_EQ(client.publish(1, request), kRefused);
    // Calls the coordinator directly because publish builds a well-formed id from its number.
    EXPECT_EQ(client.answer(client.runtime.block_on(
                  client.coordinator().publish_group_feedback("nope", Messages::message()))),
              kRefused);
    EXPECT_EQ(client.coordinator().group_feedback_operations().value(), json::array());
    // The limit itself is accepted. Identity 1 was used by the refused cases, so this also shows
    // that none of them claimed it.
    EXPECT_EQ(client.publish(1, Messages::message(std::string(4'096, 'a')))["state"], "confirmed");
}

TEST(GroupMessages, SendOutcomesAndReceiptChecks) {
    struct Case {
        std::string label;
        std::function<void(torvi::testing::FakeWorkspace&)> arrange;
        std::string_view state;
        std::optional<std::string_view> error;
    };
    // The edit is captured by value because the returned function runs after this call has ended.
    // It changes one reply, which leaves the retry an intact receipt.
    const auto tampered = [](std::function<void(json&)> edit) {
        return [edit](torvi::testing::FakeWorkspace& w) {
            w.tamper("POST", "groups/feedback", edit, 1);
        };
    };
    // A 409, a bumped binding and a 404 end as failed, while a 503 or an unacceptable receipt
    // leaves the message pending, open to a retry. Version 1.0 needs its own case: the JSON
    // library compares it equal to 1, so the number's type has to be checked as well. Unknown keys
    // in a receipt do no harm.
    const Case cases[] = {
        {"409", [](auto& w) { w.fault("POST", "groups/feedback", Reply::json(409, "{}"), 1); },
         "failed", sentences::connector_stale},
        {"bumped", [](auto& w) { w.bump_group_binding(kGroupBindingId); }, "failed",
         sentences::connector_stale},
        {"503", [](auto& w) { w.fault("POST", "groups/feedback", Reply::json(503, "{}"), 1); },
         "pending", sentences::connector_unavailable},
        {"404", [](auto& w) { w.fault("POST", "groups/feedback", Reply::json(404, "{}"), 1); },
         "failed", sentences::connector_rejected},
        {"version 2", tampered([](json& r) { r["version"] = 2; }), "pending",
         sentences::group_receipt_incomplete},
        {"version 1.0", tampered([](json& r) { r["version"] = 1.0; }), "pending",
         sentences::group_receipt_incomplete},
        {"no feedback id", tampered([](json& r) { r.erase("feedback_id"); }), "pending",
         sentences::group_receipt_incomplete},
        {"another body", tampered([](json& r) { r["body"] = "x"; }), "pending",
         sentences::group_receipt_incomplete},
        {"extra keys", tampered([](json& r) { r["seen"] = true; }), "confirmed", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Messages client;
        c.arrange(client.workspace);
        const json saved = client.publish(1);
        EXPECT_EQ(saved["state"], c.state) << saved;
        EXPECT_EQ(saved["error"], c.error ? json(*c.error) : json(nullptr));
        // A receipt that fails its checks is not kept, so a pending row has none.
        EXPECT_EQ(saved["receipt"].is_null(), c.state != "confirmed");
        if (c.state == "pending") {
            EXPECT_EQ(client.retry(1)["state"], "confirmed");
            EXPECT_EQ(client.workspace.group_feedback().size(), 1u);
        }
    }
}

TEST(GroupMessages, AHundredUnconfirmedRowsRefuseAnotherAndConfirmedRowsAreTrimmed) {
    Messages client;
    // 99 failed rows put in directly, one short of the cap. Their request is a bare {} because
    // they are not sent.
    for (int n = 1; n <= 99; ++n)
        client.execute("INSERT INTO group_feedback_operations(operation_id,request,state,error) "
                       "VALUES('" + testing::numbered_uuid(1000 + n) + "','{}','failed','x')");
    // The 100th unconfirmed row comes from a real publish, which shows that 99 still leave room.
    // Failed rows count towards the cap, so the next publish is refused.
    client.workspace.fault("POST", "groups/feedback", Reply::json(409, "{}"), 1);
    EXPECT_EQ(client.publish(1)["state"], "failed");
    EXPECT_EQ(client.publish(2), kRefused);
    // Frees the cap but keeps identity 1, whose row is then older than the confirmed rows added
    // next.
    client.execute("DELETE FROM group_feedback_operations WHERE state='failed' AND "
                   "operation_id!='" + testing::numbered_uuid(1) + "'");
    // 100 confirmed rows saved after the failed one; the 101st confirmation drops the oldest.
    for (int n = 1; n <= 100; ++n)
        client.execute("INSERT INTO group_feedback_operations(operation_id,request,state) "
                       "VALUES('" + testing::numbered_uuid(2000 + n) + "','{}','confirmed')");
    EXPECT_EQ(client.publish(3)["state"], "confirmed");
    EXPECT_EQ(client.rows("SELECT count(*) FROM group_feedback_operations WHERE "
                          "state='confirmed'"),
              "100;");
    // Age goes by rowid: with 2001 to 2100 and the new row there are 101, so 2001 goes and 2002 is
    // the oldest left.
    EXPECT_EQ(client.rows("SELECT operation_id FROM group_feedback_operations WHERE "
                          "state='confirmed' ORDER BY rowid LIMIT 1"),
              testing::numbered_uuid(2002) + ";");
    EXPECT_EQ(client.rows("SELECT operation_id FROM group_feedback_operations WHERE "
                          "state='confirmed' ORDER BY rowid DESC LIMIT 1"),
              testing::numbered_uuid(3) + ";");
    // The failed row is older than every confirmed one and still there: the trim passes over
    // unconfirmed rows.
    EXPECT_EQ(client.rows("SELECT state FROM group_feedback_operations ORDER BY rowid LIMIT 1"),
              "failed;");
}

TEST(GroupMessages, WithoutGroupConnectionsOnlySavedMessagesAreSent) {
    Messages client(0);
    EXPECT_EQ(client.publish(1), kRefused);
    // Saved directly, since publish refuses here. The request must be a real message in its text
    // form, because the retry reads it back to send it.
    client.execute("INSERT INTO group_feedback_operations(operation_id,request,state) VALUES('" +
                   testing::numbered_uuid(2) + "','" +
                   torvi::json::to_text(Messages::message()) + "','pending')");
    EXPECT_EQ(client.retry(2)["state"], "confirmed");
    client.coordinator().status("unauthorized", sentences::access_revoked);
    EXPECT_EQ(client.publish(3),
              (json{{"kind", "Unauthorized"}, {"error", sentences::group_message_unconfirmed}}));
    // This row is already confirmed, yet it is not returned as saved: the lost access is checked
    // first.
    EXPECT_EQ(client.retry(2),
              (json{{"kind", "Unauthorized"}, {"error", sentences::group_message_unconfirmed}}));
    // The listing answers with the sentence given to status, while publish and retry keep their
    // own sentence and change the kind.
    EXPECT_EQ(client.coordinator().group_feedback_operations().error().sentence(),
              sentences::access_revoked);
}

}  // namespace
}  // namespace torvi_client::group_messages_test
