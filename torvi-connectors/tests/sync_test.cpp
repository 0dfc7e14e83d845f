// One pass at a time against the fake client: what a pass calls and in which
// order, the bodies and keys it sends, how it reads each reply, and what it
// leaves in the store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sync_fixture.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/state_rules.h"
#include "torvi_connectors/store.h"

namespace torvi_connectors::testing::sync_test {
namespace {

using torvi::testing::ViewBuilder;
namespace rows = torvi::testing::rows;

// Ids of the second and third connection in a test. Receipt and binding keys start with such an
// id, so distinct ids also keep the calls of two connections apart in keys().
const std::string kOther = "c0ffee00-0000-4000-8000-000000000002";
const std::string kThird = "c0ffee00-0000-4000-8000-000000000003";
// A task and a group other than kTask and kGroup, for binding rows that place the session at a
// destination the connection was not made for.
const std::string kOtherTask = "5a1e0c3b-2d4f-4b6a-8c9e-0f1a2b3c4d99";
const std::string kOtherGroup = "7c2d4e6f-8a0b-4c1d-9e2f-3a4b5c6d7e99";

// The complete body a registration is compared with. JSON equality covers the whole object, so an
// extra or missing field fails the test. For that reason conversation_key is added only when a
// value is given: a null member would not equal an absent one.
json registration_body(std::optional<std::string> conversation_key = std::nullopt) {
    json body = {{"capabilities", {{"acknowledgment", true}, {"context", true}, {"live_push", false}}},
                 {"provider", "claude_code"},
                 {"worktree_ids", {torvi::testing::kWorktreeId}}};
    if (conversation_key) body["conversation_key"] = *conversation_key;
    return body;
}

// Being offline stops the connector calls but not the local work. The live record turns offline,
// the overdue one turns expired, and the image drafts of the expired binding are discarded.
TEST_F(SyncTest, OfflineAPassSavesStatesAndDiscardsImagesButCallsNothing) {
    Record ending = bound_record(kOther, 'b');
    ending.expires = kNow + 5;
    open_with({live_record(), ending}, linked_view().build());
    // The clock moves only once the engine is open. With the expiry at kNow + 5 and the time now
    // kNow + 10, it is the pass that meets a record 5 seconds overdue.
    clock_->set(at(kNow + 10));
    fake().set_view(linked_view().connection("offline").build());

    ASSERT_TRUE(pass());
    // calls() lists connector calls only. The discard is recorded in fake().calls(), a separate
    // list, so this can be empty while one client call is still expected below.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(stored(kConnection).view.state, states::offline);
    const Record ended = stored(kOther);
    EXPECT_EQ(ended.view.state, states::expired);
    EXPECT_TRUE(ended.image_drafts_discarded);
    // The discard names the task, the binding and the generation as text. The generation is part
    // of it, so the record must still hold its binding data when it expires.
    EXPECT_EQ(fake().calls(), (std::vector<torvi::testing::FakeWorkspaceClient::Call>{
                                  {"discard_agent_image_drafts", {kTask, kBinding, "3"}}}));
}

// Walks one connection through its four calls, one call per pass, with the store checked between
// them. Each step starts from what the previous pass stored: the session id leads to the bind, and
// the generation leads to the receipts.
TEST_F(SyncTest, AConnectionRegistersBindsAndReportsInSeparatePasses) {
    Record waiting = live_record(kOther, 'b');
    waiting.provider_session.reset();
    waiting.view.provider_session_id.reset();
    waiting.view.state = std::string(states::awaiting_session);
    Record connection = live_record();
    const auto view = linked_view().build();
    // The attempt is already provided and acknowledged while neither receipt has been sent. Both
    // flags are therefore still owed, and the order in which they go out is up to the passes.
    connection.attempts.push_back(offer(kAttempt, 0, true));
    // Version 0 keeps conversation_key out of the registration body, so the body without a key is
    // the one expected below.
    open_with({connection, waiting}, assigned_view().group_connection_version(0).build());
    fake().answer("register_session", registered());
    fake().answer("bind_session", bound());
    fake().answer_otherwise("record_delivery_receipt", accepted());

    ASSERT_TRUE(pass());
    EXPECT_EQ(calls(), (std::vector<ConnectorCall>{{"register_session",
                                                    std::string(kConnection) + ":register",
                                                    std::nullopt, false, registration_body()}}));
    Record after = stored(kConnection);
    EXPECT_EQ(after.view.session_id, kSession);
    EXPECT_FALSE(after.view.binding_generation);

    ASSERT_TRUE(pass());
    ASSERT_EQ(calls().size(), 2u);
    // The session id comes from the registration reply. Generation 0 is expected because no
    // earlier binding supplied one, and no predecessor appears because the record has none; the
    // comparison of the whole body would fail on an extra member.
    EXPECT_EQ(calls()[1], (ConnectorCall{"bind_session", std::string(kConnection) + ":bind", kTask,
                                         false,
                                         json{{"session_id", kSession},
                                              {"worktree_ids", {torvi::testing::kWorktreeId}},
                                              {"expected_generation", 0}}}));
    after = stored(kConnection);
    EXPECT_EQ(after.view.binding_generation, 3);
    EXPECT_EQ(after.view.binding_id, kBinding);
    // The binding id is kept twice, in the view that is shown and in the record itself. A change
    // to how a bind is saved has to fill both.
    EXPECT_EQ(after.binding_id, kBinding);
    // The lifetime after a bind is 86,400 seconds, one day, counted from the creation of the
    // record and not from the bind. Time spent waiting for the session or the service uses it up.
    EXPECT_EQ(after.expires, connection.created + 86'400);

    // Provided and acknowledged before the first receipt: two passes, two keys.
    fake().set_view(view);
    // The view with the delivery had to be set first, since an attempt whose delivery is not in
    // the view is ended instead of reported. The first of these passes sends provided, the second
    // acknowledged, and the third finds nothing left, which keeps the total at four calls.
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    ASSERT_EQ(calls().size(), 4u);
    const json receipt = {{"feedback_id", kFeedback}, {"feedback_version", 2},
                          {"binding_generation", 3}};
    json provided = receipt;
    provided["state"] = "provided";
    json acknowledged = receipt;
    acknowledged["state"] = "acknowledged";
    EXPECT_EQ(calls()[2], (ConnectorCall{"record_delivery_receipt", std::string(kAttempt) +
                                         ":provided", kDelivery, false, provided}));
    EXPECT_EQ(calls()[3], (ConnectorCall{"record_delivery_receipt", std::string(kAttempt) +
                                         ":acknowledged", kDelivery, false, acknowledged}));
    after = stored(kConnection);
    EXPECT_TRUE(after.attempts[0].provided_synced);
    EXPECT_TRUE(after.attempts[0].acknowledged_synced);
    EXPECT_EQ(after.view.state, states::linked);
    // The connection without its agent's session was never registered.
    EXPECT_FALSE(stored(kOther).view.session_id);
}

// Each case runs a registration and then a second pass. The first pass decides between a conflict,
// which stops the connection before its bind, and a generation to expect, which the second pass
// must send.
TEST_F(SyncTest, RegistrationLooksForAnotherDestinationAndTheGroupsGeneration) {
    const torvi_tasks::groups::BindingPredecessor predecessor{"task", kBinding, 2};
    // Every task row carries generation 4, yet the task cases expect 0: a task connection does not
    // take its expected generation from a binding row. A group connection does, from the row of
    // its own group, so rows of generation 7 and 5 give 7 and 5, whether active or not.
    const auto task_binding = [&](const std::string& task, bool active) {
        return rows::binding(kBinding, task, kSession, 4, {torvi::testing::kWorktreeId}, active);
    };
    const auto group_binding = [&](const std::string& group, std::int64_t generation,
                                   bool active) {
        return rows::group_binding(kBinding, group, kSession, generation,
                                   {torvi::testing::kWorktreeId}, torvi::testing::kUserId, active);
    };
    // A row that lacks the field counts as not active, so it must neither raise a conflict nor
    // make the pass fail.
    json without_active = task_binding(kOtherTask, true);
    without_active.erase("active");
    struct Case {
        std::string label;
        bool group;
        bool with_predecessor;
        std::vector<json> bindings;
        std::vector<json> group_bindings;
        bool conflict;
        std::int64_t expected_generation;
    };
    // A conflict takes an active row that puts the same session at a different destination, and a
    // record without a predecessor. The second case has the same row as the first but names a
    // predecessor, which lifts the conflict even though the predecessor says generation 2 and the
    // row says 4. For a group connection an active task row is a conflict as well, even for kTask.
    const Case cases[] = {
        {"bound actively to another task", false, false, {task_binding(kOtherTask, true)}, {}, true, 0},
        {"the same with a predecessor", false, true, {task_binding(kOtherTask, true)}, {}, false, 0},
        {"bound to its own task", false, false, {task_binding(kTask, true)}, {}, false, 0},
        {"an ended binding elsewhere", false, false, {task_binding(kOtherTask, false)}, {}, false, 0},
        {"a binding row without active", false, false, {without_active}, {}, false, 0},
        {"bound actively in a group", false, false, {}, {group_binding(kGroup, 2, true)}, true, 0},
        {"a group's inactive row of the session", true, false, {}, {group_binding(kGroup, 7, false)},
         false, 7},
        {"a group's active row of the session", true, false, {}, {group_binding(kGroup, 5, true)},
         false, 5},
        {"a group session bound actively in another group", true, false, {},
         {group_binding(kOtherGroup, 5, true)}, true, 0},
        {"a group session bound actively to a task", true, false, {task_binding(kTask, true)}, {},
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Record record = c.group ? torvi::testing::group_record(kConnection, kGroup, kNow - 10,
                                                               tree_.string())
                                : live_record();
        // live_record already sets both fields; this gives the group record the same agent
        // session, without which a connection is not registered.
        record.provider_session = "agent-session";
        record.view.provider_session_id = "agent-session";
        if (c.with_predecessor) record.predecessor = predecessor;
        ViewBuilder view = assigned_view();
        for (const auto& row : c.bindings) view.binding(row);
        for (const auto& row : c.group_bindings) view.group_binding(row);
        reopen_fresh({record}, view.build());
        // The reply names kSession, the session all the rows carry. The record has no session id
        // before this reply, so the rows can be matched to it only after the registration was
        // answered.
        fake().answer("register_session", registered());
        fake().answer("bind_session", bound());

        ASSERT_TRUE(pass());
        Record after = stored(kConnection);
        // The session id is stored in the conflict cases too: the registration itself succeeded,
        // and only the bind is withheld.
        EXPECT_EQ(after.view.session_id, kSession);
        EXPECT_EQ(after.expected_generation, c.expected_generation);
        if (c.conflict) {
            EXPECT_EQ(after.view.state, states::error);
            EXPECT_EQ(after.view.error, sentences::other_destination);
            // A further pass must leave a connection in the error state alone. The count stays at
            // the one registration although a reply for the bind is ready.
            ASSERT_TRUE(pass());
            EXPECT_EQ(calls().size(), 1u);
            continue;
        }
        EXPECT_NE(after.view.state, states::error);
        ASSERT_TRUE(pass());
        ASSERT_EQ(calls().size(), 2u);
        const ConnectorCall binding = calls()[1];
        EXPECT_EQ(binding.target, c.group ? kGroup : kTask);
        EXPECT_EQ(binding.group, c.group);
        EXPECT_EQ(binding.body["expected_generation"], c.expected_generation);
        // A task binding leaves a missing predecessor out; a group binding writes it.
        if (c.with_predecessor) {
            EXPECT_EQ(binding.body["predecessor"],
                      (json{{"binding_id", kBinding}, {"generation", 2}, {"kind", "task"}}));
        } else {
            EXPECT_EQ(binding.body.contains("predecessor"), c.group);
        }
    }
}

// The same connection is registered under two announced versions. With 0 the body has no key, with
// 3 it has one. The expected key is written out in full, so a change in how it is derived shows up
// here and not only as a different conversation at the service.
TEST_F(SyncTest, TheConversationKeyGoesOutOnlyOnceGroupConnectionsAreAnnounced) {
    const struct {
        std::uint32_t version;
        std::optional<std::string> key;
    } cases[] = {
        {0, std::nullopt},
        {3, "7e5058a668e6244f80914b6c56f820b025947fa1a960500eb843eb6d1abcc83c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        reopen_fresh({live_record()}, assigned_view().group_connection_version(c.version).build());
        fake().answer("register_session", registered());
        ASSERT_TRUE(pass());
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].body, registration_body(c.key));
    }
}

// Three connections meet in one pass: one that replaces another, the one replaced, and one that
// names itself as replaced. The stored session ids let the first and last start at the bind.
TEST_F(SyncTest, ABindingRevokesTheConnectionItReplacesButNeverItself) {
    Record replacing = live_record();
    replacing.view.session_id = kSession;
    replacing.replaces = kOther;
    Record replaced = live_record(kOther, 'b');
    // Without an agent session this record makes no call of its own, so the two binds are the only
    // keys expected and its revoked state can come only from being replaced.
    replaced.provider_session.reset();
    replaced.view.provider_session_id.reset();
    Record itself = live_record(kThird, 'c');
    itself.view.session_id = kSession;
    // The connection names its own id. If the bind did not leave that id out, it would revoke the
    // very connection it had just bound.
    itself.replaces = kThird;
    open_with({replacing, replaced, itself}, assigned_view().build());
    fake().answer_otherwise("bind_session", bound());

    ASSERT_TRUE(pass());
    EXPECT_EQ(keys(), (std::vector<std::string>{kConnection + std::string(":bind"),
                                                kThird + ":bind"}));
    EXPECT_EQ(stored(kConnection).view.binding_generation, 3);
    EXPECT_EQ(stored(kOther).view.state, states::revoked);
    EXPECT_EQ(stored(kOther).view.error, sentences::replaced);
    const Record self = stored(kThird);
    EXPECT_EQ(self.view.binding_generation, 3);
    EXPECT_EQ(self.view.state, states::connecting);
    EXPECT_FALSE(self.view.error);
}

// Separates failures that concern one receipt from those that concern the whole connection. The
// view gets two more deliveries beside its own, so three attempts can be reported and the place of
// the failure shows which of them are still tried.
TEST_F(SyncTest, AFailedReceiptStopsItsAttemptOrTheConnectionByItsKind) {
    ViewBuilder view = linked_view();
    view.delivery(rows::delivery("d0000000-0000-4000-8000-000000000002", kSession, kBinding, 3,
                                 torvi::testing::kDeviceId, "queued", kFeedback, 2))
        .delivery(rows::delivery("d0000000-0000-4000-8000-000000000003", kSession, kBinding, 3,
                                 torvi::testing::kDeviceId, "queued", kFeedback, 2));
    // calls counts the requests of one pass; synced and terminal hold the expected flags of the
    // three attempts in order; state and error are those of the connection afterwards.
    struct Case {
        std::string label;
        std::vector<Answer> answers;
        std::size_t calls;
        std::vector<bool> synced;
        std::vector<bool> terminal;
        std::string_view state;
        std::optional<std::string_view> error;
    };
    // Stale and Rejected end only their own attempt, so all three calls go out and the other two
    // attempts are synced. Unavailable and Unauthorized stop the connection: after a failure on
    // call two or one nothing more is sent, and the unsent attempts are neither synced nor
    // terminal.
    const Case cases[] = {
        {"409 on the second",
         {accepted(), failed(FailureKind::Stale), accepted()},
         3,
         {true, false, true},
         {false, true, false},
         states::linked,
         "The workspace rejected a stale assignment or feedback version."},
        {"rejected on the first",
         {failed(FailureKind::Rejected), accepted(), accepted()},
         3,
         {false, true, true},
         {true, false, false},
         states::linked,
         "The workspace rejected this connector operation."},
        {"unavailable on the second",
         {accepted(), failed(FailureKind::Unavailable)},
         2,
         {true, false, false},
         {false, false, false},
         states::offline,
         "Workspace service is unavailable. The operation remains pending."},
        {"unauthorized on the first",
         {failed(FailureKind::Unauthorized)},
         1,
         {false, false, false},
         {false, false, false},
         states::revoked,
         "Workspace access is no longer authorized."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Record record = bound_record();
        const auto shown = view.build();
        for (std::size_t i = 0; i < 3; ++i) {
            // Unacknowledged attempts owe one receipt each, so the number of calls equals the
            // number of attempts tried. offer copies the first delivery, which the next line
            // replaces with the one at the same index.
            Attempt attempt = offer("a000000" + std::to_string(i), 0, false);
            attempt.delivery = shown.deliveries.at(i);
            record.attempts.push_back(attempt);
        }
        reopen_fresh({record}, view.build());
        for (const auto& answer : c.answers) fake().answer("record_delivery_receipt", answer);

        ASSERT_TRUE(pass());
        EXPECT_EQ(calls().size(), c.calls);
        const Record after = stored(kConnection);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(after.attempts[i].provided_synced, c.synced[i]) << i;
            EXPECT_EQ(after.attempts[i].terminal, c.terminal[i]) << i;
        }
        EXPECT_EQ(after.view.state, c.state);
        // The sentence of a failed receipt stays on the connection while it remains linked. In the
        // first case the third receipt is accepted after the stale one and the error is still
        // there.
        EXPECT_EQ(after.view.error, c.error);
        // A revoked connection is never visited again.
        if (c.state == states::revoked) {
            ASSERT_TRUE(pass());
            EXPECT_EQ(calls().size(), c.calls);
        }
    }
}

// An unavailable service leaves the connection offline but not ended, and unlike the error state
// this does not keep the next pass from trying again.
TEST_F(SyncTest, AnUnavailableBindingIsRetriedUnderTheSameKey) {
    Record record = live_record();
    record.view.session_id = kSession;
    open_with({record}, assigned_view().build());
    fake().answer("bind_session", failed(FailureKind::Unavailable));
    fake().answer("bind_session", bound());

    ASSERT_TRUE(pass());
    EXPECT_EQ(stored(kConnection).view.state, states::offline);
    EXPECT_EQ(stored(kConnection).view.error,
              "Workspace service is unavailable. The operation remains pending.");
    EXPECT_FALSE(stored(kConnection).view.binding_generation);

    ASSERT_TRUE(pass());
    const std::string key = kConnection + std::string(":bind");
    // The key is made from the connection id and the step, not from the try. Two calls thus carry
    // one key, and the service counts one effect because the first was never applied.
    EXPECT_EQ(keys(), (std::vector<std::string>{key, key}));
    EXPECT_EQ(stored(kConnection).view.binding_generation, 3);
    EXPECT_EQ(stored(kConnection).view.state, states::connecting);
    EXPECT_EQ(fake().effects(key), 1u);
}

// The attempt keeps its own copy of the delivery, taken at generation 3. Once the view says 4 for
// that delivery, a receipt would speak for a binding that no longer holds it, so the attempt
// becomes terminal and leaves the pending count.
TEST_F(SyncTest, AnAttemptNoLongerCurrentEndsWithoutAReceipt) {
    Record record = reporting_record(false);
    open_with({record}, linked_view().build());
    // The delivery went to another binding generation meanwhile.
    ViewBuilder moved = linked_view();
    auto view = moved.build();
    view.deliveries[0]["binding_generation"] = 4;
    fake().set_view(view);

    ASSERT_TRUE(pass());
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(stored(kConnection).attempts[0].terminal);
    EXPECT_EQ(pending(stored(kConnection)), 0u);
}

// A refusal by the service is recorded on the connection and the pass succeeds. Data that cannot
// be read makes the pass itself fail with the storage sentence, and neither the connection's
// progress nor its attempts change.
TEST_F(SyncTest, AReplyOrRowThatDoesNotReadEndsThePassAndLeavesTheRestForTheNext) {
    struct Case {
        std::string label;
        Record first;
        std::string call;
        Answer answer;
    };
    Record unregistered = live_record();
    Record registered_only = live_record();
    registered_only.view.session_id = kSession;
    Record broken_row = reporting_record(false);
    // Only the copy stored in the attempt is damaged here; the view still shows the delivery
    // whole.
    broken_row.attempts[0].delivery.erase("feedback_id");
    Record negative = reporting_record(false);
    negative.attempts[0].delivery["feedback_version"] = -2;
    const Case cases[] = {
        {"a registration without session_id", unregistered, "register_session", json::object()},
        {"a registration with a number for session_id", unregistered, "register_session",
         json{{"session_id", 7}}},
        {"a binding without binding_id", registered_only, "bind_session",
         json{{"generation", 3}}},
        {"a binding with a text generation", registered_only, "bind_session",
         json{{"generation", "3"}, {"binding_id", kBinding}}},
        {"a delivery row without feedback_id", broken_row, "record_delivery_receipt", accepted()},
        {"a negative feedback version", negative, "record_delivery_receipt", accepted()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Record second = live_record(kOther, 'b');
        reopen_fresh({c.first, second}, linked_view().build());
        fake().answer(c.call, c.answer);
        // Read back from the file after opening, so the comparison below measures what the pass
        // changed and not what opening did.
        const Record before = stored(kConnection);

        auto done = pass();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().sentence(), sentences::storage);
        Record after = stored(kConnection);
        EXPECT_EQ(after.view.session_id, before.view.session_id);
        EXPECT_EQ(after.view.binding_generation, before.view.binding_generation);
        // Comparing whole attempts also covers their flags: an unreadable row must not be marked
        // as synced or terminal.
        EXPECT_EQ(after.attempts, before.attempts);
        // The second connection waits for the next pass.
        for (const auto& call : calls()) EXPECT_NE(call.key, kOther + std::string(":register"));
    }
}

// The stored session id brings the connection straight to its bind, where the task id is the
// target of the call. The malformed id is refused before a request is made, yet the record ends
// like one the service rejected, and the pass still succeeds.
TEST_F(SyncTest, AnIdentifierThatIsNotAUuidIsRejectedWithoutARequest) {
    Record record = live_record();
    record.view.task_id = "task 1";
    record.view.session_id = kSession;
    open_with({record}, assigned_view().build());

    ASSERT_TRUE(pass());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(stored(kConnection).view.state, states::error);
    EXPECT_EQ(stored(kConnection).view.error, "The workspace rejected this connector operation.");
}

TEST_F(SyncTest, AnIdlePassWritesNothing) {
    Record record = reporting_record(true);
    record.attempts[0].provided_synced = true;
    record.attempts[0].acknowledged_synced = true;
    // sqlite3_total_changes counts the rows changed through one database connection since it was
    // opened, so it has to be asked on the engine's own handle. The lambda looks up engine_ at
    // every call because each status opens a new engine, and it gives up the store's lock on
    // return, before the next pass.
    const auto changes = [&] {
        auto store = engine_->inner().store.lock();
        return sqlite3_total_changes(store->database.handle());
    };
    for (const std::string status : {"online", "offline"}) {
        SCOPED_TRACE(status);
        reopen_fresh({record}, linked_view().connection(status).build());
        ASSERT_TRUE(pass());
        // The baseline is taken after a first pass, which may still have a state to save, such as
        // the change from linked to offline. Only the passes after it have to be idle.
        const int before = changes();
        ASSERT_TRUE(pass());
        ASSERT_TRUE(pass());
        EXPECT_EQ(changes(), before);
        EXPECT_TRUE(calls().empty());
    }
}

// A full store must be able to shrink: one pass has to clear 4 times 128, or 512, pending
// receipts, both by sending them and by ending those that are out of date.
TEST_F(SyncTest, AtTheLimitOfPendingReceiptsAPassStillReportsThemDown) {
    // 4 connections with 128 unsent receipts each: the most the store holds.
    std::vector<Record> records;
    ViewBuilder view = linked_view();
    for (int r = 0; r < 4; ++r) {
        Record record = bound_record("c0ffee00-0000-4000-8000-00000000010" + std::to_string(r),
                                     static_cast<char>('a' + r));
        for (int i = 0; i < 128; ++i) {
            // Attempt ids must differ across all connections because receipt keys are built from
            // them, for instance attempt-0-5:provided.
            Attempt attempt = offer("attempt-" + std::to_string(r) + "-" + std::to_string(i), 0,
                                    false);
            // Only the first connection keeps a delivery that the view contains. The 384 attempts
            // of the other three are ended without a request.
            if (r > 0) attempt.delivery["id"] = "gone";
            record.attempts.push_back(attempt);
        }
        records.push_back(record);
    }
    open_with(records, view.build());
    EXPECT_EQ(pending_total(engine_->inner().store.lock()->records), 512u);
    fake().answer_otherwise("record_delivery_receipt", accepted());

    ASSERT_TRUE(pass());
    EXPECT_EQ(pending_total(engine_->inner().store.lock()->records), 0u);
    // 128 calls for 512 receipts: the first connection's were sent, all in the same pass, and the
    // rest left the pending count as terminal attempts.
    EXPECT_EQ(calls().size(), 128u);
}

}  // namespace
}  // namespace torvi_connectors::testing::sync_test
