/*
 * Answers review queries out of seven JSON lists held in memory, which seed() replaces as a set
 * and state() and restore() copy out and put back. A query body enters at answer(), which parses
 * it and may swap older lists in for the length of one reply, then answer_now() chooses by "kind".
 * Single lookups end in one row or a 404 code, while the paged kinds gather their matching rows
 * and hand them to page(). Outcomes, decision counts and heads are worked out on each read and not
 * stored. Knobs set beforehand bend some replies on purpose, and their turns are used up as the
 * replies are built.
 */
#include "review_queries.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "coded_reply.h"
#include "diff_counts.h"
#include "image_feedback.h"
#include "json_lookups.h"

namespace torvi::testing {
namespace {

using nlohmann::json;

Reply not_found(const char* code) { return coded(404, code); }

// A page of `items` (any order) by their sequence: newest first, at or below the watermark
// (the query's, else the newest sequence of all), below `before`, at most `size`;
// "next_before" the last sequence while older items remain.
json page(std::vector<json> items, const std::function<std::int64_t(const json&)>& sequence,
          const json& query, std::size_t size) {
    // The loop below relies on this order: it stops at the first item that does not fit, and the
    // last one listed is the lowest sequence of the page.
    std::ranges::sort(items, [&](const json& a, const json& b) { return sequence(a) > sequence(b); });
    std::int64_t newest = 0;
    for (const json& item : items) newest = std::max(newest, sequence(item));
    // Sending the first page's watermark back keeps later pages steady: with watermark 5, an item
    // that arrives as sequence 6 between two pages stays out. With no items and no watermark in
    // the query it is 0.
    const std::int64_t watermark = optional_integer(query, "watermark").value_or(newest);
    const std::optional<std::int64_t> before = optional_integer(query, "before");
    json listed = json::array();
    bool more = false;
    for (const json& item : items) {
        const std::int64_t at_sequence = sequence(item);
        // The watermark is inclusive and "before" exclusive, so passing "next_before" back does
        // not repeat the last item. With sequences 5 to 1 and size 2, the pages are 5,4 (next 4),
        // then 3,2 (next 2), then 1 (next null).
        if (at_sequence > watermark || (before && at_sequence >= *before)) continue;
        // Tested only once a further matching item turns up, so a page that is exactly full with
        // nothing older behind it reports no next page.
        if (listed.size() == size) {
            more = true;
            break;
        }
        listed.push_back(item);
    }
    json next = nullptr;
    // The empty test matters for a page size of 0, where older items remain but there is no last
    // item to read.
    if (more && !listed.empty()) next = sequence(listed.back());
    return {{"items", std::move(listed)}, {"watermark", watermark}, {"next_before", std::move(next)}};
}

// A missing or null list counts as empty, so a seed names only the lists it needs; any other type
// is refused with the list's name in the message.
json array_member(const json& section, const char* name) {
    const json& value = at(section, name);
    if (value.is_null()) return json::array();
    if (!value.is_array()) throw std::invalid_argument(std::string("reviews.") + name + " is not an array");
    return value;
}

}  // namespace

// Returns a reference into `object`, or to one shared null, so calls can be nested through absent
// members without a check at each level. The object must outlive the reference, so do not keep one
// taken from a temporary.
const json& review_member(const json& object, const char* name) {
    static const json absent = nullptr;
    if (!object.is_object()) return absent;
    auto found = object.find(name);
    return found == object.end() ? absent : *found;
}

// A fraction, a string or null gives 0, so a record without a usable sequence sorts as 0 in
// page().
std::int64_t review_integer(const json& value) {
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// Asking spends a turn, so call it only where the effect then follows. With `left` at 2 it answers
// true, true, then false from there on; with `left` empty it stays true until the knob is
// replaced.
bool ReviewQueries::Knob::take() {
    if (!on) return false;
    if (left) {
        if (*left == 0) return false;
        --*left;
    }
    return true;
}

void ReviewQueries::seed(const json& section) {
    // A null section passes and empties all seven lists, since every lookup in it yields null.
    if (!section.is_null() && !section.is_object())
        throw std::invalid_argument("the seed's reviews is not an object");
    repositories_ = array_member(section, "repositories");
    checkpoints_ = array_member(section, "checkpoints");
    tasks_ = array_member(section, "tasks");
    requests_ = array_member(section, "requests");
    decisions_ = array_member(section, "decisions");
    resolutions_ = array_member(section, "resolutions");
    contexts_ = array_member(section, "contexts");
    // The check comes before the writes because they index straight into both members. The hash is
    // set even where the seed gives one, and checkpoint_reply() sends the same dump() text that is
    // hashed here, so the two agree unless the hash knob is on.
    for (json& checkpoint : checkpoints_) {
        if (!at(checkpoint, "checkpoint").is_object() || !at(checkpoint, "snapshot").is_object())
            throw std::invalid_argument("a review checkpoint needs its checkpoint and snapshot");
        // The hash of nlohmann's compact text: keys sorted, the short escapes, \u00xx for the
        // other control characters, everything else as its UTF-8 bytes.
        checkpoint["checkpoint"]["content_hash"] = sha256_of(checkpoint["snapshot"].dump());
        // Counts the seed states itself are kept; only the names it leaves out are filled in from
        // the snapshot's task.
        const json counts = diff_counts(at(checkpoint["snapshot"], "task"));
        for (const auto& [name, count] : counts.items())
            if (!checkpoint["checkpoint"].contains(name)) checkpoint["checkpoint"][name] = count;
    }
    // request_view() indexes "request" on a const row, which nlohmann does not allow for an absent
    // key, so its presence is settled here.
    for (const json& request : requests_)
        if (!at(request, "request").is_object())
            throw std::invalid_argument("a review request needs its request");
}

// The keys must stay the same as those restore() reads, and a new list has to be added in both
// places.
json ReviewQueries::state() const {
    return {{"repositories", repositories_}, {"checkpoints", checkpoints_},
            {"tasks", tasks_},               {"requests", requests_},
            {"decisions", decisions_},       {"resolutions", resolutions_},
            {"contexts", contexts_}};
}

// Builds the reply from the stored row without changing it. The outcome is the first that holds: a
// requested change, then a partial scope, then no approval, else approved. Two approvals with one
// "missing" repository give "partial_review", and adding one "changes_requested" turns that into
// "changes_requested".
json ReviewQueries::request_view(const json& stored) {
    json view = {{"request", stored["request"]}};
    json decisions = at(stored, "effective_decisions");
    if (!decisions.is_array()) decisions = json::array();
    std::int64_t approvals = 0;
    std::int64_t changes = 0;
    for (const json& decision : decisions) {
        if (at(decision, "decision") == "approve") ++approvals;
        if (at(decision, "decision") == "changes_requested") ++changes;
    }
    const json& request = view["request"];
    // An absent key list reads as null, which nlohmann reports as empty, so it does not make the
    // review partial; an absent scope likewise loops zero times.
    bool partial = !at(request, "unresolved_repository_keys").empty();
    for (const json& entry : at(request, "repository_scope"))
        if (at(entry, "disposition") == "missing") partial = true;
    std::string outcome = "approved_for_scope";
    if (changes > 0)
        outcome = "changes_requested";
    else if (partial)
        outcome = "partial_review";
    else if (approvals == 0)
        outcome = "pending";
    json coverage = at(stored, "coverage");
    if (!coverage.is_object())
        coverage = {{"state", "current"},
                    {"task_version_changed", false},
                    {"declared_repository_scope_changed", false},
                    {"affected_repository_ids", json::array()}};
    // A turn goes with each view built, not with each query: one turn and three matching requests
    // mark only the first of them in stored order.
    if (stale_coverage_.take()) {
        // A new head on the first scoped repository since the request was made.
        coverage["state"] = "uncovered_changes";
        const json& scope = at(request, "repository_scope");
        if (scope.is_array() && !scope.empty()) {
            json& affected = coverage["affected_repository_ids"];
            if (!affected.is_array()) affected = json::array();
            const json& repository = at(scope[0], "repository_id");
            // Keeps the repository from being listed twice when the stored coverage already names
            // it.
            if (std::find(affected.begin(), affected.end(), repository) == affected.end())
                affected.push_back(repository);
        }
    }
    view["coverage"] = std::move(coverage);
    view["outcome"] = outcome;
    view["effective_decisions"] = std::move(decisions);
    view["effective_decision_counts"] = {{"approve", approvals}, {"changes_requested", changes}};
    return view;
}

// Written from the stored row without a copy of it: the snapshot of 64 files is a megabyte.
Reply ReviewQueries::checkpoint_reply(const json& stored) {
    // Only the small summary is copied, because the knob may alter its hash; the stored row keeps
    // the right one for later replies.
    json checkpoint = stored["checkpoint"];
    if (wrong_hash_.take()) {
        std::string& hash = checkpoint["content_hash"].get_ref<std::string&>();
        // Upper case keeps the digest and changes only its spelling, while the other fault hashes
        // the hash text itself, giving a well-formed digest that does not belong to the snapshot.
        if (hash_fault_ == HashFault::upper_case)
            std::ranges::transform(hash, hash.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        else
            hash = sha256_of(hash);
    }
    // The members in the order dump() writes an object's.
    return Reply::json(200, "{\"checkpoint\":" + checkpoint.dump() + ",\"snapshot\":" +
                                stored["snapshot"].dump() + "}");
}

// Copies rather than moves, since the same saved state may serve several lagged queries. Every key
// must be present, as state() writes them.
void ReviewQueries::restore(const json& saved) {
    repositories_ = saved["repositories"];
    checkpoints_ = saved["checkpoints"];
    tasks_ = saved["tasks"];
    requests_ = saved["requests"];
    decisions_ = saved["decisions"];
    resolutions_ = saved["resolutions"];
    contexts_ = saved["contexts"];
}

// A seeded row wins and is returned whole. Otherwise the facts are picked from the workspace's
// row, with absent members as null and "repository_keys" as an empty array if it is not one. Ids
// must be strings, so a query without a task id does not match a row without one.
json ReviewQueries::review_task(const json& task_id, const json& tasks) const {
    for (const json& row : tasks_)
        if (at(row, "id").is_string() && at(row, "id") == task_id) return row;
    for (const json& row : tasks) {
        if (!at(row, "id").is_string() || at(row, "id") != task_id) continue;
        json facts = json::object();
        for (const char* name : {"id", "workspace_id", "version", "title", "assignee_user_id"})
            facts[name] = at(row, name);
        facts["repository_keys"] =
            at(row, "repository_keys").is_array() ? at(row, "repository_keys") : json::array();
        return facts;
    }
    return nullptr;
}

Reply ReviewQueries::answer(const std::string& body, const json& feedback, const json& tasks,
                            std::int64_t decision_version) {
    // Parsing without exceptions turns malformed text into a discarded value, in which "kind"
    // reads as null, so bad JSON ends in the same 422 as a missing kind.
    const json query = json::parse(body, nullptr, false);
    if (lagged_ && lagged_left_ > 0) {
        // Answered from the state before the lagged command, as a replica behind would.
        --lagged_left_;
        // The present lists must be saved before the older ones overwrite them, and put back
        // before returning. Knobs are not part of state(), so turns spent during a lagged answer
        // stay spent.
        const json current = state();
        restore(*lagged_);
        Reply reply = answer_now(query, feedback, tasks, decision_version);
        restore(current);
        return reply;
    }
    return answer_now(query, feedback, tasks, decision_version);
}

Reply ReviewQueries::answer_now(const json& query, const json& feedback, const json& tasks,
                                std::int64_t decision_version) {
    const json& kind = at(query, "kind");
    if (!kind.is_string()) return Reply::json(422, R"({"code":"invalid_review_query"})");
    // The string test stops two absent members from matching as null equal to null.
    const auto same = [&](const json& record, const char* member, const char* query_member) {
        return at(record, member).is_string() && at(record, member) == at(query, query_member);
    };
    // Runs through to the end, so among rows with the same id the last one wins. The pointer leads
    // into the list itself and holds only while that list is unchanged.
    const auto found = [](const json& rows, const std::function<bool(const json&)>& matches) {
        const json* hit = nullptr;
        for (const json& row : rows)
            if (matches(row)) hit = &row;
        return hit;
    };
    const auto ok = [](const json& reply) { return Reply::json(200, reply.dump()); };

    if (kind == "repositories") return ok({{"items", repositories_}});
    if (kind == "request") {
        const json* stored = found(requests_, [&](const json& row) {
            return same(at(row, "request"), "id", "request_id");
        });
        return stored ? ok(request_view(*stored)) : not_found("review_request_not_found");
    }
    if (kind == "requests") {
        // Every matching request is turned into a view before paging, so those beyond the page
        // also use up coverage turns.
        std::vector<json> items;
        for (const json& row : requests_)
            if (same(at(row, "request"), "task_id", "task_id")) items.push_back(request_view(row));
        return ok(page(std::move(items),
                       [](const json& item) { return integer_of(at(at(item, "request"), "created_sequence")); },
                       query, page_size_));
    }
    if (kind == "decision") {
        const json* stored = found(decisions_, [&](const json& row) { return same(row, "id", "decision_id"); });
        return stored ? ok({{"decision", *stored}}) : not_found("review_decision_not_found");
    }
    if (kind == "decisions") {
        std::vector<json> items;
        for (const json& row : decisions_)
            if (same(row, "request_id", "request_id")) items.push_back(row);
        return ok(page(std::move(items), [](const json& item) { return integer_of(at(item, "created_sequence")); },
                       query, page_size_));
    }
    if (kind == "thread_resolution_event") {
        const json* stored =
            found(resolutions_, [&](const json& row) { return same(row, "id", "resolution_id"); });
        return stored ? ok({{"resolution", *stored}}) : not_found("thread_resolution_not_found");
    }
    if (kind == "thread_resolutions") {
        std::vector<json> items;
        for (const json& row : resolutions_)
            if (same(row, "feedback_id", "feedback_id")) items.push_back(row);
        return ok(page(std::move(items), [](const json& item) { return integer_of(at(item, "created_sequence")); },
                       query, page_size_));
    }
    if (kind == "thread_resolution") {
        // The highest version decides, whatever the stored order; on equal versions the earlier
        // row stays.
        const json* latest = nullptr;
        for (const json& row : resolutions_)
            if (same(row, "feedback_id", "feedback_id") &&
                (!latest || integer_of(at(row, "resolution_version")) > integer_of(at(*latest, "resolution_version"))))
                latest = &row;
        if (latest)
            return ok({{"feedback_id", at(query, "feedback_id")},
                       {"feedback_version", at(*latest, "feedback_version")},
                       {"resolution_version", at(*latest, "resolution_version")},
                       {"resolved", at(*latest, "resolved")},
                       {"latest", *latest}});
        // Without any resolution the thread must at least exist as feedback; it then reads as
        // unresolved at resolution version 0, with feedback version 1 if its row has no integer
        // version.
        const json* row = found(feedback, [&](const json& item) { return same(item, "id", "feedback_id"); });
        if (!row) return not_found("feedback_not_found");
        return ok({{"feedback_id", at(query, "feedback_id")},
                   {"feedback_version", at(*row, "version").is_number_integer() ? at(*row, "version") : json(1)},
                   {"resolution_version", 0},
                   {"resolved", false},
                   {"latest", nullptr}});
    }
    if (kind == "task") {
        // Lists the summaries without their snapshots. An unknown task gives an empty page, not a
        // 404.
        std::vector<json> items;
        for (const json& row : checkpoints_)
            if (same(at(row, "checkpoint"), "task_id", "task_id")) items.push_back(at(row, "checkpoint"));
        return ok(page(std::move(items), [](const json& item) { return integer_of(at(item, "created_sequence")); },
                       query, page_size_));
    }
    if (kind == "heads") {
        // The newest checkpoint of each repository of the task.
        std::map<std::string, json> newest;
        for (const json& row : checkpoints_) {
            const json& summary = at(row, "checkpoint");
            if (!same(summary, "task_id", "task_id")) continue;
            // The id's JSON text serves as the key, so an id that is not a string still works, and
            // the heads come out in the order of that text.
            const std::string repository = at(summary, "repository_id").dump();
            auto held = newest.find(repository);
            // Sequences 3, 7, 5 for one repository leave 7: it replaces 3, and 5 is not greater.
            if (held == newest.end() ||
                integer_of(at(summary, "created_sequence")) > integer_of(at(held->second, "created_sequence")))
                newest[repository] = summary;
        }
        json items = json::array();
        for (auto& [repository, summary] : newest) items.push_back(std::move(summary));
        json reply = {{"items", std::move(items)}};
        // At version 0 the reply has no "task" and an unknown task gives empty items with 200; at
        // any other version the same query is a 404.
        if (decision_version != 0) {
            json task = review_task(at(query, "task_id"), tasks);
            if (task.is_null()) return not_found("task_not_found");
            reply["task"] = std::move(task);
        }
        return ok(reply);
    }
    if (kind == "checkpoint") {
        const json* stored = found(checkpoints_, [&](const json& row) {
            return same(at(row, "checkpoint"), "id", "checkpoint_id");
        });
        return stored ? checkpoint_reply(*stored) : not_found("checkpoint_not_found");
    }
    if (kind == "context") {
        // Both the thread and its version must match, so a context stored for version 1 does not
        // answer a query for version 2.
        const json* stored = found(contexts_, [&](const json& row) {
            return same(row, "feedback_id", "feedback_id") &&
                   at(row, "feedback_version") == at(query, "feedback_version");
        });
        return stored ? ok(*stored) : not_found("feedback_context_unavailable");
    }
    // A kind that no branch above takes gets the same code as a missing one.
    return Reply::json(422, R"({"code":"invalid_review_query"})");
}

}  // namespace torvi::testing
