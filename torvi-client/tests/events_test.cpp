// Applying the service's events: the checks of each event, the cursor
// order, replays, every event type with its rules, and a failure that leaves
// the file, the view and the published value as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/workspace_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/reduce.h"

namespace torvi_client::events_test {
namespace {

using nlohmann::json;
using torvi::testing::FakeService;
using torvi::testing::FakeWorkspace;
using testing::dump_tables;

// The two sentences are spelled out here, so a change of their wording in the client fails these
// tests. The first answers an event that breaks a rule, the second an event that may be valid but
// does not fit the state held.
const std::string kUnsupported = "The workspace service returned unsupported data.";
const std::string kResync = "Workspace state requires synchronization.";
const std::string kWorkspace(FakeWorkspace::kWorkspaceId);
const std::string kActor(FakeWorkspace::kUserId);

// Small numbers stand for whole ids, in loose groups: tasks from 1, feedback from 10, bindings
// from 20, deliveries from 30. Events count from 1000, so an event id does not coincide with a row
// id.
std::string id(int n) { return testing::numbered_uuid(n); }
// Rows of the view at cursor 6.
const std::string kTask = id(1);
// Not in the seed. The tests use it for a task that has to be created, and for a resolution naming
// the wrong task.
const std::string kOtherTask = id(2);
const std::string kFeedback = id(10);
const std::string kBinding = id(20);
const std::string kProvided = id(30);   // binding kBinding, feedback kFeedback, "provided"
const std::string kQueued = id(31);     // another binding, feedback kFeedback, "queued"
const std::string kAcknowledged = id(32);  // binding kBinding, "acknowledged"
const std::string kGroupDelivery = id(40);
const std::string kOccurred = "2026-03-01T10:00:00Z";

// The starting state is chosen for the rules tested below: one feedback at version 2 and sequence
// 3, and three deliveries of that feedback that differ in binding and state. Changing a value here
// changes what many of the cases prove.
json seed() {
    const json ws = kWorkspace;
    const json delivery_base = {{"workspace_id", ws}};
    // Writes the id twice, as id and as delivery_id, which is also how a delivery that arrives
    // with an event is stored.
    auto delivery = [&](const std::string& delivery_id, const std::string& binding,
                        const char* state) {
        json row = delivery_base;
        row["id"] = delivery_id;
        row["delivery_id"] = delivery_id;
        row["binding_id"] = binding;
        row["feedback_id"] = kFeedback;
        row["state"] = state;
        return row;
    };
    // In these braces the innermost pairs make one row and the pair around them makes the list, so
    // a list of a single row still needs its own braces.
    return {{"workspace", {{"cursor", 6}, {"group_connection_version", 1}}},
            {"tasks", {{{"id", kTask}, {"workspace_id", ws}, {"title", "Ship"}}}},
            {"bindings", {{{"id", kBinding}, {"workspace_id", ws}, {"task_id", kTask}}}},
            {"feedback",
             {{{"id", kFeedback},
               {"workspace_id", ws},
               {"task_id", kTask},
               {"version", 2},
               {"created_at", "2026-01-01T00:00:01Z"},
               {"created_sequence", 3},
               {"review_status", "open"}}}},
            {"deliveries",
             {delivery(kProvided, kBinding, "provided"), delivery(kQueued, id(21), "queued"),
              delivery(kAcknowledged, kBinding, "acknowledged")}},
            {"group_deliveries",
             {{{"id", kGroupDelivery}, {"workspace_id", ws}, {"delivery_id", kGroupDelivery},
               {"state", "queued"}}}}};
}

// Counts up through the whole program, so every event gets an id of its own. A repeated id occurs
// only where a test puts one in on purpose.
int next_event_id = 1000;

// A valid event unless the caller says otherwise. The default cursor 7 is the one that follows the
// seed's 6. The cursor is taken as json and not as an integer so that 7.0 and -1 can be passed
// too.
json event(const std::string& type, json data, json cursor = 7) {
    return {{"type", type},
            {"workspace_id", kWorkspace},
            {"schema_version", 1},
            {"cursor", std::move(cursor)},
            {"event_id", id(next_event_id++)},
            {"data", std::move(data)},
            {"actor", {{"user_id", kActor}}},
            {"occurred_at", kOccurred}};
}

// Takes the base by value and returns the changed copy, so one event or resolution can serve many
// cases without being altered.
json with(json base, const std::string& member, json value) {
    base[member] = std::move(value);
    return base;
}

json without(json base, const std::string& member) {
    base.erase(member);
    return base;
}

// The pointer leads into the rows passed in, so it is good only while that view is alive and
// unchanged. It is null when no row has the id.
const json* find_row(const ServerRows& rows, const std::string& row_id) {
    for (const json& row : rows)
        if (row.value("id", "") == row_id) return &row;
    return nullptr;
}

// Looks only in the ordinary deliveries, so the group cases use find_row on their own list. A
// state stored as null cannot be read this way either, because value() throws when it has to turn
// null into text.
std::string state_of(const ClientView& view, const std::string& delivery) {
    const json* row = find_row(view.deliveries, delivery);
    return row ? row->value("state", "<no state>") : "<no row>";
}

// A coordinator on a fresh file holding the seed at cursor 6.
class Seeded : public testing::WorkspaceClient {
  public:
    // A constructor cannot use gtest's ASSERT macros, so a bad start aborts. The last call takes
    // away the view published by the snapshot; without it, a check that an event published nothing
    // would find that older view.
    Seeded() : WorkspaceClient(seed()) {
        if (WorkspaceClient::snapshot() != "ok" || coordinator().view()->cursor != 6) std::abort();
        published();
    }

    std::string apply(const json& e) {
        auto applied = coordinator().apply(e);
        return applied ? "ok" : applied.error().sentence();
    }
    // Gives the seen window as text, oldest first, in the form "7:<event id>;". The ids appear as
    // they are stored, so a change in their form would show.
    std::string seen() { return rows("SELECT cursor||':'||event_id FROM seen ORDER BY cursor"); }
};

// Every TEST_F gets a new object and so a new file at cursor 6. The table test below is a plain
// TEST because it needs a new file for every case, not one for all of them.
class Events : public ::testing::Test, public Seeded {};

TEST(EventTypes, EveryTypeAndRule) {
    using Check = std::function<void(const ClientView& before, const ClientView& after)>;
    const Check nothing = [](const ClientView&, const ClientView&) {};
    // Expects exact differences, so revisions(1, 0) means that the release revision rose by one
    // and the review revision stayed put. The inner lambda copies both numbers because it is used
    // after this one has returned.
    const auto revisions = [](std::int64_t release, std::int64_t review) {
        return [=](const ClientView& before, const ClientView& after) {
            EXPECT_EQ(after.release_revision - before.release_revision, release);
            EXPECT_EQ(after.review_revision - before.review_revision, review);
        };
    };
    // Fits the seed: the feedback exists, belongs to this task and is at version 2. The cases
    // below change or drop one member at a time, so each outcome has one cause.
    const json resolution = {{"task_id", kTask},
                             {"resolution_id", id(50)},
                             {"feedback_id", kFeedback},
                             {"feedback_version", 2},
                             {"resolution_version", 4},
                             {"resolved", true}};
    struct Case {
        const char* name;
        json event;
        std::string expected;
        // Called only for a case that expects "ok", with the view before the event and the one
        // published after it.
        Check check;
    };
    // The rows with 1.0, 2.0 and 7.0 show that the kind of number matters too: the json library's
    // own comparison calls 7.0 equal to 7, so comparing values alone would let them pass. A braced
    // event_id is accepted as a UUID, while "e-7" is not.
    const std::vector<Case> cases = {
        {"task.created", event("task.created", {{"task_id", kOtherTask}, {"title", "New"}}), "ok",
         [](const ClientView&, const ClientView& after) {
             // The row takes its id from task_id, which is then dropped, its workspace from the
             // event around the data, and a default status. The release revision is 6 here, while
             // an updated task takes it to at least 7.
             const json* task = find_row(after.tasks, kOtherTask);
             ASSERT_NE(task, nullptr);
             EXPECT_EQ((*task)["workspace_id"], kWorkspace);
             EXPECT_FALSE(task->contains("task_id"));
             EXPECT_EQ((*task)["status"], "todo");  // normalised
             EXPECT_EQ(after.cursor, 7);
             EXPECT_EQ(after.release_revision, 6);
         }},
        {"task.updated", event("task.updated", {{"task_id", kTask}, {"title", "Shipped"}}), "ok",
         [](const ClientView& before, const ClientView& after) {
             EXPECT_EQ((*find_row(after.tasks, kTask))["title"], "Shipped");
             // The larger of one more and the event's cursor.
             EXPECT_EQ(after.release_revision, std::max<std::int64_t>(before.release_revision + 1, 7));
             // From a revision of 6 this gives max(7, 7) = 7, and from 9 it would give 10. The
             // revision therefore always rises and never lags behind the cursor.
             EXPECT_EQ(after.review_revision, std::max<std::int64_t>(before.review_revision + 1, 7));
         }},
        {"task.created without a UUID", event("task.created", {{"task_id", "T1"}}), kUnsupported,
         nothing},
        {"task.created without data", without(event("task.created", {}), "data"), kUnsupported,
         nothing},
        {"session.registered", event("session.registered", {{"session_id", id(60)}}), "ok",
         [](const ClientView&, const ClientView& after) {
             EXPECT_NE(find_row(after.sessions, id(60)), nullptr);
         }},
        {"binding.changed",
         event("binding.changed",
               {{"binding_id", kBinding},
                {"active", false},
                {"deliveries",
                 {{{"delivery_id", id(33)}, {"binding_id", kBinding}, {"state", "queued"}}}}}),
         "ok",
         [](const ClientView&, const ClientView& after) {
             // A changed binding makes its open deliveries obsolete, so the provided one is
             // superseded. The queued one belongs to another binding, and the acknowledged one is
             // finished, so both stay.
             EXPECT_EQ(state_of(after, kProvided), "superseded");
             EXPECT_EQ(state_of(after, kQueued), "queued");  // another binding
             EXPECT_EQ(state_of(after, kAcknowledged), "acknowledged");
             // This delivery is queued and on the changed binding, yet it is not superseded. The
             // old rows have to be superseded before the event's own deliveries are added, or the
             // new one would be lost at once.
             EXPECT_EQ(state_of(after, id(33)), "queued");
             EXPECT_EQ((*find_row(after.deliveries, id(33)))["delivery_id"], id(33));
             EXPECT_EQ((*find_row(after.bindings, kBinding))["active"], false);
             // The deliveries became rows of their own and must not be kept a second time inside
             // the binding.
             EXPECT_FALSE(find_row(after.bindings, kBinding)->contains("deliveries"));
         }},
        {"binding.changed with deliveries 5",
         event("binding.changed", {{"binding_id", kBinding}, {"deliveries", 5}}), kUnsupported,
         nothing},
        {"binding.changed without deliveries", event("binding.changed", {{"binding_id", kBinding}}),
         kUnsupported, nothing},
        {"binding.changed with a bad delivery",
         event("binding.changed",
               {{"binding_id", kBinding}, {"deliveries", {{{"delivery_id", id(33)}}, 7}}}),
         kUnsupported, nothing},
        {"group.binding.changed",
         event("group.binding.changed",
               {{"binding_id", id(22)}, {"deliveries", {{{"delivery_id", id(41)}}}}}),
         "ok",
         [](const ClientView&, const ClientView& after) {
             // Group events have separate lists. The binding and its delivery land there, and the
             // ordinary bindings still hold only the seed's row.
             EXPECT_NE(find_row(after.group_bindings, id(22)), nullptr);
             EXPECT_NE(find_row(after.group_deliveries, id(41)), nullptr);
             EXPECT_EQ(after.bindings.size(), 1u);
         }},
        {"feedback.created without created_at and created_sequence",
         event("feedback.created",
               {{"feedback_id", id(11)}, {"task_id", kTask}, {"body", "Hi"}, {"delivery", nullptr}}),
         "ok",
         [](const ClientView&, const ClientView& after) {
             // ASSERT here, because the next line indexes the second row and must not run on a
             // shorter list.
             ASSERT_EQ(after.feedback.size(), 2u);
             const json& created = after.feedback[1];  // sequence 7 after sequence 3
             EXPECT_EQ(created["id"], id(11));
             // What the data leaves out is filled from the event: the time from occurred_at, the
             // sequence from the cursor, which is 7, and the author from the actor.
             EXPECT_EQ(created["created_at"], kOccurred);
             EXPECT_EQ(created["created_sequence"], 7);
             EXPECT_EQ(created["author_user_id"], kActor);
             // The null delivery says that there is none. It is accepted, but not stored on the
             // feedback.
             EXPECT_FALSE(created.contains("delivery"));
         }},
        {"feedback.created with its delivery, sorted in",
         event("feedback.created", {{"feedback_id", id(12)},
                                    {"created_sequence", 1},
                                    {"author_user_id", "someone else"},
                                    {"delivery", {{"delivery_id", id(34)}, {"state", "queued"}}}}),
         "ok",
         [](const ClientView&, const ClientView& after) {
             ASSERT_EQ(after.feedback.size(), 2u);
             // Sequence 1 sorts before the seed's 3, so the new row goes to the front and not to
             // the end.
             EXPECT_EQ(after.feedback[0]["id"], id(12));
             // The event's actor decides the author. The name given in the data is overwritten,
             // not trusted.
             EXPECT_EQ(after.feedback[0]["author_user_id"], kActor);
             EXPECT_EQ(state_of(after, id(34)), "queued");
         }},
        {"feedback.created without a delivery member",
         event("feedback.created", {{"feedback_id", id(11)}}), kUnsupported, nothing},
        {"feedback.created without an actor",
         without(event("feedback.created", {{"feedback_id", id(11)}, {"delivery", nullptr}}),
                 "actor"),
         "ok",
         [](const ClientView&, const ClientView& after) {
             // A missing actor does not refuse the event; the author is stored as null.
             EXPECT_EQ((*find_row(after.feedback, id(11)))["author_user_id"], nullptr);
         }},
        {"feedback.updated keeps where the row sits",
         event("feedback.updated", {{"feedback_id", kFeedback},
                                    {"body", "Edited"},
                                    {"created_sequence", 99},
                                    {"created_at", "2030-01-01T00:00:00Z"},
                                    {"delivery", nullptr}}),
         "ok",
         [](const ClientView&, const ClientView& after) {
             const json& updated = *find_row(after.feedback, kFeedback);
             // The event carries sequence 99 and a later time, but both keep their first values,
             // so an edit cannot move the feedback in the list.
             EXPECT_EQ(updated["created_sequence"], 3);
             EXPECT_EQ(updated["created_at"], "2026-01-01T00:00:01Z");
             EXPECT_EQ(updated["body"], "Edited");
             EXPECT_FALSE(updated.contains("author_user_id"));
             // Here the deliveries are matched by feedback and not by binding, so the open ones of
             // both bindings are superseded. Only the acknowledged one keeps its state.
             EXPECT_EQ(state_of(after, kProvided), "superseded");
             EXPECT_EQ(state_of(after, kQueued), "superseded");
             EXPECT_EQ(state_of(after, kAcknowledged), "acknowledged");
         }},
        {"delivery.provided", event("delivery.provided", {{"delivery_id", kAcknowledged},
                                                          {"state", "provided"}}),
         "ok",
         [](const ClientView&, const ClientView& after) {
             // The state is taken as the event gives it, even when that leads back from
             // acknowledged to provided.
             EXPECT_EQ(state_of(after, kAcknowledged), "provided");
         }},
        {"delivery.acknowledged without a state",
         event("delivery.acknowledged", {{"delivery_id", kProvided}}), "ok",
         [](const ClientView&, const ClientView& after) {
             // A missing state is stored as null and does not leave the old "provided" in place.
             // The row is read directly because state_of would throw on the null.
             EXPECT_EQ((*find_row(after.deliveries, kProvided))["state"], nullptr);
         }},
        {"delivery.acknowledged of an unknown delivery",
         event("delivery.acknowledged", {{"delivery_id", id(39)}, {"state", "acknowledged"}}),
         kResync, nothing},
        {"group.delivery.changed",
         event("group.delivery.changed", {{"delivery_id", kGroupDelivery}, {"state", "provided"}}),
         "ok",
         [](const ClientView&, const ClientView& after) {
             // The group row takes the state like an ordinary one. The two differ for an unknown
             // id: an ordinary delivery asks for synchronization, a group delivery is refused as
             // unsupported data.
             EXPECT_EQ((*find_row(after.group_deliveries, kGroupDelivery))["state"], "provided");
         }},
        {"group.delivery.changed of an unknown delivery",
         event("group.delivery.changed", {{"delivery_id", id(39)}, {"state", "provided"}}),
         kUnsupported, nothing},
        {"group.feedback.created",
         event("group.feedback.created",
               {{"feedback_id", id(13)}, {"created_at", "x"}, {"delivery", {{"delivery_id", id(42)}}}}),
         "ok",
         [](const ClientView&, const ClientView& after) {
             const json* created = find_row(after.group_feedback, id(13));
             ASSERT_NE(created, nullptr);
             // The "x" in the data is replaced by the event's time, so it is never stored. Unlike
             // ordinary feedback, a group feedback must bring a delivery: the next case refuses
             // null.
             EXPECT_EQ((*created)["created_at"], kOccurred);
             EXPECT_NE(find_row(after.group_deliveries, id(42)), nullptr);
         }},
        {"group.feedback.created with a null delivery",
         event("group.feedback.created", {{"feedback_id", id(13)}, {"delivery", nullptr}}),
         kUnsupported, nothing},
        {"release.changed", event("release.changed", {{"release_id", id(70)}, {"plan_version", 1}}),
         "ok", revisions(1, 0)},
        {"release.changed with plan_version 0",
         event("release.changed", {{"release_id", id(70)}, {"plan_version", 0}}), kUnsupported,
         nothing},
        {"release.changed with plan_version 1.0",
         event("release.changed", {{"release_id", id(70)}, {"plan_version", json::parse("1.0")}}),
         kUnsupported, nothing},
        {"review.changed with only feedback_id",
         event("review.changed", {{"task_id", kTask}, {"feedback_id", kFeedback}}), kUnsupported,
         nothing},
        {"review.changed with request_id and decision_id",
         event("review.changed", {{"task_id", kTask}, {"request_id", id(80)}, {"decision_id", id(81)}}),
         "ok", revisions(0, 1)},
        {"review.changed with decision_id alone",
         event("review.changed", {{"task_id", kTask}, {"checkpoint_id", id(82)}, {"decision_id", id(81)}}),
         kUnsupported, nothing},
        {"review.changed with a null checkpoint_id",
         event("review.changed", {{"task_id", kTask}, {"checkpoint_id", nullptr}, {"request_id", id(80)}}),
         kUnsupported, nothing},
        {"review.changed without a task", event("review.changed", {{"request_id", id(80)}}),
         kUnsupported, nothing},
        {"a resolution of the stored version", event("review.changed", resolution), "ok",
         [](const ClientView& before, const ClientView& after) {
             const json& row = *find_row(after.feedback, kFeedback);
             // "resolved": true turns the seed's "open" into "resolved". Who did it and when come
             // from the event around the data, not from the resolution.
             EXPECT_EQ(row["review_status"], "resolved");
             EXPECT_EQ(row["resolution_version"], 4);
             EXPECT_EQ(row["resolution_actor_user_id"], kActor);
             EXPECT_EQ(row["resolution_at"], kOccurred);
             EXPECT_EQ(after.review_revision, std::max<std::int64_t>(before.review_revision + 1, 7));
         }},
        {"a resolution of another feedback_version",
         event("review.changed", with(resolution, "feedback_version", 3)), "ok",
         [](const ClientView& before, const ClientView& after) {
             // The resolution is for version 3 while the row is at 2, so the row stays as it was.
             // The event is still accepted: the cursor moves on and the review revision rises, and
             // the same goes for a resolution of unknown feedback.
             EXPECT_EQ(*find_row(after.feedback, kFeedback), *find_row(before.feedback, kFeedback));
             EXPECT_GT(after.review_revision, before.review_revision);
         }},
        {"a resolution of a feedback_version 2.0",
         event("review.changed", with(resolution, "feedback_version", json::parse("2.0"))),
         kUnsupported, nothing},
        {"a resolution on another task",
         event("review.changed", with(resolution, "task_id", kOtherTask)), kUnsupported, nothing},
        {"a resolution without resolved", event("review.changed", without(resolution, "resolved")),
         kUnsupported, nothing},
        {"a resolution of unknown feedback",
         event("review.changed", with(resolution, "feedback_id", id(19))), "ok",
         revisions(0, 1)},
        {"review.repository_registered",
         event("review.repository_registered", {{"repository_id", id(90)}}), "ok",
         revisions(0, 1)},
        {"review.repository_registered without a UUID",
         event("review.repository_registered", {{"repository_id", "r"}}), kUnsupported, nothing},
        {"another type", event("task.deleted", {{"task_id", kTask}}), kUnsupported, nothing},
        {"a type that is no text", with(event("task.created", {{"task_id", kOtherTask}}), "type", 5),
         kUnsupported, nothing},
        {"another workspace",
         with(event("task.created", {{"task_id", kOtherTask}}), "workspace_id",
              "1b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60"),
         kUnsupported, nothing},
        {"schema_version 2", with(event("task.created", {{"task_id", kOtherTask}}), "schema_version", 2),
         kUnsupported, nothing},
        {"schema_version 1.0",
         with(event("task.created", {{"task_id", kOtherTask}}), "schema_version", json::parse("1.0")),
         kUnsupported, nothing},
        {"cursor 7.0", event("task.created", {{"task_id", kOtherTask}}, json::parse("7.0")),
         kUnsupported, nothing},
        {"cursor -1", event("task.created", {{"task_id", kOtherTask}}, -1), kUnsupported, nothing},
        {"cursor 0", event("task.created", {{"task_id", kOtherTask}}, 0), kUnsupported, nothing},
        {"an event_id that is no UUID",
         with(event("task.created", {{"task_id", kOtherTask}}), "event_id", "e-7"), kUnsupported,
         nothing},
        {"a braced event_id",
         with(event("task.created", {{"task_id", kOtherTask}}), "event_id",
              "{" + id(999) + "}"),
         "ok", nothing},
        {"no event", json(nullptr), kUnsupported, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own file holding the same state at cursor 6.
        Seeded w;
        // Copies the view itself and not the shared pointer, so that the comparison after the
        // event is against the old values.
        const ClientView before = *w.coordinator().view();
        const std::string tables_before = w.tables();
        EXPECT_EQ(w.apply(c.event), c.expected);
        if (c.expected == "ok") {
            // Taking the published view also removes it, so it is taken once and kept for all the
            // checks. It must equal the view the coordinator now holds.
            const auto after = w.published();
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(*after, *w.coordinator().view());
            EXPECT_EQ(after->cursor, 7);
            c.check(before, *after);
        } else {
            // A refused event must leave no trace in any of the three places: nothing published,
            // the same view in memory and the same rows in the file.
            EXPECT_FALSE(w.published().has_value());
            EXPECT_EQ(*w.coordinator().view(), before);
            EXPECT_EQ(w.tables(), tables_before);
        }
    }
}

TEST_F(Events, CursorOrderAndReplays) {
    // An id with letters, to show that another form of it is another id.
    const json first = with(event("task.created", {{"task_id", kOtherTask}}, 7), "event_id",
                            "aaaaaaaa-0000-4000-8000-00000000000b");
    EXPECT_EQ(apply(first), "ok");
    // One entry, holding the cursor and the id exactly as the event gave them. The replay checks
    // below depend on this entry.
    EXPECT_EQ(seen(), "7:" + first["event_id"].get<std::string>() + ";");
    ASSERT_TRUE(published().has_value());

    // At or below the cursor: already reflected, nothing changes.
    const std::string held = tables();
    // Both events have ids not seen before, so it is the cursor alone, 7 and then 2 against a held
    // 7, that marks them as old. They succeed without touching the title or adding the task.
    EXPECT_EQ(apply(event("task.updated", {{"task_id", kOtherTask}, {"title", "Again"}}, 7)), "ok");
    EXPECT_EQ(apply(event("task.created", {{"task_id", id(3)}}, 2)), "ok");
    EXPECT_FALSE(published().has_value());
    EXPECT_EQ(tables(), held);

    // A gap.
    EXPECT_EQ(apply(event("task.created", {{"task_id", id(3)}}, 9)), kResync);
    // The next cursor with an id already seen.
    EXPECT_EQ(apply(with(event("task.created", {{"task_id", id(3)}}, 8), "event_id",
                         first["event_id"])),
              kResync);
    EXPECT_FALSE(published().has_value());
    EXPECT_EQ(tables(), held);
    EXPECT_EQ(coordinator().view()->cursor, 7);

    // The id exactly as received: another form of a seen id is not the same id.
    std::string upper = first["event_id"];
    // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The cursor is still 7 after the two refusals, so 8 is accepted here. The same letters in
    // upper case count as a new id.
    EXPECT_EQ(apply(with(event("task.created", {{"task_id", id(3)}}, 8), "event_id", upper)), "ok");
}

TEST_F(Events, ABacklogIsSavedUpToItsFirstFailure) {
    std::vector<json> backlog;
    // Cursor 10 is missing. Events 7, 8 and 9 can be applied, 11 fails, and 12 and 13 come after
    // the failure and are not reached.
    for (std::int64_t cursor : {7, 8, 9, 11, 12, 13})
        backlog.push_back(event("task.updated", {{"task_id", kTask}, {"step", cursor}}, cursor));
    auto applied = coordinator().apply_events(backlog);
    ASSERT_FALSE(applied.has_value());
    // The run reports the failure although three of its events were saved, so a caller must not
    // take an error to mean that nothing changed.
    EXPECT_EQ(applied.error().sentence(), kResync);
    std::string expected_seen;
    // The seen window holds the three applied events and none of the later ones.
    for (int i = 0; i < 3; ++i)
        expected_seen += std::to_string(7 + i) + ":" + backlog[i]["event_id"].get<std::string>() + ";";
    EXPECT_EQ(seen(), expected_seen);
    const auto view = published();
    ASSERT_TRUE(view.has_value());
    // The view to be taken is the one after the last good event, with cursor 9 and step 9. The
    // second call finds nothing more, so no other view follows for the failed part.
    EXPECT_EQ(view->cursor, 9);
    EXPECT_EQ((*find_row(view->tasks, kTask))["step"], 9);
    EXPECT_FALSE(published().has_value());

    // An id repeated inside one run counts as seen; the event before it stays applied.
    const json again = event("task.created", {{"task_id", id(3)}}, 10);
    // The second event also has no usable data, which alone would give the unsupported sentence.
    // The answer is the one for synchronization, so the id is checked against the seen ones before
    // the data is read.
    EXPECT_EQ(coordinator().apply_events({again, with(event("task.created", {}, 11), "event_id",
                                                     again["event_id"])})
                  .error()
                  .sentence(),
              kResync);
    EXPECT_EQ(coordinator().view()->cursor, 10);

    // A fold that fails halfway (after superseding) keeps none of its own
    // changes, and the events before it stay applied.
    const json renamed = event("task.updated", {{"task_id", kTask}, {"title", "Renamed"}}, 11);
    // The binding event follows correctly at cursor 12 and fails only over its deliveries, which
    // are the number 5 and not a list.
    auto halfway = coordinator().apply_events(
        {renamed, event("binding.changed", {{"binding_id", kBinding}, {"deliveries", 5}}, 12)});
    ASSERT_FALSE(halfway.has_value());
    EXPECT_EQ(halfway.error().sentence(), kUnsupported);
    const auto kept = coordinator().view();
    EXPECT_EQ(kept->cursor, 11);
    EXPECT_EQ((*find_row(kept->tasks, kTask))["title"], "Renamed");
    // Had the failed event left part of its work behind, this delivery would be "superseded". The
    // rename before it is kept, so the undoing covers one event and not the run.
    EXPECT_EQ(state_of(*kept, kProvided), "provided");

    // A failing first event saves nothing.
    const std::string held = tables();
    // The cursor 12 is the expected one, so the task id "x" is what fails, with no good event
    // before it to save.
    EXPECT_FALSE(coordinator().apply_events({event("task.created", {{"task_id", "x"}}, 12)}));
    EXPECT_EQ(tables(), held);
    // An empty run is a success that changes nothing.
    published();
    // The call just before this takes the view left by the earlier runs, so the last check can
    // only see what the empty run publishes.
    EXPECT_TRUE(coordinator().apply_events({}).has_value());
    EXPECT_FALSE(published().has_value());
}

TEST(Supersede, OnlyProvidedAndQueuedRowsWhoseMemberEqualsTheValue) {
    // Each row differs from a match in one way: a finished state, 3.0 for 3, no binding_id, a null
    // one, or a capital in the state. Only the first two should match the value 3.
    ServerRows rows = {
        {{"id", "a"}, {"binding_id", 3}, {"state", "provided"}},
        {{"id", "b"}, {"binding_id", 3}, {"state", "queued"}},
        {{"id", "c"}, {"binding_id", 3}, {"state", "acknowledged"}},
        {{"id", "d"}, {"binding_id", json::parse("3.0")}, {"state", "queued"}},
        {{"id", "e"}, {"state", "queued"}},
        {{"id", "f"}, {"binding_id", nullptr}, {"state", "provided"}},
        {{"id", "g"}, {"binding_id", 3}, {"state", "Provided"}},
    };
    // The rows hold 3 as a signed integer and the value is unsigned. They count as equal, while
    // the floating-point 3.0 in row "d" does not.
    supersede(rows, "binding_id", json(std::uint64_t{3}));
    std::string states;
    // Joins the states in row order, a to g, so one comparison shows both the rows that changed
    // and those that must not.
    for (const json& row : rows) states += row["state"].get<std::string>() + ",";
    EXPECT_EQ(states, "superseded,superseded,acknowledged,queued,queued,provided,Provided,");
    // A null value matches row "f", which holds null, and also row "e", which has no such member.
    // Rows "a" and "b" stay superseded from the first call, and "d" is still queued.
    supersede(rows, "binding_id", nullptr);
    states.clear();
    for (const json& row : rows) states += row["state"].get<std::string>() + ",";
    EXPECT_EQ(states, "superseded,superseded,acknowledged,queued,superseded,superseded,Provided,");
}

}  // namespace
}  // namespace torvi_client::events_test
