// Every rule of the review reply checks, one row each: a valid reply from the
// builders passes, the row breaks exactly one field, and the check must give
// the row's answer (the failure always the one sentence, the reply unchanged).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reviews/reply_builders.h"
#include "torvi/json/strict_equal.h"
#include "torvi_client/reviews/checks.h"
#include "torvi_client/sentences.h"

namespace torvi_client::reviews::reply_checks_test {
namespace {

using namespace reply_builders;
using Change = std::function<void(Reply&)>;

// One case of a rule table. The base is a function and not a finished reply, so rows share nothing
// and a change made by one cannot leak into the next.
struct Row {
    std::string name;
    std::function<Reply()> base;
    // Runs after the base has passed, and may alter the reply, the query or both.
    Change change;
    // The expected answer for the changed reply; rows with true pin down what the checks must
    // tolerate, such as the last value inside a limit.
    bool passes;
};

// A pointer that is not empty must begin with a slash, or the constructor throws. "/items/0/id"
// names the id of the first item.
json::json_pointer at(const std::string& pointer) { return json::json_pointer(pointer); }

// The captures are copies because the change runs long after these parameters are gone. Writing
// through a pointer creates a missing object member, which is how rows add undeclared keys:
// set("/decision/extra", 1) needs no extra key to be there first.
Change set(std::string pointer, json value) {
    return [=](Reply& r) { r.reply[at(pointer)] = value; };
}
// Finds the parent and erases the last part of the pointer by name, so the parent has to be an
// object. For "/items" the parent is the reply itself. Erasing a name that is not there is no
// error and leaves the reply as it was.
Change drop(std::string pointer) {
    return [=](Reply& r) {
        const auto p = at(pointer);
        r.reply[p.parent_pointer()].erase(p.back());
    };
}
// Swaps the question and leaves the reply alone, for rules that compare the two. The query still
// goes through its reader, so it must be well formed.
Change ask(json query) {
    return [=](Reply& r) { r.query = request_from<ReviewQuery>(query); };
}
// For two fields that have to agree. Breaking one alone would fail on the disagreement and prove
// nothing about the rule under test; a version of 0, for instance, has to go into the record and
// its snapshot together.
Change both(Change first, Change second) {
    return [=](Reply& r) {
        first(r);
        second(r);
    };
}
// The reply one step past a limit, in place of the base reply at it.
Change replace(std::function<Reply()> made) {
    // Query and reply are both exchanged. The builder runs only when the row is applied, after the
    // smaller base reply has passed.
    return [=](Reply& r) { r = made(); };
}
// For changes that a single pointer cannot express, such as erasing an array element, altering
// several members or turning the whole reply into an array.
Change edit(std::function<void(json&)> change) {
    return [=](Reply& r) { change(r.reply); };
}

// The letter takes two bytes in UTF-8, so 4,096 of them are 8,192 bytes. A note of that length has
// to pass, which shows that the limit counts characters; a limit of 4,096 bytes would refuse it.
std::string letters(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "é";
    return text;
}

// A request view whose scope holds `checkpoints` checkpoint entries and
// `missing` missing ones, with `unresolved` unresolved keys; the outcome is
// the one its two approvals give.
void scope(json& view, int checkpoints, int missing, int unresolved) {
    // Entries and expected heads are built in step, one head for each entry and with the same
    // repository id, because a head outside the scope is refused. scope(v, 1, 1, 0) gives one
    // checkpoint entry whose head names uuid_of(600) and one missing entry whose head is null.
    auto& request = view["request"];
    json entries = json::array();
    json heads = json::array();
    for (int i = 0; i < checkpoints + missing; ++i) {
        const auto repository = uuid_of(500 + i);
        if (i < checkpoints) {
            // The two revisions use the two accepted lengths, 40 and 64 digits, so both forms are
            // exercised by the rows that pass.
            entries.push_back({{"disposition", "checkpoint"},
                               {"repository_id", repository},
                               {"repository_key", "github.com/acme/r" + std::to_string(i)},
                               {"checkpoint_id", uuid_of(600 + i)},
                               {"base_revision", std::string(40, '1')},
                               {"head_revision", std::string(64, '2')},
                               {"content_hash", std::string(64, 'a')}});
            heads.push_back({{"repository_id", repository}, {"checkpoint_id", uuid_of(600 + i)}});
        } else {
            entries.push_back({{"disposition", "missing"},
                               {"repository_id", repository},
                               {"repository_key", "github.com/acme/r" + std::to_string(i)},
                               {"reason", "Not published"}});
            heads.push_back({{"repository_id", repository}, {"checkpoint_id", nullptr}});
        }
    }
    // Unresolved keys stand in a list of their own with neither an entry nor a head, but they
    // count towards the same limit of 32 as the entries.
    json keys = json::array();
    for (int i = 0; i < unresolved; ++i)
        keys.push_back({{"repository_key", "github.com/acme/u" + std::to_string(i)}, {"reason", "Unshared"}});
    request["repository_scope"] = entries;
    request["expected_heads"] = heads;
    request["unresolved_repository_keys"] = keys;
    // Overwrites the outcome of the sample. A row that also calls decisions() has to call it after
    // this function, or the outcome it wants to test is lost here.
    view["outcome"] = (missing || unresolved) ? "partial_review" : "approved_for_scope";
}

// Effective decisions of distinct reviewers, with matching counts.
void decisions(json& view, int approvals, int changes, std::string outcome) {
    // Approvals come first, then change requests. Decision ids start at 10000 and reviewers at
    // 20000, so even the 1,001 decisions of the limit row, which end at 11000, do not run into the
    // reviewer ids.
    json listed = json::array();
    for (int i = 0; i < approvals + changes; ++i)
        listed.push_back({{"id", uuid_of(10000 + i)},
                          {"actor_user_id", uuid_of(20000 + i)},
                          {"decision", i < approvals ? "approve" : "changes_requested"},
                          {"created_sequence", 1 + i},
                          {"created_at", "2026-03-02T10:00:00Z"}});
    view["effective_decisions"] = listed;
    // The counts follow the list, so a row built here fails on its size or its outcome and not on
    // a count that disagrees.
    view["effective_decision_counts"] = {{"approve", approvals}, {"changes_requested", changes}};
    // Taken from the caller as it is, so that rows can also state an outcome that does not follow
    // from the decisions.
    view["outcome"] = outcome;
}

// Has the same effect as edit().
Change view_edit(std::function<void(json&)> change) {
    return [=](Reply& r) { change(r.reply); };
}

// The request view inside a "requests" page item, for rules that need the
// query's task id.
Change first_item(std::function<void(json&)> change) {
    // Needs a page with at least one item, which the default count of 2 gives.
    return [=](Reply& r) { change(r.reply["items"][0]); };
}

// Each row is checked twice, once as built and once after its change. The first pass proves that
// the failure of the second comes from the change and not from a base that was already broken.
void check_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        auto made = row.base();
        const auto valid = validate_query(made.query, made.reply, kWorkspace);
        // ASSERT leaves this function at once, so the rows after a broken base are not run. The
        // calling test goes on, which lets PageRules still try its remaining kinds.
        ASSERT_TRUE(valid.has_value()) << row.name << ": the base reply fails";
        row.change(made);
        // Copied after the change and before the check, so the comparison below sees only what the
        // check itself did to the reply.
        const auto before = made.reply;
        const auto checked = validate_query(made.query, made.reply, kWorkspace);
        EXPECT_EQ(checked.has_value(), row.passes) << row.name;
        if (!checked) {
            // Whatever rule was broken, the error has to carry the same sentence, so a row can
            // tell that a check failed but not which one.
            EXPECT_EQ(checked.error().sentence(), sentences::unsupported_data) << row.name;
        }
        // The library's own == calls 3 and 3.0 equal, so a number rewritten into another form
        // would slip past it.
        EXPECT_TRUE(torvi::json::strict_equal(before, made.reply)) << row.name << ": reply changed";
    }
}

// Runs the builders at their default sizes. EXPECT does not stop the loop, so one broken builder
// does not hide another, and the dump shows the reply that failed.
TEST(ReviewReplyChecks, EveryBuiltReplyPasses) {
    for (const auto& made :
         {requests_reply(), request_reply(), decision_reply(), resolution_event_reply(), decisions_reply(),
          thread_resolution_reply(), thread_resolutions_reply(), repositories_reply(), task_reply(),
          heads_reply(), checkpoint_reply(), context_reply()}) {
        const auto checked = validate_query(made.query, made.reply, kWorkspace);
        EXPECT_TRUE(checked.has_value()) << made.reply.dump();
    }
}

// Tests the fields that say who made a record and when, on a decision. The workspace is compared
// as text with the workspace passed to the check, so the same UUID in upper case fails. A sequence
// starts at 1, and a device id one character short of 36 is refused.
TEST(ReviewReplyChecks, ActorRecordRules) {
    const auto base = [] { return decision_reply(); };
    check_rows({
        {"id not UUID text", base, set("/decision/id", "7e6d5c4b"), false},
        {"actor user empty", base, set("/decision/actor_user_id", ""), false},
        {"actor device of 35 characters", base,
         set("/decision/actor_device_id", "c3d4e5f6-a7b8-4901-8cde-f0123456789"), false},
        {"created sequence 0", base, set("/decision/created_sequence", 0), false},
        {"workspace in upper case", base,
         set("/decision/workspace_id", "8E1F2A3B-4C5D-4E6F-8A7B-9C0D1E2F3A4B"), false},
        {"role admin", base, set("/decision/actor_role", "admin"), false},
        {"role member", base, set("/decision/actor_role", "member"), true},
        {"role owner", base, set("/decision/actor_role", "owner"), true},
        {"credential class agent", base, set("/decision/credential_class", "agent"), false},
        {"created at empty", base, set("/decision/created_at", ""), false},
    });
}

TEST(ReviewReplyChecks, DecisionRules) {
    // Asks for one decision by its id. Such a query says nothing about the review request, so
    // request_id is judged here by its form alone.
    const auto base = [] { return decision_reply(); };
    // The page query names a request id, so this is the base for rows where a decision has to
    // belong to the request asked about. There the same id in upper case fails, although its form
    // is accepted.
    const auto page = [] { return decisions_reply(); };
    // Undeclared keys are refused inside the decision but tolerated beside it. A previous decision
    // may be null or absent, with the same result. The number 9223372036854775808 is one more than
    // a signed 64-bit integer holds. The coverage hash may be in upper case, as only its form of
    // 64 hex digits is tested, while the decision id asked for is compared as text.
    check_rows({
        {"missing member", base, drop("/decision/coverage_hash"), false},
        {"decision of wrong type", base, set("/decision/decision", 1), false},
        {"sequence beyond 64 bits", base, set("/decision/created_sequence", 9223372036854775808u), false},
        {"undeclared key inside", base, set("/decision/extra", 1), false},
        {"extra top-level member", base, set("/served_at", "now"), true},
        {"request id not UUID text", base, set("/decision/request_id", "r"), false},
        {"previous decision not UUID text", base, set("/decision/previous_decision_id", "p"), false},
        {"previous decision null", base, set("/decision/previous_decision_id", nullptr), true},
        {"previous decision absent", base, drop("/decision/previous_decision_id"), true},
        {"decision of another request on its page", page,
         first_item([](json& d) { d["request_id"] = kDecision; }), false},
        {"request id in upper case on its page", page,
         first_item([](json& d) { d["request_id"] = "5D4C3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A"; }), false},
        {"coverage hash in upper case", base, set("/decision/coverage_hash", std::string(64, 'F')), true},
        {"coverage hash of 63 digits", base, set("/decision/coverage_hash", std::string(63, 'f')), false},
        {"decision reject", base, set("/decision/decision", "reject"), false},
        {"decision changes requested", base, set("/decision/decision", "changes_requested"), true},
        {"note of 4,096 two-byte letters", base, set("/decision/note", letters(4096)), true},
        {"note of 4,097 two-byte letters", base, set("/decision/note", letters(4097)), false},
        {"note null", base, set("/decision/note", nullptr), true},
        {"another decision than asked", base, ask({{"kind", "decision"}, {"decision_id", kRequest}}), false},
        {"asked in upper case", base,
         ask({{"kind", "decision"}, {"decision_id", "7E6D5C4B-3A29-4817-A6F5-E4D3C2B1A098"}}), false},
        {"reply not an object", base, edit([](json& r) { r = json::array(); }), false},
    });
}

TEST(ReviewReplyChecks, ResolutionRules) {
    // The event carries a snapshot of its feedback, and id, workspace and version of that snapshot
    // are each tested against the event or the workspace.
    const auto base = [] { return resolution_event_reply(); };
    // A query for one event names only the event's id, so whether the event belongs to the right
    // feedback can be tested on a page alone.
    const auto page = [] { return thread_resolutions_reply(); };
    // Version 4.0 fails although it equals 4 as a number: a version has to be written as an
    // integer. For the row with version 0 the snapshot is changed too, so the pair still agrees
    // and only the lower bound of 1 is broken.
    check_rows({
        {"undeclared key inside", base, set("/resolution/extra", true), false},
        {"snapshot missing", base, drop("/resolution/feedback_snapshot"), false},
        {"actor role missing", base, drop("/resolution/actor_role"), false},
        {"feedback id not UUID text", base, set("/resolution/feedback_id", "f"), false},
        {"snapshot without task", base, drop("/resolution/feedback_snapshot/task_id"), false},
        {"event of another feedback on its page", page,
         first_item([](json& e) {
             // Event and snapshot move to the other feedback together. They still agree with each
             // other, which leaves the feedback id of the query as the one thing they contradict.
             e["feedback_id"] = kRequest;
             e["feedback_snapshot"]["id"] = kRequest;
         }),
         false},
        {"snapshot of another feedback", base, set("/resolution/feedback_snapshot/id", kRequest), false},
        {"snapshot of another workspace", base, set("/resolution/feedback_snapshot/workspace_id", kTask), false},
        {"snapshot version differs", base, set("/resolution/feedback_snapshot/version", 5), false},
        {"snapshot version 4.0", base, set("/resolution/feedback_snapshot/version", 4.0), false},
        {"feedback version 0", base,
         both(set("/resolution/feedback_version", 0), set("/resolution/feedback_snapshot/version", 0)), false},
        {"resolution version 0", base, set("/resolution/resolution_version", 0), false},
        {"note of 4,096 two-byte letters", base, set("/resolution/note", letters(4096)), true},
        {"note of 4,097 two-byte letters", base, set("/resolution/note", letters(4097)), false},
        {"another event than asked", base,
         ask({{"kind", "thread_resolution_event"}, {"resolution_id", kRequest}}), false},
        {"extra top-level member", base, set("/more", 1), true},
    });
}

// The largest table, as a request view has the most parts that must agree: the request with its
// task snapshot, the scope with its expected heads, the decisions with their counts, and the
// outcome with all of these. The rows on outcomes show the order of precedence: a change request
// comes first, then a partial scope, then pending or approved by whether there is an approval.
TEST(ReviewReplyChecks, RequestViewRules) {
    // The sample behind this base has a partial scope and two approvals, which is why rows that
    // enlarge the decision list without touching the scope state partial_review.
    const auto base = [] { return request_reply(); };
    const auto page = [] { return requests_reply(); };
    // Entries and unresolved keys share one limit: 31 and 1 make 32 and pass, 32 and 1 make 33 and
    // fail. The row with the decision "maybe" lowers the approval count to 1 as well, so the
    // counts still fit the one approval left and the unknown word is what fails. Snapshot keys
    // have to match the request's in order, not just as a set.
    check_rows({
        {"undeclared top-level key", base, set("/extra", 1), false},
        {"coverage missing", base, drop("/coverage"), false},
        {"undeclared key in a scope entry", base, set("/request/repository_scope/0/extra", 1), false},
        {"request fails the actor rules", base, set("/request/credential_class", "service"), false},
        {"task id not UUID text", base, set("/request/task_id", "t"), false},
        {"request of another task on its page", page,
         first_item([](json& v) {
             // The id in the task snapshot changes with the task id, so the view stays consistent
             // in itself and contradicts only the task the query asked about.
             v["request"]["task_id"] = kRequest;
             v["request"]["task_snapshot"]["id"] = kRequest;
         }),
         false},
        {"task version 0", base,
         both(set("/request/task_version", 0), set("/request/task_snapshot/version", 0)), false},
        {"snapshot of another task", base, set("/request/task_snapshot/id", kRequest), false},
        {"snapshot null", base, set("/request/task_snapshot", nullptr), false},
        {"snapshot of another workspace", base, set("/request/task_snapshot/workspace_id", kTask), false},
        {"snapshot version 3.0", base, set("/request/task_snapshot/version", 3.0), false},
        {"snapshot version 4", base, set("/request/task_snapshot/version", 4), false},
        {"snapshot keys in another order", base,
         set("/request/task_snapshot/repository_keys",
             {"github.com/acme/lib", "github.com/acme/app", "github.com/acme/docs"}),
         false},
        {"coverage hash in upper case", base, set("/request/coverage_hash", std::string(64, 'D')), true},
        {"coverage hash not hex", base, set("/request/coverage_hash", std::string(64, 'x')), false},
        {"32 scope entries", base, view_edit([](json& v) { scope(v, 31, 1, 0); }), true},
        {"33 scope entries", base, view_edit([](json& v) { scope(v, 33, 0, 0); }), false},
        {"31 entries and one unresolved key", base, view_edit([](json& v) { scope(v, 31, 0, 1); }), true},
        {"32 entries and one unresolved key", base, view_edit([](json& v) { scope(v, 32, 0, 1); }), false},
        {"one expected head short", base,
         edit([](json& v) { v["request"]["expected_heads"].erase(1); }), false},
        {"coverage state stale", base, set("/coverage/state", "stale"), false},
        {"coverage state unknown", base, set("/coverage/state", "unknown"), true},
        {"outcome done", base, set("/outcome", "done"), false},
        {"1,000 effective decisions", base,
         view_edit([](json& v) { decisions(v, 1000, 0, "partial_review"); }), true},
        {"1,001 effective decisions", base,
         view_edit([](json& v) { decisions(v, 1001, 0, "partial_review"); }), false},
        {"scope repository not UUID text", base, set("/request/repository_scope/1/repository_id", "r"), false},
        {"scope repository twice", base,
         edit([](json& v) {
             auto& request = v["request"];
             // The second entry gets the repository id of the first.
             request["repository_scope"][1]["repository_id"] = kRepository;
             // The second head is moved to a number of its own, so the two heads remain distinct
             // while the entries repeat.
             request["expected_heads"][1]["repository_id"] = uuid_of(9);
         }),
         false},
        {"scope checkpoint not UUID text", base, set("/request/repository_scope/0/checkpoint_id", "c"), false},
        {"scope content hash short", base, set("/request/repository_scope/0/content_hash", "ab"), false},
        {"scope base revision in upper case", base,
         set("/request/repository_scope/0/base_revision", std::string(40, 'A')), false},
        {"scope head revision of 39 digits", base,
         set("/request/repository_scope/0/head_revision", std::string(39, '2')), false},
        {"head of a repository outside the scope", base,
         set("/request/expected_heads/1/repository_id", uuid_of(9)), false},
        {"two heads of one repository", base, set("/request/expected_heads/1/repository_id", kRepository),
         false},
        {"head checkpoint not UUID text", base, set("/request/expected_heads/0/checkpoint_id", "c"), false},
        {"effective decision id not UUID text", base, set("/effective_decisions/0/id", "d"), false},
        {"effective reviewer not UUID text", base, set("/effective_decisions/0/actor_user_id", "u"), false},
        {"effective sequence 0", base, set("/effective_decisions/0/created_sequence", 0), false},
        {"effective decision id twice", base,
         set("/effective_decisions/1/id", "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098"), false},
        {"effective decision maybe", base,
         both(set("/effective_decisions/1/decision", "maybe"), set("/effective_decision_counts/approve", 1)),
         false},
        {"effective created at empty", base, set("/effective_decisions/1/created_at", ""), false},
        {"a reviewer twice", base,
         set("/effective_decisions/1/actor_user_id", "b2c3d4e5-f6a7-4890-9bcd-ef0123456789"), false},
        {"approvals that disagree", base, set("/effective_decision_counts/approve", 1), false},
        {"change requests that disagree", base, set("/effective_decision_counts/changes_requested", 1), false},
        {"counts beyond their width", base, set("/effective_decision_counts/approve", -2), false},
        {"an approval and an unresolved key: partial review", base,
         view_edit([](json& v) {
             // One published checkpoint and one unresolved key make the scope partial. This call
             // has to come before decisions(), which sets the outcome the row is about.
             scope(v, 1, 0, 1);
             decisions(v, 1, 0, "partial_review");
         }),
         true},
        {"an approval and an unresolved key said approved", base,
         view_edit([](json& v) {
             // The same view as in the row before with a different outcome: an approval cannot
             // cover a key that was never resolved, so approved_for_scope has to fail.
             scope(v, 1, 0, 1);
             decisions(v, 1, 0, "approved_for_scope");
         }),
         false},
        {"no decision and a missing entry: partial review", base,
         view_edit([](json& v) {
             // One entry with a checkpoint and one missing entry. The scope is already partial
             // without any decision, so partial_review is right even though nobody has answered.
             scope(v, 1, 1, 0);
             decisions(v, 0, 0, "partial_review");
         }),
         true},
        {"no decision and a missing entry said pending", base,
         view_edit([](json& v) {
             // The counterpart of the row above: pending is kept for a complete scope, so a
             // missing entry makes it wrong.
             scope(v, 1, 1, 0);
             decisions(v, 0, 0, "pending");
         }),
         false},
        {"a change request with a partial scope", base,
         view_edit([](json& v) { decisions(v, 1, 1, "changes_requested"); }), true},
        {"a change request said partial review", base,
         view_edit([](json& v) { decisions(v, 1, 1, "partial_review"); }), false},
        {"no decision and a complete scope: pending", base,
         view_edit([](json& v) {
             // Two checkpoints, nothing missing and nothing unresolved: the scope is complete, and
             // an empty decision list then means pending.
             scope(v, 2, 0, 0);
             decisions(v, 0, 0, "pending");
         }),
         true},
        {"approvals and a complete scope: approved", base,
         view_edit([](json& v) {
             // Two approvals over a complete scope, the one combination in these rows that may be
             // called approved_for_scope.
             scope(v, 2, 0, 0);
             decisions(v, 2, 0, "approved_for_scope");
         }),
         true},
        {"approvals and a complete scope said pending", base,
         view_edit([](json& v) {
             // With approvals present pending is no longer a valid answer, even though the scope
             // is the same.
             scope(v, 2, 0, 0);
             decisions(v, 2, 0, "pending");
         }),
         false},
        {"affected repository not UUID text", base, set("/coverage/affected_repository_ids/0", "x"), false},
        {"another request than asked", base, ask({{"kind", "request"}, {"request_id", kDecision}}), false},
    });
}

// The forms are tried on request_id because the query names the decision by its own id; nothing
// compares the request id with a wanted text, so the form alone decides. Bare digits, braces, the
// URN prefix in mixed case and upper case pass, while an empty or shortened text fails.
TEST(ReviewReplyChecks, UuidForms) {
    const auto base = [] { return decision_reply(); };
    check_rows({
        {"32 digits", base, set("/decision/request_id", "5d4c3b2a1f0e4d9c8b7a6f5e4d3c2b1a"), true},
        {"braced", base, set("/decision/request_id", "{5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a}"), true},
        {"URN", base, set("/decision/request_id", "urn:UUID:5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a"), true},
        {"upper case", base, set("/decision/request_id", "5D4C3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A"), true},
        {"empty", base, set("/decision/request_id", ""), false},
        {"35 characters", base, set("/decision/request_id", "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1"), false},
    });
}

TEST(ReviewReplyChecks, SummaryRules) {
    // Summaries are tested as items of a task page. The changes leave the second item as it was,
    // and apart from the row on the created sequence they do not touch the order of the page.
    const auto base = [] { return task_reply(); };
    // Revisions must be lower case with 40 or 64 digits, while a content hash may be in either
    // case here because there is no snapshot to compare it with; CheckpointRules has the stricter
    // case. The file count ends at 64, and counts must be whole numbers that are not negative. A
    // previous id may be absent or braced, but text that is no UUID fails.
    check_rows({
        {"file count negative", base, first_item([](json& s) { s["file_count"] = -1; }), false},
        {"additions with a fraction", base, first_item([](json& s) { s["additions"] = 1.5; }), false},
        {"undeclared key", base, first_item([](json& s) { s["extra"] = 1; }), false},
        {"id not UUID text", base, first_item([](json& s) { s["id"] = "i"; }), false},
        {"publisher device not UUID text", base, first_item([](json& s) { s["publisher_device_id"] = 1; }),
         false},
        {"previous not UUID text", base, first_item([](json& s) { s["previous_id"] = "p"; }), false},
        {"previous absent", base, first_item([](json& s) { s.erase("previous_id"); }), true},
        {"previous braced", base,
         first_item([](json& s) { s["previous_id"] = "{" + uuid_of(1) + "}"; }), true},
        {"another workspace", base, first_item([](json& s) { s["workspace_id"] = kTask; }), false},
        {"created sequence 0", base, first_item([](json& s) { s["created_sequence"] = 0; }), false},
        {"64 files", base, first_item([](json& s) { s["file_count"] = 64; }), true},
        {"65 files", base, first_item([](json& s) { s["file_count"] = 65; }), false},
        {"base revision in upper case", base,
         first_item([](json& s) { s["base_revision"] = std::string(40, 'A'); }), false},
        {"head revision of 64 digits", base,
         first_item([](json& s) { s["head_revision"] = std::string(64, 'b'); }), true},
        {"content hash in upper case", base,
         first_item([](json& s) { s["content_hash"] = std::string(64, 'C'); }), true},
        {"content hash not hex", base, first_item([](json& s) { s["content_hash"] = std::string(64, 'g'); }),
         false},
        {"a checkpoint of another task", base, first_item([](json& s) { s["task_id"] = kRequest; }), false},
    });
}

// The page rules, for each of the four paged kinds.
TEST(ReviewReplyChecks, PageRules) {
    // What differs between the paged kinds, so that one table of rows serves them all.
    struct Kind {
        std::string name;
        // Takes the number of items, as the rows need pages of 0, 3, 25 and 26.
        std::function<Reply(int)> made;
        std::string sequence;  // where an item holds its sequence
        std::string id;
        // Has to match the first number the builder gives to uuid_of(). Otherwise the row with an
        // id twice would write a new id instead of a repeated one, and the page would pass.
        int first_id;  // the number of the first item's id
    };
    // A requests item is a whole view, so its id and sequence lie one level deeper, under
    // /request. The other kinds hold them directly in the item.
    const std::vector<Kind> kinds = {
        {"requests", [](int n) { return requests_reply(n); }, "/request/created_sequence", "/request/id",
         100},
        {"decisions", [](int n) { return decisions_reply(n); }, "/created_sequence", "/id", 200},
        {"thread_resolutions", [](int n) { return thread_resolutions_reply(n); }, "/created_sequence", "/id",
         300},
        {"task", [](int n) { return task_reply(n); }, "/created_sequence", "/id", 1000},
    };
    for (const auto& kind : kinds) {
        // Three items have the sequences 100, 99 and 98, on which the numbers in the rows below
        // rest. The capture by reference holds because check_rows() runs within the same turn of
        // the loop.
        const auto three = [&] { return kind.made(3); };
        const auto empty = [&] { return kind.made(0); };
        // Joins an index and a kind's pointer: item(2, kind.sequence) is
        // "/items/2/request/created_sequence" for requests and "/items/2/created_sequence" for the
        // other kinds.
        const auto item = [&](int i, const std::string& where) {
            return "/items/" + std::to_string(i) + where;
        };
        // The query with bounds: `before` and `watermark` as given.
        const auto bounded = [&](std::int64_t before, std::int64_t watermark) {
            // Captures by value, since the returned change outlives the two parameters of the
            // enclosing call.
            return [=](Reply& r) {
                // The typed query is written out as JSON, given its bounds and read again, so this
                // one function works for every kind and the bounds pass through the normal reader.
                auto query = torvi::json::to_value(r.query);
                query["before"] = before;
                query["watermark"] = watermark;
                r.query = request_from<ReviewQuery>(query);
            };
        };
        // The bound before is exclusive: with the first item at 100, before 101 passes and before
        // 100 fails. A watermark asked for must come back unchanged, and without one any value not
        // below the items is accepted, such as 5000. The next cursor is null, absent or the last
        // sequence: 98 for three items, and 76 for 25, which is 100 less 24. Writing 97.0 as the
        // last sequence keeps the order falling, so the row fails on the number's form alone.
        const std::vector<Row> rows = {
            {"items not an array", three, set("/items", json::object()), false},
            {"items absent", three, drop("/items"), false},
            {"watermark 3.0", three, set("/watermark", 3.0), false},
            {"watermark -1", empty, set("/watermark", -1), false},
            {"watermark text", three, set("/watermark", "100"), false},
            {"watermark absent", three, drop("/watermark"), false},
            {"watermark 0 on an empty page", empty, set("/watermark", 0), true},
            {"25 items", [&] { return kind.made(25); }, [](Reply&) {}, true},
            {"26 items", [&] { return kind.made(25); }, replace([&] { return kind.made(26); }), false},
            {"the query's watermark", three, bounded(101, 100), true},
            {"another watermark than the query's", three, bounded(101, 99), false},
            {"no watermark asked, any accepted", three, set("/watermark", 5000), true},
            {"sequence equal to the watermark", three, set("/watermark", 100), true},
            {"sequence above the watermark", three, set("/watermark", 99), false},
            {"before 100 and a first item at 100", three, bounded(100, 100), false},
            {"before 101 and a first item at 100", three, bounded(101, 100), true},
            {"two items of one sequence", three, set(item(1, kind.sequence), 100), false},
            {"increasing sequences", three, set(item(2, kind.sequence), 99), false},
            {"sequence 0", three, set(item(2, kind.sequence), 0), false},
            {"sequence 97.0", three, set(item(2, kind.sequence), 97.0), false},
            {"an id twice", three, set(item(2, kind.id), uuid_of(kind.first_id)), false},
            {"next cursor null on an empty page", empty, set("/next_before", nullptr), true},
            {"next cursor absent on an empty page", empty, drop("/next_before"), true},
            {"next cursor 1 on an empty page", empty, set("/next_before", 1), false},
            {"next cursor the last sequence", three, set("/next_before", 98), true},
            {"next cursor the last sequence on a full page", [&] { return kind.made(25); },
             set("/next_before", 76), true},
            {"next cursor another sequence", three, set("/next_before", 99), false},
            {"next cursor 0", three, set("/next_before", 0), false},
            {"next cursor as text", three, set("/next_before", "98"), false},
            {"next cursor 98.0", three, set("/next_before", 98.0), false},
            {"extra top-level member", three, set("/served_by", "edge"), true},
        };
        // Row names repeat for every kind, so the trace is what tells which kind a failure belongs
        // to.
        SCOPED_TRACE(kind.name);
        check_rows(rows);
    }
}

// With `before` 10, the first item at 10 fails and at 9 passes.
TEST(ReviewReplyChecks, BeforeTenAgainstFirstItems) {
    // Two neighbouring values around the bound show that it is strict: a first item must lie below
    // before, and being equal is not enough.
    for (const auto& [first, passes] : std::vector<std::pair<int, bool>>{{10, false}, {9, true}}) {
        auto made = decisions_reply(1);
        made.reply["items"][0]["created_sequence"] = first;
        // Well above both tried sequences and equal to the watermark in the query, so neither
        // watermark rule can decide the result.
        made.reply["watermark"] = 40;
        made.query = request_from<ReviewQuery>(
            {{"kind", "decisions"}, {"request_id", kRequest}, {"before", 10}, {"watermark", 40}});
        EXPECT_EQ(validate_query(made.query, made.reply, kWorkspace).has_value(), passes) << first;
    }
}

TEST(ReviewReplyChecks, ThreadResolutionRules) {
    // A thread that has been resolved at least once, with its last event under latest. The state
    // has to repeat that event's versions and flag.
    const auto base = [] { return thread_resolution_reply(); };
    // A thread without any resolution event. The query of the normal builder is kept and only the
    // reply is exchanged, so the sample has to be about the same feedback.
    const auto never = [] {
        auto made = thread_resolution_reply();
        made.reply = sample("replies/thread_resolution_latest_missing.json");
        return made;
    };
    // Without latest, absent or null, the state must be version 0 and unresolved. The version rows
    // use this second base because with an event present the changed number would also contradict
    // the event. Where the event is moved to another thread or feedback version, its snapshot
    // moves along, so the event stays valid in itself and fails only against the state.
    check_rows({
        {"undeclared key", base, set("/extra", 1), false},
        {"another feedback", base, set("/feedback_id", kRequest), false},
        {"feedback id in upper case", base, set("/feedback_id", "2B3C4D5E-6F70-4819-A2B3-C4D5E6F70819"), false},
        {"feedback version 0", never, set("/feedback_version", 0), false},
        {"resolution version -1", never, set("/resolution_version", -1), false},
        {"without latest, version 0 and unresolved", never, [](Reply&) {}, true},
        {"latest null", never, set("/latest", nullptr), true},
        {"without latest but resolved", never, set("/resolved", true), false},
        {"without latest but version 1", never, set("/resolution_version", 1), false},
        {"latest of another version", base, set("/resolution_version", 2), false},
        {"latest reopened while resolved", base, set("/latest/resolved", false), false},
        {"latest of another feedback version", base,
         both(set("/latest/feedback_version", 5), set("/latest/feedback_snapshot/version", 5)), false},
        {"latest fails its own rules", base, set("/latest/actor_role", "guest"), false},
        {"latest of another thread", base,
         both(set("/latest/feedback_id", kRequest), set("/latest/feedback_snapshot/id", kRequest)), false},
    });
}

TEST(ReviewReplyChecks, RepositoriesRules) {
    // This reply is a plain list without watermark or cursor, so the page rules have no part in
    // it.
    const auto base = [] { return repositories_reply(); };
    // The limit is 128 items. The two rows on repeats give the second repository the id or the key
    // of the first, uuid_of(400) and repo-0, so each value has to be unique by itself. A name made
    // of spaces counts as missing text and fails.
    check_rows({
        {"128 repositories", [] { return repositories_reply(128); }, [](Reply&) {}, true},
        {"129 repositories", [] { return repositories_reply(128); },
         replace([] { return repositories_reply(129); }), false},
        {"items not an array", base, set("/items", "none"), false},
        {"undeclared key", base, set("/items/0/extra", 1), false},
        {"name missing", base, drop("/items/0/name"), false},
        {"id not UUID text", base, set("/items/0/id", "r"), false},
        {"key not registrable", base, set("/items/0/key", ""), false},
        {"name blank", base, set("/items/0/name", "   "), false},
        {"another workspace", base, set("/items/0/workspace_id", kTask), false},
        {"an id twice", base, set("/items/1/id", uuid_of(400)), false},
        {"a key twice", base, set("/items/1/key", "github.com/acme/repo-0"), false},
        {"extra top-level member", base, set("/cursor", 3), true},
    });
}

TEST(ReviewReplyChecks, HeadsRules) {
    // The reply joins two parts that are tested separately, a list of heads and an optional task.
    const auto base = [] { return heads_reply(); };
    // The longest key list a task may have; the keys are all different, as a repeated key would
    // fail for another reason.
    json sixteen = json::array();
    for (int i = 0; i < 16; ++i) sixteen.push_back("github.com/acme/k" + std::to_string(i));
    // A copy with one more key, so the two lists differ in nothing but the step past the limit.
    json seventeen = sixteen;
    seventeen.push_back("github.com/acme/k16");
    // The task may be left out, but null does not count as left out, and a task that is present
    // must be complete. Heads have to differ both in id and in repository: the rows copy
    // uuid_of(1000) or uuid_of(2000) from the first head into the second. The sequence 500 after a
    // first head at 1 passes, as there is no order to keep.
    check_rows({
        {"without task", base, drop("/task"), true},
        {"task null", base, set("/task", nullptr), false},
        {"assignee null", base, set("/task/assignee_user_id", nullptr), false},
        {"version 0", base, set("/task/version", 0), false},
        {"version 3.0", base, set("/task/version", 3.0), false},
        {"keys not an array", base, set("/task/repository_keys", "github.com/acme/app"), false},
        {"another task", base, set("/task/id", kRequest), false},
        {"another workspace", base, set("/task/workspace_id", kTask), false},
        {"16 keys", base, set("/task/repository_keys", sixteen), true},
        {"17 keys", base, set("/task/repository_keys", seventeen), false},
        {"a key that is not text", base, set("/task/repository_keys/0", 5), false},
        {"a key not registrable", base, set("/task/repository_keys/0", ""), false},
        {"a key twice", base, set("/task/repository_keys/1", "github.com/acme/app"), false},
        {"items not an array", base, drop("/items"), false},
        {"128 heads", [] { return heads_reply(128); }, [](Reply&) {}, true},
        {"129 heads", [] { return heads_reply(128); }, replace([] { return heads_reply(129); }), false},
        {"a head that fails its summary", base, set("/items/0/workspace_id", kTask), false},
        {"a head of another task", base, set("/items/0/task_id", kRequest), false},
        {"a head twice", base, set("/items/1/id", uuid_of(1000)), false},
        {"two heads of one repository", base, set("/items/1/repository_id", uuid_of(2000)), false},
        {"heads in any order", base, set("/items/1/created_sequence", 500), true},
    });
}

TEST(ReviewReplyChecks, CheckpointRules) {
    // A summary together with the content it describes. Most rows put in a value that is well
    // formed by itself, so it is the comparison between the two halves that has to refuse it.
    const auto base = [] { return checkpoint_reply(); };
    // A previous id is demanded because the snapshot holds a comparison with an earlier
    // checkpoint. Keys that are not declared fail even deep in the snapshot, while an extra member
    // beside checkpoint and snapshot is tolerated.
    check_rows({
        {"summary of another workspace", base, set("/checkpoint/workspace_id", kTask), false},
        {"snapshot missing", base, drop("/snapshot"), false},
        {"undeclared key in the snapshot", base, set("/snapshot/task/extra", 1), false},
        {"snapshot that fails its own rules", base,
         set("/snapshot/previous/head_revision", std::string(40, 'd')), false},
        {"another checkpoint than asked", base, set("/checkpoint/id", uuid_of(5)), false},
        {"another base revision", base, set("/checkpoint/base_revision", std::string(40, 'e')), false},
        {"another head revision", base, set("/checkpoint/head_revision", std::string(40, 'e')), false},
        {"no previous id with a previous comparison", base, set("/checkpoint/previous_id", nullptr), false},
        {"content hash in upper case", base,
         edit([](json& r) {
             auto hash = r["checkpoint"]["content_hash"].get<std::string>();
             // toupper() takes an int that must fit an unsigned char; a negative char passed
             // directly would be undefined behaviour, hence the cast.
             for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // The same digits in upper case fail here, though SummaryRules lets them pass,
             // because this hash is compared as text with the one computed from the snapshot.
             r["checkpoint"]["content_hash"] = hash;
         }),
         false},
        {"another content hash", base, set("/checkpoint/content_hash", std::string(64, '0')), false},
        {"another file count", base, set("/checkpoint/file_count", 2), false},
        {"extra top-level member", base, set("/links", json::array()), true},
    });
}

TEST(ReviewReplyChecks, ContextRules) {
    // Three context lines by default; the limit rows bring bases of their own.
    const auto base = [] { return context_reply(); };
    // Two limits hold side by side, 200 lines and 32,768 bytes of compact text. The lines of the
    // first pair of rows take about 66 bytes each, some 13,400 in all, so the byte limit cannot
    // interfere there; the second pair has a single long line, so the line limit cannot either.
    // Feedback version 7.0 is refused for its form although it equals the 7 that was asked for.
    check_rows({
        {"another feedback", base, set("/feedback_id", kRequest), false},
        {"feedback version 7.0", base, set("/feedback_version", 7.0), false},
        {"another feedback version", base, set("/feedback_version", 8), false},
        {"anchor general", base, set("/anchor/kind", "general"), false},
        {"anchor absent", base, drop("/anchor"), false},
        {"truncated as text", base, set("/truncated", "false"), false},
        {"truncated absent", base, drop("/truncated"), false},
        {"excerpt not an array", base, set("/excerpt", json::object()), false},
        {"200 lines", [] { return context_reply(200); }, [](Reply&) {}, true},
        {"201 lines", [] { return context_reply(200); }, replace([] { return context_reply(201); }), false},
        {"32,768 bytes", [] { return context_reply_of_size(32768); }, [](Reply&) {}, true},
        {"32,769 bytes", [] { return context_reply_of_size(32768); },
         replace([] { return context_reply_of_size(32769); }), false},
        {"undeclared key in a line", base, set("/excerpt/0/extra", 1), false},
        {"a line of an unknown kind", base, set("/excerpt/0/kind", "moved"), false},
        {"a line without a new side", base, set("/excerpt/0/new_line", nullptr), true},
        {"extra top-level member", base, set("/language", "cpp"), true},
    });
    // Tests the builder itself: if its arithmetic were off by one, the two byte rows above would
    // no longer stand on either side of the limit.
    EXPECT_EQ(compact_size(context_reply_of_size(32768).reply), 32768u);
}

}  // namespace
}  // namespace torvi_client::reviews::reply_checks_test
