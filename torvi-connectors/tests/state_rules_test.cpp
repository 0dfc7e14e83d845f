// The connection state rules against views built row by row.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "torvi/testing/connector_records.h"
#include "torvi/testing/view_builder.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"

namespace state_rules_test {

namespace {

namespace fs = std::filesystem;
namespace rows = torvi::testing::rows;
namespace sentences = torvi_connectors::sentences;
using nlohmann::json;
using torvi::testing::kDeviceId;
using torvi::testing::kUserId;
using torvi::testing::kWorktreeId;
using torvi::testing::ViewBuilder;
using torvi_connectors::Attempt;
using torvi_connectors::ClientView;
using torvi_connectors::Record;

constexpr const char* kTask = "5a1e0c3b-2d4f-4b6a-8c9e-0f1a2b3c4d5e";
constexpr const char* kGroup = "7c2d4e6f-8a0b-4c1d-9e2f-3a4b5c6d7e8f";
constexpr const char* kSession = "1b2c3d4e-5f6a-4b7c-8d9e-0a1b2c3d4e5f";
constexpr const char* kBinding = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
constexpr const char* kOtherUser = "4e5f6a7b-8c9d-4e0f-a1b2-c3d4e5f6a7b8";
constexpr const char* kSecondWorktree = "8d9e0f1a-2b3c-4d4e-a5f6-a7b8c9d0e1f2";
// Times are plain seconds counted from this value, so limits can be worked out by hand: an unbound
// connection ends at 1,000,600 and a bound one at 1,086,400.
constexpr std::uint64_t kCreated = 1'000'000;

// A task connection whose session is registered and bound at generation 3.
Record bound_task_record() {
    Record record = torvi::testing::task_record("c1", kTask, kCreated);
    record.provider_session = "agent-session";
    record.binding_id = kBinding;
    // One below the bound generation 3. The rule for ended bindings compares a row's generation
    // with this number, so the linked view's row at 3 counts as newer than what the connection
    // expected.
    record.expected_generation = 2;
    record.expires = kCreated + 86'400;
    record.view.session_id = kSession;
    record.view.binding_generation = 3;
    return record;
}

// The view in which that connection is linked.
ViewBuilder linked_view() {
    ViewBuilder view;
    // These rows must agree with bound_task_record in user, device, provider, worktrees, binding
    // id and generation. A mismatch in one of them would move the starting point of the refresh
    // table away from linked.
    view.task(rows::task(kTask, kUserId))
        .session(rows::session(kSession, kDeviceId, "claude_code", {kWorktreeId}))
        .binding(rows::binding(kBinding, kTask, kSession, 3, {kWorktreeId}));
    return view;
}

// Takes the record by value and returns the changed copy. The session and the expected generation
// of 2 stay, so the result is a registered connection that still waits for its binding, with the
// short limit of 600 seconds instead of a day.
Record unbound(Record record) {
    record.binding_id.reset();
    record.view.binding_generation.reset();
    record.expires = record.created + 600;
    return record;
}

// Each case begins with the linked pair and applies one change, then refreshes at a chosen time.
// The order of the rules shows where two of them apply at once and the expected sentence tells
// which one won.
TEST(StateRules, RefreshFollowsTheRulesInOrder) {
    using Change = std::function<void(Record&, ClientView&)>;
    struct Case {
        const char* name;
        // Edits the fresh record and view before the refresh; the view is edited as JSON rows, so
        // a case can also remove a key or give it another type.
        Change change;
        std::uint64_t seconds_after_preparation;
        std::string_view state;
        // No value means that the refresh must leave the connection without an error.
        std::optional<std::string_view> error;
    };
    const auto no_change = [](Record&, ClientView&) {};
    const auto unbind = [](Record& r, ClientView&) { r = unbound(r); };
    // The limit itself already counts as expired: at 599 seconds the unbound connection is
    // connecting, at 600 it has ended. The bound one passes 601 unharmed and ends at exactly
    // 86,400.
    const std::vector<Case> cases = {
        {"linked", no_change, 10, "linked", std::nullopt},
        {"an unbound connection 601 s after preparation", unbind, 601, "expired",
         sentences::expired},
        {"an unbound connection 599 s after preparation", unbind, 599, "connecting", std::nullopt},
        {"an unbound connection at exactly 600 s", unbind, 600, "expired", sentences::expired},
        {"a bound connection 601 s after preparation", no_change, 601, "linked", std::nullopt},
        {"a bound connection one day after preparation", no_change, 86'400, "expired",
         sentences::expired},
        {"expiry comes before revocation",
         [](Record& r, ClientView& v) {
             // Unbound at 601 seconds and unauthorized at once, so both expiry and revocation fit.
             // The expired sentence shows that time is judged first.
             r = unbound(r);
             v.connection = "unauthorized";
         },
         601, "expired", sentences::expired},
        {"revoked access", [](Record&, ClientView& v) { v.connection = "unauthorized"; }, 10,
         "revoked", sentences::access_revoked},
        {"a task reassigned before any binding",
         [](Record& r, ClientView& v) {
             // With the binding gone, only the task's assignee can make this connection stale,
             // which shows that the assignment is checked before a binding exists too.
             r = unbound(r);
             v.tasks[0]["assignee_user_id"] = kOtherUser;
         },
         10, "stale", sentences::stale},
        {"a task no longer assigned",
         [](Record&, ClientView& v) { v.tasks[0]["assignee_user_id"] = nullptr; }, 10, "stale",
         sentences::stale},
        {"an assigned task while the view has no user",
         [](Record&, ClientView& v) { v.user_id.reset(); }, 10, "stale", sentences::stale},
        {"an unassigned task while the view has no user",
         [](Record& r, ClientView& v) {
             // Neither side names a user now: the view has none and the task row has lost its
             // assignee key. The two absences match, so the connection goes on, whereas an
             // assigned task without a user in the view is stale.
             r = unbound(r);
             v.user_id.reset();
             v.tasks[0].erase("assignee_user_id");
         },
         10, "connecting", std::nullopt},
        {"a task absent from the view changes nothing",
         [](Record& r, ClientView& v) {
             // Without a task row there is nothing to hold the assignment against, and a missing
             // row is not read as a reassignment.
             r = unbound(r);
             v.tasks.clear();
         },
         10, "connecting", std::nullopt},
        {"an inactive binding above expected_generation",
         [](Record& r, ClientView& v) {
             // The ended row has generation 3 and the connection expected 2. Since 3 is above 2,
             // the binding came and went after the connection was prepared, which makes it stale.
             r = unbound(r);
             v.bindings[0]["active"] = false;
         },
         10, "stale", sentences::stale},
        {"an inactive binding at expected_generation",
         [](Record& r, ClientView& v) {
             r = unbound(r);
             // Raised from 2 to 3 so that the ended row is no longer above it. That binding was
             // already known when the connection was prepared, and its end says nothing about the
             // new one.
             r.expected_generation = 3;
             v.bindings[0]["active"] = false;
         },
         10, "connecting", std::nullopt},
        {"an inactive binding while bound",
         [](Record&, ClientView& v) { v.bindings[0]["active"] = false; }, 10, "stale",
         sentences::stale},
        {"an inactive binding of another task",
         [](Record& r, ClientView& v) {
             // Unbinding matters here: generation 3 is above the expected 2 and the row is
             // inactive, so only the differing task id keeps the rule for ended bindings from
             // applying.
             r = unbound(r);
             v.bindings[0]["active"] = false;
             v.bindings[0]["task_id"] = "another-task";
         },
         10, "connecting", std::nullopt},
        {"a binding row with active null has not ended",
         [](Record& r, ClientView& v) {
             r = unbound(r);
             // Only an explicit false ends a binding. Null is treated like a missing key, as the
             // case without the key further down also shows for a bound connection.
             v.bindings[0]["active"] = nullptr;
         },
         10, "connecting", std::nullopt},
        {"bound, but the task shows no binding yet",
         [](Record&, ClientView& v) { v.bindings.clear(); }, 10, "connecting", std::nullopt},
        {"the first binding row is an older generation",
         [](Record&, ClientView& v) {
             // Generation 2 is below the bound 3, so the view is taken to lag behind the
             // connection, which waits instead of giving up. The next case has 4, above 3, and
             // that is final.
             v.bindings[0] = rows::binding("older", kTask, kSession, 2, {kWorktreeId});
         },
         10, "connecting", std::nullopt},
        {"superseded by a newer binding",
         [](Record&, ClientView& v) {
             v.bindings[0] = rows::binding("newer", kTask, kSession, 4, {kWorktreeId});
         },
         10, "stale", sentences::stale},
        {"the same binding with the worktrees in another order",
         [](Record& r, ClientView& v) {
             // Record and session list the worktrees in the same order and only the binding row
             // has them reversed. The id and generation still match, so the stale result comes
             // from comparing the lists in order and not as sets.
             r.view.worktree_ids = {kWorktreeId, kSecondWorktree};
             v.sessions[0]["worktree_ids"] = {kWorktreeId, kSecondWorktree};
             v.bindings[0]["worktree_ids"] = {kSecondWorktree, kWorktreeId};
         },
         10, "stale", sentences::stale},
        {"a binding row without active counts as active",
         [](Record&, ClientView& v) { v.bindings[0].erase("active"); }, 10, "linked", std::nullopt},
        {"a generation of 4.0 is no integer",
         [](Record& r, ClientView& v) {
             // The record is raised to 4 so that a reader which took 4.0 for 4 would find a match
             // and report linked. The expected connecting shows that a fraction counts as no
             // generation at all.
             r.view.binding_generation = 4;
             v.bindings[0]["generation"] = 4.0;
         },
         10, "connecting", std::nullopt},
        {"a session of another device",
         [](Record&, ClientView& v) { v.sessions[0]["device_id"] = "other-device"; }, 10, "stale",
         sentences::stale},
        {"a session of another provider",
         [](Record&, ClientView& v) { v.sessions[0]["provider"] = "codex"; }, 10, "stale",
         sentences::stale},
        {"no session observed yet", [](Record& r, ClientView&) { r.provider_session.reset(); }, 10,
         "awaiting_session", std::nullopt},
        {"the service is not reachable", [](Record&, ClientView& v) { v.connection = "offline"; },
         10, "offline", std::nullopt},
        {"a sticky error with zero receipts",
         [](Record& r, ClientView& v) {
             // The time is past the day's limit of 86,400 seconds and access is unauthorized, yet
             // state and sentence must both survive. The provided attempt is there so that the
             // zero receipts checked below are not zero merely for want of attempts.
             r.view.state = "error";
             r.view.error = "The session belongs to another destination.";
             r.attempts = {torvi::testing::provided_attempt("a1", "d1")};
             v.connection = "unauthorized";
         },
         90'000, "error", "The session belongs to another destination."},
        {"a live error sentence stays while the state is live",
         [](Record& r, ClientView&) { r.view.error = "Local connector capacity reached."; }, 10,
         "linked", "Local connector capacity reached."},
    };
    for (const auto& c : cases) {
        // Record and view are built again for each case, because the change and the refresh both
        // write into them.
        Record record = bound_task_record();
        ClientView view = linked_view().build();
        c.change(record, view);
        torvi_connectors::refresh(record, view, kCreated + c.seconds_after_preparation);
        EXPECT_EQ(record.view.state, c.state) << c.name;
        EXPECT_EQ(record.view.error, c.error ? std::optional<std::string>(*c.error) : std::nullopt)
            << c.name;
        // bound_task_record fills in only the record's own binding id; the refresh is what has to
        // bring the view's copy into line, for unbound records as well.
        EXPECT_EQ(record.view.binding_id, record.binding_id) << c.name;
        // Live states may still owe receipts, so the zero is demanded only once the connection has
        // reached a final state.
        if (torvi_connectors::terminal(record.view)) {
            EXPECT_EQ(record.view.pending_receipts, 0u) << c.name;
        }
    }
}

TEST(StateRules, GroupConnectionsFollowTheirGroupBinding) {
    Record record = torvi::testing::group_record("g1", kGroup, kCreated);
    record.provider_session = "agent-session";
    record.binding_id = kBinding;
    record.expires = kCreated + 86'400;
    record.view.session_id = kSession;
    record.view.binding_generation = 3;
    // Only the group binding varies between cases; the session row stays valid, so a state other
    // than linked comes from the binding. The extra task row has another user and the extra
    // binding a generation of 9, values that would matter to a task connection.
    auto view_with = [&](json binding) {
        ViewBuilder view;
        view.session(rows::session(kSession, kDeviceId, "claude_code", {kWorktreeId}))
            .group_binding(std::move(binding))
            // Task rows and task bindings never touch a group connection.
            .task(rows::task("", kOtherUser))
            .binding(rows::binding("task-binding", "", kSession, 9, {kWorktreeId}, false));
        return view.build();
    };
    struct Case {
        const char* name;
        json binding;
        std::string_view state;
    };
    // The owner of the binding takes the place of the task's assignee: another owner or none is
    // stale. A row under another id is left aside even at generation 5, so the connection waits,
    // while a task connection is made stale by a newer binding.
    const std::vector<Case> cases = {
        {"current", rows::group_binding(kBinding, kGroup, kSession, 3, {kWorktreeId}, kUserId),
         "linked"},
        {"owned by someone else",
         rows::group_binding(kBinding, kGroup, kSession, 3, {kWorktreeId}, kOtherUser), "stale"},
        {"without an owner",
         rows::group_binding(kBinding, kGroup, kSession, 3, {kWorktreeId}, std::nullopt), "stale"},
        {"an older generation",
         rows::group_binding(kBinding, kGroup, kSession, 2, {kWorktreeId}, kUserId), "connecting"},
        {"another binding of the group",
         rows::group_binding("other", kGroup, kSession, 5, {kWorktreeId}, kUserId), "connecting"},
    };
    for (const auto& c : cases) {
        // The refresh writes its result into the record, so a copy keeps one case's state from
        // leaking into the next.
        Record copy = record;
        torvi_connectors::refresh(copy, view_with(c.binding), kCreated + 10);
        EXPECT_EQ(copy.view.state, c.state) << c.name;
    }
}

// Counts receipts, not attempts. The provided attempt owes one and the acknowledged one owes two,
// its provided and its acknowledged receipt, which makes 3. The synced, the terminal and the
// merely offered attempts add nothing.
TEST(StateRules, PendingCountsUnsyncedReceiptsOfLiveConnections) {
    Record record = bound_task_record();
    Attempt provided = torvi::testing::provided_attempt("a1", "d1");
    Attempt acknowledged = provided;
    acknowledged.acknowledged = true;
    Attempt synced = acknowledged;
    synced.provided_synced = true;
    synced.acknowledged_synced = true;
    Attempt finished = acknowledged;
    finished.terminal = true;
    Attempt offered = provided;
    offered.provided = false;
    record.attempts = {provided, acknowledged, synced, finished, offered};
    EXPECT_EQ(torvi_connectors::pending(record), 3u);
    // The attempts are unchanged; the final state alone brings the count down to zero.
    record.view.state = "revoked";
    EXPECT_EQ(torvi_connectors::pending(record), 0u);
}

// The result is an index into the list. For d1 the entry at 0 is passed over because it was never
// provided, the one at 1 belongs to d2, and 2 wins over the equally fitting 3.
TEST(StateRules, ProvisionedFindsTheFirstProvidedOfferOfTheDelivery) {
    Attempt offered = torvi::testing::provided_attempt("a0", "d1");
    offered.provided = false;
    const std::vector<Attempt> attempts = {offered, torvi::testing::provided_attempt("a1", "d2"),
                                           torvi::testing::provided_attempt("a2", "d1"),
                                           torvi::testing::provided_attempt("a3", "d1")};
    EXPECT_EQ(torvi_connectors::provisioned(attempts, "d1"), 2u);
    auto missing = torvi_connectors::provisioned(attempts, "d3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sentence(), sentences::not_authorized);
}

TEST(StateRules, DeliveriesAndOffersStayCurrentWhileTheirMembersHold) {
    const Record record = bound_task_record();
    const json queued = rows::delivery("d1", kSession, kBinding, 3, kDeviceId, "queued", "f1", 2);
    // Kept as a builder and not only as a built view, so that the later views can each start from
    // a copy and add their own delivery row.
    ViewBuilder base = linked_view();
    base.feedback(rows::feedback("f1", kTask, 2));
    const ClientView view = base.build();
    EXPECT_TRUE(torvi_connectors::delivery_current(record, view, queued));

    using Change = std::function<void(json&)>;
    // Each entry spoils a single member of a delivery that is otherwise current. The view holds
    // feedback f1 at version 2, so version 1 is out of date and f2 can't be found; 3.0 fails
    // although it equals 3 in value.
    const std::vector<std::pair<const char*, Change>> not_current = {
        {"acknowledged", [](json& d) { d["state"] = "acknowledged"; }},
        {"another session", [](json& d) { d["session_id"] = "other"; }},
        {"another binding", [](json& d) { d["binding_id"] = "other"; }},
        {"a generation of 3.0", [](json& d) { d["binding_generation"] = 3.0; }},
        {"another device", [](json& d) { d.erase("device_id"); }},
        {"a feedback version that moved on", [](json& d) { d["feedback_version"] = 1; }},
        {"feedback that is gone", [](json& d) { d["feedback_id"] = "f2"; }},
    };
    for (const auto& [name, change] : not_current) {
        json delivery = queued;
        change(delivery);
        EXPECT_FALSE(torvi_connectors::delivery_current(record, view, delivery)) << name;
    }

    // The service marks a delivery acknowledged once it has the receipt: the
    // acknowledged offer stays current, a merely provided one does not.
    Attempt attempt = torvi::testing::provided_attempt("a1", "d1");
    // The attempt keeps its own copy of the delivery, still queued, while the view's row changes
    // from check to check. What decides is how that row stands now, together with the attempt's
    // flags.
    attempt.delivery = queued;
    ViewBuilder acknowledged_view = base;
    json acknowledged = queued;
    acknowledged["state"] = "acknowledged";
    acknowledged_view.delivery(acknowledged);
    EXPECT_FALSE(torvi_connectors::attempt_current(record, acknowledged_view.build(), attempt));
    attempt.acknowledged = true;
    EXPECT_TRUE(torvi_connectors::attempt_current(record, acknowledged_view.build(), attempt));
    // Acknowledgment excuses the row's state and nothing else: once the row names another device,
    // even the acknowledged offer is no longer current.
    ViewBuilder moved = base;
    acknowledged["device_id"] = "other-device";
    moved.delivery(acknowledged);
    EXPECT_FALSE(torvi_connectors::attempt_current(record, moved.build(), attempt));

    ViewBuilder queued_view = base;
    queued_view.delivery(queued);
    EXPECT_TRUE(torvi_connectors::attempt_current(record, queued_view.build(), attempt));
    // The view and the delivery are the same as in the check above, so the terminal flag by itself
    // ends the offer.
    attempt.terminal = true;
    EXPECT_FALSE(torvi_connectors::attempt_current(record, queued_view.build(), attempt));
}

// Rows that almost match are placed ahead of the wanted ones, so a look-up that stops at the id
// alone returns the wrong row. Both task rows share an id, and version 2 is expected because
// version 1 is assigned to another user.
TEST(StateRules, LookUpsTakeTheFirstMatchingRow) {
    ViewBuilder builder;
    builder.task(rows::task(kTask, kOtherUser, 1))
        .task(rows::task(kTask, kUserId, 2))
        .binding(rows::binding("b1", "other", kSession, 1, {}))
        .binding(rows::binding("b2", kTask, kSession, 1, {}))
        .group_binding(rows::group_binding("g1", kGroup, "s1", 1, {}, kUserId))
        .group_binding(rows::group_binding("g2", kGroup, "s2", 1, {}, kUserId))
        .feedback(rows::feedback("f1", kTask, 4))
        .group_feedback(rows::feedback("f1", kGroup, 5, true));
    ClientView view = builder.build();
    // Goes in front of the existing f1 row and then gets the version 4.0. A look-up by id and
    // integer version has to step over it, while one that is given no version takes it as the
    // first match.
    view.feedback.insert(view.feedback.begin(), rows::feedback("f1", kTask, 0));
    view.feedback[0]["version"] = 4.0;

    using torvi_connectors::ServerRow;
    // Shows the version as dumped JSON, so 4 and 4.0 give different texts where a numeric
    // comparison would call them equal. A null row becomes a word and is not dereferenced.
    auto id_of = [](const ServerRow* row) {
        return row ? (*row)["id"].get<std::string>() + "@" + (*row)["version"].dump() : "none";
    };
    EXPECT_EQ(torvi_connectors::assigned_task(view, kTask)->at("version"), 2);
    EXPECT_EQ(torvi_connectors::task_binding(view, kTask)->at("id"), "b2");
    EXPECT_EQ(torvi_connectors::group_binding_by_binding(view, kGroup, "g2")->at("id"), "g2");
    EXPECT_EQ(torvi_connectors::group_binding_by_binding(view, kGroup, std::nullopt), nullptr);
    EXPECT_EQ(torvi_connectors::group_binding_by_session(view, kGroup, "s2")->at("id"), "g2");
    EXPECT_EQ(id_of(torvi_connectors::feedback_version(view, "f1", 4, kTask)), "f1@4");
    // The f1 row at version 4 belongs to the task and the group's own f1 is at version 5, so no
    // row has both the asked version and the group.
    EXPECT_EQ(torvi_connectors::feedback_version(view, "f1", 4, kGroup), nullptr);
    const json delivery = {{"feedback_id", "f1"}};
    // This delivery names no feedback version, which leaves the id as the only criterion. The flag
    // chooses between the task's rows and the group's rows: 4.0 from the first, 5 from the second.
    EXPECT_EQ(id_of(torvi_connectors::feedback_of_delivery(view, false, delivery)), "f1@4.0");
    EXPECT_EQ(id_of(torvi_connectors::feedback_of_delivery(view, true, delivery)), "f1@5");
}

// The four records differ only in what is set here. The clean-up filter refreshes before it
// judges, whereas pruning goes by the state that is stored, and so the expiring record is a
// candidate for the first but is kept by the second.
TEST(StateRules, PruningAndTheCleanUpFilterTakeFinalRecords) {
    const ClientView view = linked_view().build();
    std::vector<Record> records = {bound_task_record(), bound_task_record(), bound_task_record(),
                                   bound_task_record()};
    records[0].view.id = "live";
    records[1].view.id = "revoked";
    records[1].view.state = "revoked";
    records[2].view.id = "expiring";
    // Five seconds after creation, while the filter runs at ten. The stored state is left alone,
    // so only a refresh can find out that this record has expired.
    records[2].expires = kCreated + 5;
    records[3].view.id = "discarded";
    records[3].view.state = "stale";
    // Final like the revoked record, but its image drafts are already discarded, so no clean-up
    // remains and the filter leaves it out. Pruning still removes it.
    records[3].image_drafts_discarded = true;

    const auto candidates = torvi_connectors::cleanup_candidates(records, view, kCreated + 10);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].view.id, "revoked");
    EXPECT_EQ(candidates[1].view.id, "expiring");
    EXPECT_EQ(candidates[1].view.state, "expired");
    // The filter works on copies.
    EXPECT_EQ(records[2].view.state, "awaiting_session");

    // Pruning removes from the list in place and returns the removed ids in their former order.
    EXPECT_EQ(torvi_connectors::prune(records), (std::vector<std::string>{"revoked", "discarded"}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].view.id, "live");
    EXPECT_EQ(records[1].view.id, "expiring");
}

// Builds real folders in a temporary place, since the rule under test depends on what the file
// system holds: .git entries, links and files. Each test gets its own tree, removed again at the
// end.
class WorkingTrees : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in the buffer it is given, so this has to be a
        // writable string and holds the real path afterwards.
        std::string pattern = "/tmp/torvi-trees-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Where /tmp is itself a link, the resolved path differs from the one mkdtemp returned.
        // Resolving it here gives the folders and the selected worktrees the same root.
        root_ = fs::canonical(pattern);
        fs::create_directories(root_ / "repo" / ".git");
        fs::create_directories(root_ / "repo" / "src" / "deep");
        // A repository of its own below a selected one: walking up from its src folder meets this
        // .git before the outer one.
        fs::create_directories(root_ / "repo" / "vendor" / "lib" / ".git");
        fs::create_directories(root_ / "repo" / "vendor" / "lib" / "src");
        fs::create_directories(root_ / "linked" / "src");
        // In a linked worktree git keeps .git as a file that points to the real directory. A check
        // that accepted only directories would miss this tree.
        std::ofstream(root_ / "linked" / ".git")
            << "gitdir: " << (root_ / "repo" / ".git").string();
        fs::create_directories(root_ / "outside" / ".git");
        fs::create_directories(root_ / "outside" / "src");
        // The link sits inside the selected repo but leads to a folder of another repository, so
        // its written path and its resolved path give different answers.
        fs::create_directory_symlink(root_ / "outside" / "src", root_ / "repo" / "escape");
        fs::create_directories(root_ / "plain");
    }
    void TearDown() override {
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
};

TEST_F(WorkingTrees, AFolderIsJudgedByItsNearestWorkingTree) {
    using torvi_connectors::WorktreeContext;
    const std::vector<WorktreeContext> selected = {{"w1", (root_ / "repo").string()},
                                                   {"w2", (root_ / "linked").string()}};
    struct Case {
        const char* name;
        std::string folder;
        std::vector<WorktreeContext> worktrees;
        bool allowed;
    };
    // A folder passes when the nearest working tree above its resolved path is one of those
    // selected. Lying below a selected path is not enough, as the nested repository shows. Missing
    // folders, plain files and an empty selection are refused, and a trailing separator in the
    // stored path makes no difference.
    const std::vector<Case> cases = {
        {"the worktree itself", (root_ / "repo").string(), selected, true},
        {"a subfolder", (root_ / "repo" / "src" / "deep").string(), selected, true},
        {"a subfolder written with dots", (root_ / "repo" / "src" / ".." / "src").string(),
         selected, true},
        {"a linked worktree whose .git is a file", (root_ / "linked" / "src").string(), selected,
         true},
        {"a nested repository", (root_ / "repo" / "vendor" / "lib" / "src").string(), selected,
         false},
        {"a link out of the worktrees", (root_ / "repo" / "escape").string(), selected, false},
        {"a folder in no repository", (root_ / "plain").string(), selected, false},
        {"a folder that does not exist", (root_ / "repo" / "missing").string(), selected, false},
        {"a file", (root_ / "linked" / ".git").string(), selected, false},
        {"a worktree stored with a trailing separator",
         (root_ / "repo" / "src").string(),
         {{"w1", (root_ / "repo").string() + "/"}},
         true},
        {"no worktrees", (root_ / "repo").string(), {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torvi_connectors::cwd_allowed(c.folder, c.worktrees), c.allowed) << c.name;
    }
}

}  // namespace

}  // namespace state_rules_test
