/*
 * Builds the JSON that review tests start from: seed() gives a whole starting state for the
 * workspace model, and the other builders give commands to send against it. The parts agree
 * because they share the ids, hash and key held as static constants, and because seed() takes its
 * task snapshot from review_task() and its stored diff from checkpoint_snapshot(). Other facts are
 * literals repeated by hand, such as task version 3 and the revisions made of repeated letters, so
 * a change to one must be carried to the rest. Builders return fresh values, so a test may edit
 * its copy freely.
 */
#pragma once
// A workspace seeded for review commands: one task at version 3 (a workspace row and a review
// task with two repository keys), one shared repository with one published checkpoint of the
// task (its head), one feedback row on the task, and one review request on that task whose
// coverage hash is `kCoverage`; with builders of a command of each kind that the model
// accepts as it stands. Pure values: any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_workspace.h"

namespace torvi::testing {

// Braces decide the JSON shape here: nlohmann turns a list whose entries are all pairs led by a
// string into an object, and other lists into arrays. A one-element array of objects therefore
// needs an extra pair: {{"k", 1}} is an object, while {{{"k", 1}}} is an array holding it.
struct ReviewSeed {
    using json = nlohmann::json;
    static inline const std::string kTask = "00000000-0000-4000-8000-000000000100";
    static inline const std::string kRepository = "00000000-0000-4000-8000-000000000400";
    static inline const std::string kOtherRepository = "00000000-0000-4000-8000-000000000401";
    static inline const std::string kCheckpoint = "00000000-0000-4000-8000-000000001000";
    static inline const std::string kFeedback = "00000000-0000-4000-8000-000000000300";
    static inline const std::string kRequest = "00000000-0000-4000-8000-000000000500";
    // A fixed string of 64 characters, not computed from the request's scope, so editing the
    // seeded request does not change it. decide_review() sends the same value, which ties the
    // decision to that request's coverage.
    static inline const std::string kCoverage = std::string(64, 'd');
    static constexpr std::string_view kKey = "github.com/acme/app";

    // A checkpoint snapshot with one added file; with a previous comparison when `previous`.
    static json checkpoint_snapshot(bool previous) {
        const json file = {{"binary", false},
                           {"hunks",
                            {{{"lines", {{{"kind", "addition"}, {"text", "one"}}}},
                              {"new_count", 1},
                              {"new_start", 1},
                              {"old_count", 0},
                              {"old_start", 0}}}},
                           {"new_mode", "100644"},
                           {"new_no_newline", false},
                           {"new_oid", std::string(40, '1')},
                           {"new_path", "src/app.txt"},
                           {"old_mode", nullptr},
                           {"old_no_newline", false},
                           {"old_oid", nullptr},
                           {"old_path", nullptr},
                           {"status", "added"}};
        const json task = {{"base_revision", std::string(40, 'a')},
                           {"files", {file}},
                           {"head_revision", std::string(40, 'b')}};
        // Starts as a copy, so both comparisons hold the same file and head revision and differ
        // only in their base: 40 times 'c' here against 40 times 'a' for the task.
        json comparison = task;
        comparison["base_revision"] = std::string(40, 'c');
        // The "previous" key is present either way; without a previous comparison it holds null
        // rather than being left out.
        return {{"task", task}, {"previous", previous ? comparison : json(nullptr)}};
    }

    static json seed() {
        const std::string workspace(FakeWorkspace::kWorkspaceId);
        const std::string user(FakeWorkspace::kUserId);
        const json task_row = {{"id", kTask},
                               {"workspace_id", workspace},
                               {"version", 3},
                               {"title", "Rename the parser"},
                               {"description", ""},
                               {"acceptance_criteria", ""},
                               {"assignee_user_id", user},
                               {"status", "todo"},
                               {"blocked_reason", nullptr}};
        // The anchor points at the task as a whole, at task version 3, while the row's own version
        // is 1, the one set_thread_resolution() names. Sequence numbers 1, 2 and 3 go to this row,
        // the checkpoint and the request, and their times rise in the same order.
        const json feedback_row = {{"id", kFeedback},
                                   {"workspace_id", workspace},
                                   {"task_id", kTask},
                                   {"version", 1},
                                   {"body", "Please rename it"},
                                   {"author_user_id", user},
                                   {"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 3}}},
                                   {"review_status", "open"},
                                   {"created_at", "2026-01-01T00:00:01Z"},
                                   {"created_sequence", 1}};
        // The first checkpoint of its chain: previous_id is null, and seed() pairs it with
        // checkpoint_snapshot(false). Its revisions and its file, addition and deletion counts are
        // typed in, not derived, so they must be kept equal to what that snapshot holds.
        const json summary = {{"id", kCheckpoint},
                              {"workspace_id", workspace},
                              {"task_id", kTask},
                              {"repository_id", kRepository},
                              {"repository_key", kKey},
                              {"repository_name", "Acme App"},
                              {"base_revision", std::string(40, 'a')},
                              {"head_revision", std::string(40, 'b')},
                              {"previous_id", nullptr},
                              {"content_hash", std::string(64, '0')},
                              {"created_sequence", 2},
                              {"created_at", "2026-01-01T00:02:00Z"},
                              {"publisher_user_id", user},
                              {"publisher_device_id", FakeWorkspace::kDeviceId},
                              {"file_count", 1},
                              {"additions", 1},
                              {"deletions", 0}};
        // A request freezes what it was made against: the task as review_task() gives it, and the
        // checkpoint's revisions and content hash, copied by hand from the summary above. The
        // expected head names the same checkpoint as the scope.
        const json request = {{"id", kRequest},
                              {"workspace_id", workspace},
                              {"task_id", kTask},
                              {"task_version", 3},
                              {"task_snapshot", review_task()},
                              {"declared_repository_keys", review_task()["repository_keys"]},
                              {"repository_scope",
                               {{{"disposition", "checkpoint"},
                                 {"repository_id", kRepository},
                                 {"repository_key", kKey},
                                 {"checkpoint_id", kCheckpoint},
                                 {"base_revision", std::string(40, 'a')},
                                 {"head_revision", std::string(40, 'b')},
                                 {"content_hash", std::string(64, '0')}}}},
                              {"unresolved_repository_keys", json::array()},
                              {"expected_heads",
                               {{{"repository_id", kRepository}, {"checkpoint_id", kCheckpoint}}}},
                              {"coverage_hash", kCoverage},
                              {"actor_user_id", "00000000-0000-4000-8000-000000000009"},
                              {"actor_device_id", "00000000-0000-4000-8000-000000000010"},
                              {"actor_role", "member"},
                              {"credential_class", "user_device"},
                              {"created_sequence", 3},
                              {"created_at", "2026-01-01T00:03:00Z"}};
        // Both repositories are registered but only kRepository has a checkpoint, which is why
        // request_review() reports the other as missing. The request starts with no effective
        // decisions, so a first decision has no previous one to name.
        return {{"workspace", {{"review_decision_version", 1}}},
                {"tasks", {task_row}},
                {"feedback", {feedback_row}},
                {"reviews",
                 {{"repositories",
                   {{{"id", kRepository}, {"workspace_id", workspace}, {"key", kKey}, {"name", "Acme App"}},
                    {{"id", kOtherRepository},
                     {"workspace_id", workspace},
                     {"key", "github.com/acme/lib"},
                     {"name", "Acme Lib"}}}},
                  {"checkpoints", {{{"checkpoint", summary}, {"snapshot", checkpoint_snapshot(false)}}}},
                  {"tasks", {review_task()}},
                  {"requests", {{{"request", request}, {"effective_decisions", json::array()}}}}}}};
    }

    // The review side's view of the task, used both in the seed's review tasks and inside the
    // request's snapshot. Version, title and assignee repeat the workspace row in seed(); the
    // repository keys appear only here, one for each registered repository.
    static json review_task() {
        return {{"id", kTask},
                {"workspace_id", FakeWorkspace::kWorkspaceId},
                {"version", 3},
                {"title", "Rename the parser"},
                {"assignee_user_id", FakeWorkspace::kUserId},
                {"repository_keys", {kKey, "github.com/acme/lib"}}};
    }

    // One command of each kind that the seeded model accepts.
    static json request_review() {
        // Accounts for both registered repositories: one by its checkpoint, the other as missing
        // with a reason, and so with a null expected head. The unresolved key is a third one, for
        // which the seed registers no repository.
        return {{"kind", "request_review"},
                {"task_id", kTask},
                {"task_version", 3},
                {"repository_scope",
                 {{{"disposition", "checkpoint"}, {"repository_id", kRepository}, {"checkpoint_id", kCheckpoint}},
                  {{"disposition", "missing"}, {"repository_id", kOtherRepository}, {"reason", "Not pushed yet"}}}},
                {"unresolved_repository_keys",
                 {{{"repository_key", "github.com/acme/docs"}, {"reason", "Not shared yet"}}}},
                {"expected_heads",
                 {{{"repository_id", kOtherRepository}, {"checkpoint_id", nullptr}},
                  {{"repository_id", kRepository}, {"checkpoint_id", kCheckpoint}}}}};
    }
    // The note is a json value rather than a string so that a caller can also pass null. The
    // previous decision is null because the seeded request has none yet; a test that decides again
    // has to set that field itself.
    static json decide_review(const std::string& decision = "approve",
                              json note = "Looks right") {
        return {{"kind", "decide_review"},
                {"request_id", kRequest},
                {"coverage_hash", kCoverage},
                {"expected_previous_decision", nullptr},
                {"decision", decision},
                {"note", std::move(note)}};
    }
    // The default of 0 fits the seeded row, which carries no resolution version of its own. It is
    // separate from feedback_version, the version of the row's content, which stays at 1 here
    // whatever the caller passes.
    static json set_thread_resolution(std::int64_t expected = 0, bool resolved = true) {
        return {{"kind", "set_thread_resolution"},
                {"feedback_id", kFeedback},
                {"feedback_version", 1},
                {"expected_resolution_version", expected},
                {"resolved", resolved},
                {"note", "Done"}};
    }
    // The default key differs from both seeded keys, so the command adds a repository; pass kKey
    // to try one that is already registered.
    static json register_repository(const std::string& key = "github.com/acme/new",
                                    const std::string& name = "Acme New") {
        return {{"kind", "register_repository"}, {"key", key}, {"name", name}};
    }
    // Names the seeded head as the checkpoint it follows, so the snapshot is built with a previous
    // comparison, unlike the seeded one. After a successful publish the head has moved, and a
    // second command needs a new expected_previous.
    static json publish() {
        return {{"kind", "publish"},
                {"task_id", kTask},
                {"repository_id", kRepository},
                {"expected_previous", kCheckpoint},
                {"snapshot", checkpoint_snapshot(true)}};
    }
    static json comment(const std::string& body = "Rename this line") {
        return {{"kind", "comment"},  {"task_id", kTask},     {"task_version", 3},
                {"checkpoint_id", kCheckpoint}, {"comparison", "task"}, {"file_index", 0},
                {"side", "new"},     {"line_start", 1},     {"line_end", 1},
                {"body", body}};
    }
};

}  // namespace torvi::testing
