// The command side of the model's review service: the six kinds of POST reviews/commands,
// each checked against the review state, applied, and answered with its receipt.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "coded_reply.h"
#include "diff_counts.h"
#include "image_feedback.h"
#include "random_ids.h"
#include "review_queries.h"
#include "sequence_clock.h"

namespace torvi::testing {
namespace {

using nlohmann::json;

// Every receipt has status 201, also the one for a repository that was already registered.
Reply receipt(json body) { return Reply::json(201, body.dump()); }

// The string test keeps a missing field from matching a missing value, since null equals null. The
// first match wins, and the pointer is void once a row is added to the array.
json* find_by(json& rows, const char* name, const json& value) {
    for (json& row : rows)
        if (at(row, name).is_string() && at(row, name) == value) return &row;
    return nullptr;
}
const json* find_by(const json& rows, const char* name, const json& value) {
    for (const json& row : rows)
        if (at(row, name).is_string() && at(row, name) == value) return &row;
    return nullptr;
}

// The newest published checkpoint of the task's repository, or null.
json head_of(const json& checkpoints, const json& task_id, const json& repository_id) {
    // Picks by sequence number and not by position in the array. Null, for a repository with no
    // checkpoint of this task, is a real answer: callers compare it with the null a command sends
    // when it expects none.
    const json* newest = nullptr;
    for (const json& row : checkpoints) {
        const json& summary = at(row, "checkpoint");
        if (at(summary, "task_id") != task_id || at(summary, "repository_id") != repository_id)
            continue;
        if (!newest || integer_of(at(summary, "created_sequence")) >
                           integer_of(at(*newest, "created_sequence")))
            newest = &summary;
    }
    return newest ? at(*newest, "id") : json(nullptr);
}

}  // namespace

// Worked out from the stored records on each call, so there is no counter to keep in step with
// records that arrive with their own numbers. With the newest request at 4, checkpoint at 7, and
// decisions and resolutions up to 6, the result is 8; with none it is 1. Repositories carry no
// number, so registering one leaves the result unchanged.
std::int64_t ReviewQueries::next_sequence() const {
    std::int64_t newest = 0;
    for (const json& row : requests_)
        newest = std::max(newest, integer_of(at(at(row, "request"), "created_sequence")));
    for (const json& row : checkpoints_)
        newest = std::max(newest, integer_of(at(at(row, "checkpoint"), "created_sequence")));
    for (const json* rows : {&decisions_, &resolutions_})
        for (const json& row : *rows)
            newest = std::max(newest, integer_of(at(row, "created_sequence")));
    return newest + 1;
}

// Checks the command against the current state and returns at the first refusal, before any record
// is stored. Only a command that was applied reaches the lag step at the end. `command` is not
// const because publishing moves the snapshot out of it.
Reply ReviewQueries::command(const CommandContext& context, const std::string& body) {
    json command = json::parse(body, nullptr, false);
    const json& kind = at(command, "kind");
    if (!kind.is_string()) return coded(422, "invalid_review_command");
    // The state a lagging reply shows afterwards; copied only when one is asked for.
    const json before = lag_.on ? state() : json();
    // Taken once, before any change, since storing a record would raise the next result. A
    // decision and its effective entry share it.
    const std::int64_t sequence = next_sequence();
    // Works on its own copy of the record and writes who, when and in which workspace from the
    // context, over any fields of the same names. Any role but "owner" is recorded as "member".
    const auto actor = [&](json record) {
        record["workspace_id"] = context.workspace_id;
        record["actor_user_id"] = context.user_id;
        record["actor_device_id"] = context.device_id;
        record["actor_role"] = context.role == "owner" ? "owner" : "member";
        record["credential_class"] = "user_device";
        record["created_sequence"] = sequence;
        record["created_at"] = context.clock.at_sequence(sequence);
        return record;
    };
    std::optional<std::string> new_feedback;
    Reply reply;

    if (kind == "request_review") {
        const json& task_id = at(command, "task_id");
        // `task` points into this local copy, which has to outlive the whole branch.
        const json facts = review_task(task_id, context.tasks);
        const json* task = facts.is_null() ? nullptr : &facts;
        if (!task) return coded(404, "task_not_found");
        if (at(*task, "version") != at(command, "task_version"))
            return coded(409, "stale_task_version");
        // Each listed head must still be the newest checkpoint of its repository; a null id states
        // that there is none yet. Repositories the command doesn't list are not compared.
        for (const json& head : at(command, "expected_heads"))
            if (head_of(checkpoints_, task_id, at(head, "repository_id")) != at(head, "checkpoint_id"))
                return coded(409, "stale_review_head");
        // Asked only after the task and the heads have passed, so a stale request gets its own
        // code first.
        if (request_limit_.take()) return coded(409, "review_request_limit");
        json scope = json::array();
        for (const json& entry : at(command, "repository_scope")) {
            // Keeps what the caller sent and adds the repository key, empty for an unknown
            // repository.
            json stored = entry;
            const json* repository = find_by(repositories_, "id", at(entry, "repository_id"));
            stored["repository_key"] = repository ? at(*repository, "key") : json("");
            if (at(entry, "disposition") == "checkpoint") {
                const json* published = nullptr;
                for (const json& row : checkpoints_)
                    if (at(at(row, "checkpoint"), "id") == at(entry, "checkpoint_id"))
                        published = &row["checkpoint"];
                if (!published) return coded(404, "checkpoint_not_found");
                // For a checkpoint entry these four fields come from the stored checkpoint,
                // replacing whatever the command said, the key just set included.
                for (const char* name :
                     {"repository_key", "base_revision", "head_revision", "content_hash"})
                    stored[name] = at(*published, name);
            }
            scope.push_back(std::move(stored));
        }
        const std::string id = random_uuid();
        // The fresh id goes into the hash, so two requests with the same body get different
        // hashes. A decision has to quote the one of its own request.
        const std::string coverage_hash = sha256_of(body + id);
        // Stores the task as it is now; later edits of the task don't reach the snapshot.
        json request = actor({{"id", id},
                              {"task_id", task_id},
                              {"task_version", at(command, "task_version")},
                              {"task_snapshot", *task},
                              {"declared_repository_keys", at(*task, "repository_keys")},
                              {"repository_scope", std::move(scope)},
                              {"unresolved_repository_keys", at(command, "unresolved_repository_keys")},
                              {"expected_heads", at(command, "expected_heads")},
                              {"coverage_hash", coverage_hash}});
        requests_.push_back({{"request", std::move(request)}, {"effective_decisions", json::array()}});
        reply = receipt({{"action", "review_requested"},
                         {"request_id", id},
                         {"task_id", task_id},
                         {"coverage_hash", coverage_hash}});
    } else if (kind == "decide_review") {
        // Points into `requests_`, which this branch doesn't grow, so the effective decisions can
        // be changed through it.
        json* stored = nullptr;
        for (json& row : requests_)
            if (at(at(row, "request"), "id") == at(command, "request_id")) stored = &row;
        if (!stored) return coded(404, "review_request_not_found");
        const json& request = (*stored)["request"];
        // The switch is asked first, so it is consulted whether or not the hash matches.
        if (moved_coverage_.take() ||
            at(request, "coverage_hash") != at(command, "coverage_hash"))
            return coded(409, "review_target_changed");
        // The reviewer's latest decision on this request, which the command must name.
        json latest = nullptr;
        // Sequences start at 1, so 0 lets the first decision through. If this user decided at 3
        // and 8 and another reviewer at 9, the one at 8 must be named; a first decision must name
        // null.
        std::int64_t latest_sequence = 0;
        for (const json& decision : decisions_)
            if (at(decision, "request_id") == at(request, "id") &&
                at(decision, "actor_user_id") == context.user_id &&
                integer_of(at(decision, "created_sequence")) > latest_sequence) {
                latest = at(decision, "id");
                latest_sequence = integer_of(at(decision, "created_sequence"));
            }
        if (at(command, "expected_previous_decision") != latest)
            return coded(409, "stale_previous_decision");
        const std::string id = random_uuid();
        json decision = actor({{"id", id},
                               {"request_id", at(request, "id")},
                               {"decision", at(command, "decision")},
                               {"note", at(command, "note")},
                               {"previous_decision_id", latest},
                               {"coverage_hash", at(command, "coverage_hash")}});
        // May insert the key. The JSON object is a `std::map`, so `request`, which refers to a
        // sibling value, stays valid.
        json& effective = (*stored)["effective_decisions"];
        if (!effective.is_array()) effective = json::array();
        // Drops this reviewer's former entry and keeps the others, so that the new one replaces
        // it. The list thus shows one standing decision per reviewer, while `decisions_` keeps the
        // full history.
        json kept = json::array();
        for (const json& row : effective)
            if (at(row, "actor_user_id") != context.user_id) kept.push_back(row);
        effective = std::move(kept);
        effective.push_back({{"id", id},
                             {"actor_user_id", context.user_id},
                             {"decision", at(command, "decision")},
                             {"created_sequence", sequence},
                             {"created_at", context.clock.at_sequence(sequence)}});
        decisions_.push_back(std::move(decision));
        reply = receipt({{"action", "review_decided"},
                         {"decision_id", id},
                         {"task_id", at(request, "task_id")},
                         {"request_id", at(request, "id")}});
    } else if (kind == "set_thread_resolution") {
        const json* row = find_by(context.feedback, "id", at(command, "feedback_id"));
        if (!row) return coded(404, "feedback_not_found");
        if (at(*row, "version") != at(command, "feedback_version"))
            return coded(409, "stale_feedback_version");
        // Each thread has its own count, 0 before its first event. With events 1 and 2 stored, the
        // command must expect 2 and is stored as 3.
        std::int64_t current = 0;
        for (const json& event : resolutions_)
            if (at(event, "feedback_id") == at(command, "feedback_id"))
                current = std::max(current, integer_of(at(event, "resolution_version")));
        // The type test refuses a command without an expected version, even for a thread that has
        // no events yet.
        if (!at(command, "expected_resolution_version").is_number_integer() ||
            integer_of(at(command, "expected_resolution_version")) != current)
            return coded(409, "stale_resolution_version");
        const std::string id = random_uuid();
        // Resolving and reopening both add an event; `resolved` holds which, and earlier events
        // are left as they are.
        json event = actor({{"id", id},
                            {"feedback_id", at(command, "feedback_id")},
                            {"feedback_version", at(command, "feedback_version")},
                            {"resolution_version", current + 1},
                            {"feedback_snapshot", *row},
                            {"resolved", at(command, "resolved")},
                            {"note", at(command, "note")}});
        resolutions_.push_back(std::move(event));
        reply = receipt({{"action", "thread_resolution_set"},
                         {"resolution_id", id},
                         {"task_id", at(*row, "task_id")},
                         {"feedback_id", at(command, "feedback_id")},
                         {"feedback_version", at(command, "feedback_version")},
                         {"resolution_version", current + 1},
                         {"resolved", at(command, "resolved")}});
    } else if (kind == "register_repository") {
        // The key alone decides: a known one returns its id, and a different name in the command
        // is ignored. This return skips the lag step, as nothing changed.
        if (const json* known = find_by(repositories_, "key", at(command, "key")))
            return receipt({{"action", "existing"}, {"repository_id", at(*known, "id")}});
        const std::string id = random_uuid();
        repositories_.push_back({{"id", id},
                                 {"workspace_id", context.workspace_id},
                                 {"key", at(command, "key")},
                                 {"name", at(command, "name")}});
        reply = receipt({{"action", "registered"}, {"repository_id", id}});
    } else if (kind == "publish") {
        const json& task_id = at(command, "task_id");
        const json& repository_id = at(command, "repository_id");
        const json* repository = find_by(repositories_, "id", repository_id);
        if (!repository) return coded(404, "repository_not_found");
        // Makes the checkpoints of a task and repository a chain: each must name the newest one so
        // far, and the first must name null.
        if (head_of(checkpoints_, task_id, repository_id) != at(command, "expected_previous"))
            return coded(409, "stale_previous_checkpoint");
        const json& snapshot = at(command, "snapshot");
        const json& task = at(snapshot, "task");
        const std::string id = random_uuid();
        // Has to be taken before the snapshot is moved away below. Parsed objects are dumped with
        // their keys sorted, so the order in which the caller wrote them doesn't change the hash.
        const std::string hash = sha256_of(snapshot.dump());
        json summary = {{"id", id},
                        {"workspace_id", context.workspace_id},
                        {"task_id", task_id},
                        {"repository_id", repository_id},
                        {"repository_key", at(*repository, "key")},
                        {"repository_name", at(*repository, "name")},
                        {"base_revision", at(task, "base_revision")},
                        {"head_revision", at(task, "head_revision")},
                        {"previous_id", at(command, "expected_previous")},
                        {"content_hash", hash},
                        {"created_sequence", sequence},
                        {"created_at", context.clock.at_sequence(sequence)},
                        {"publisher_user_id", context.user_id},
                        {"publisher_device_id", context.device_id},
                        {"file_count", 0},
                        {"additions", 0},
                        {"deletions", 0}};
        // Overwrites the zero counts above with those worked out from the diff, so the snapshot
        // must still be in place.
        summary.update(diff_counts(task));
        // Moved, not copied: the snapshot of 64 files is a megabyte, and nothing reads the
        // command's after this.
        checkpoints_.push_back(
            {{"checkpoint", std::move(summary)}, {"snapshot", std::move(command["snapshot"])}});
        // `task_id` and `repository_id` refer to other members of the command and are still valid
        // after the move; `snapshot` and `task` no longer hold the content.
        reply = receipt({{"action", "published"},
                         {"checkpoint_id", id},
                         {"task_id", task_id},
                         {"repository_id", repository_id},
                         {"content_hash", hash}});
    } else if (kind == "comment") {
        const json& task_id = at(command, "task_id");
        // Reads the plain task rows, whereas a review request takes its task from `review_task`.
        const json* task = find_by(context.tasks, "id", task_id);
        if (!task) return coded(404, "task_not_found");
        if (at(*task, "version") != at(command, "task_version"))
            return coded(409, "stale_task_version");
        // Points at the whole row, since both the summary and the snapshot are needed below.
        const json* published = nullptr;
        for (const json& row : checkpoints_)
            if (at(at(row, "checkpoint"), "id") == at(command, "checkpoint_id")) published = &row;
        if (!published) return coded(404, "checkpoint_not_found");
        json anchor = {{"kind", "code"}};
        for (const char* name : {"task_id", "task_version", "checkpoint_id", "comparison",
                                 "file_index", "side", "line_start", "line_end"})
            anchor[name] = at(command, name);
        // As the service stores it: the place of the comment in full, from the checkpoint.
        const json& comparison = at(at(*published, "snapshot"), at(command, "comparison") == "previous"
                                                                     ? "previous" : "task");
        // Any comparison other than "previous" is read from the snapshot's "task" side.
        const json& files = at(comparison, "files");
        const json& index = at(command, "file_index");
        // Indexing a const array isn't bounds-checked, so the index is tested first. The parser
        // stores whole numbers from 0 up as unsigned, which rules out negative ones and fractions.
        // With three files, index 2 gives the last; index 3 gives null, and the comment is still
        // accepted.
        const json& file = files.is_array() && index.is_number_unsigned() && index.get<std::size_t>() < files.size()
                               ? files[index.get<std::size_t>()] : json(nullptr);
        anchor["repository_id"] = at(at(*published, "checkpoint"), "repository_id");
        anchor["base_revision"] = at(comparison, "base_revision");
        anchor["head_revision"] = at(comparison, "head_revision");
        anchor["old_path"] = at(file, "old_path");
        anchor["new_path"] = at(file, "new_path");
        const std::string id = random_uuid();
        // The one kind that stores nothing in the review state: the comment goes out as an event
        // through the context.
        context.append("feedback.created", {{"feedback_id", id},
                                            {"task_id", task_id},
                                            {"version", 1},
                                            {"body", at(command, "body")},
                                            {"anchor", std::move(anchor)},
                                            {"review_status", "open"},
                                            {"delivery", nullptr}});
        // Kept for the lag step, because the saved review state can't hide a comment that lives
        // elsewhere.
        new_feedback = id;
        reply = receipt({{"action", "commented"},
                         {"feedback_id", id},
                         {"task_id", task_id},
                         {"checkpoint_id", at(command, "checkpoint_id")}});
    } else {
        // A kind that is a string but unknown gets the same answer as a missing one.
        return coded(422, "invalid_review_command");
    }

    // Refusals have returned by now, so they don't use up a requested lag. `before` was copied
    // ahead of the change and is what the next `lag_queries_` queries are to see; a new comment is
    // held back by its id for the same number.
    if (lag_.take()) {
        lagged_ = before;
        lagged_left_ = lag_queries_;
        if (new_feedback) context.lag(*new_feedback, lag_queries_);
    }
    return reply;
}

}  // namespace torvi::testing
