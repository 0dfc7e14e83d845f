// The import checks: bindings against the batch and the saved mappings, and the service's
// replies against the batch.

#include "torvi_client/imports/checks.h"

#include <algorithm>
#include <set>
#include <string>

#include "../failures.h"
#include "../reading.h"
#include "torvi/json/strict_equal.h"
#include "torvi/json/value_classes.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/sentences.h"

namespace torvi_client::imports {
namespace {

using nlohmann::json;
using torvi::json::strict_equal;
using torvi_tasks::ImportRequest;

// Starts from json::array() so that an empty list becomes [] and not null, which matters when
// validate_canonical compares it strictly with a row's labels or repository keys.
json texts(const std::vector<std::string>& values) {
    json array = json::array();
    for (const std::string& value : values) array.push_back(value);
    return array;
}

}  // namespace

// Accepts the bindings only when they pair the repository keys named by the batch one to one with
// worktrees: no key missing, extra or bound twice, and no worktree shared by two keys. Works on
// the arguments alone, so it can run before a lock is taken.
std::expected<void, ClientError> validate_bindings(const ImportRequest& request,
                                                   const Bindings& bindings) {
    // A set, because several tasks may name the same repository; one binding then serves all of
    // them.
    std::set<std::string> named;
    for (const auto& task : request.tasks)
        named.insert(task.repository_keys.begin(), task.repository_keys.end());
    std::set<std::string> bound;
    std::vector<torvi::uuid::Uuid> worktrees;
    for (const ImportRepositoryBinding& binding : bindings) {
        bound.insert(binding.repository_key);
        auto worktree = torvi::uuid::parse(binding.worktree_id);
        // Parsed ids are compared, not their texts, so two spellings that parse to the same UUID
        // count as the same worktree.
        if (!worktree || std::find(worktrees.begin(), worktrees.end(), *worktree) != worktrees.end())
            return failure(sentences::import_mapping_invalid);
        worktrees.push_back(*worktree);
    }
    // The size comparison catches a repeated key that the sets hide: for named keys a and b, the
    // bindings a, b, b give equal sets of two, but three bindings, and are refused.
    if (named != bound || bound.size() != bindings.size())
        return failure(sentences::import_mapping_invalid);
    return {};
}

// Compares the bindings planned for each task with those already settled for the same source key,
// first in the stored rows and then in the pending imports. Expects bindings that passed
// validate_bindings; an unbound key would surface from task_bindings as a cache failure.
std::expected<void, ClientError> check_plan_mappings(sqlite::Database& database,
                                                     const ImportRequest& request,
                                                     const Bindings& bindings) {
    // Filled while handling the first task and reused for the later ones, so the journal is read
    // and decoded once per call. A conflict with a stored row of the first task returns before
    // that read.
    std::optional<std::vector<ImportJournal>> saved;
    for (const auto& task : request.tasks) {
        auto planned = task_bindings(task, bindings);
        if (!planned) return std::unexpected(planned.error());
        auto stored = stored_bindings(database, request.source_namespace, task.source_key);
        if (!stored) return std::unexpected(stored.error());
        // An absent row is no conflict. Both sides are lists in the order of the task's repository
        // keys, so a mapping stored for keys a, b differs from one planned for b, a.
        if (*stored && **stored != *planned) return failure(sentences::import_mapping_conflict);
        if (!saved) {
            auto loaded = load_imports(database);
            if (!loaded) return std::unexpected(loaded.error());
            saved = std::move(*loaded);
        }
        for (const ImportJournal& journal : *saved) {
            // Confirmed imports are skipped because their bindings were written to the rows
            // checked above in the same transaction that confirmed them; failed imports claim no
            // mapping.
            if (journal.state != state::pending ||
                journal.request.source_namespace != request.source_namespace)
                continue;
            // Just the same source key is compared. Another task in a pending import may bind the
            // same repository to a different worktree without a conflict.
            auto same = std::find_if(journal.request.tasks.begin(), journal.request.tasks.end(),
                                     [&](const auto& t) { return t.source_key == task.source_key; });
            if (same == journal.request.tasks.end()) continue;
            auto theirs = task_bindings(*same, journal.bindings);
            if (!theirs) return std::unexpected(theirs.error());
            if (*theirs != *planned) return failure(sentences::import_mapping_conflict);
        }
    }
    return {};
}

// Checks that the reply answers for exactly the tasks of the batch, in any order, and returns a
// copy of its items. Both validate_preview and validate_receipt start here, so they can rely on an
// array in which each item has a text source key.
std::expected<json, ClientError> matching_items(const ImportRequest& request, const json& reply) {
    if (!torvi::json::text_equals(member(reply, "source_namespace"), request.source_namespace))
        return failure(sentences::unsupported_data);
    const json& items = member(reply, "items");
    // The count is needed beside the set comparison below: with a and b asked, a reply of a, b, b
    // has equal sets but three items, while a, a passes the count and fails on the sets.
    if (!items.is_array() || items.size() != request.tasks.size())
        return failure(sentences::unsupported_data);
    std::set<std::string> replied;
    for (const json& item : items) {
        const std::string* key = torvi::json::text_of(member(item, "source_key"));
        if (!key) return failure(sentences::unsupported_data);
        replied.insert(*key);
    }
    std::set<std::string> asked;
    for (const auto& task : request.tasks) asked.insert(task.source_key);
    if (replied != asked) return failure(sentences::unsupported_data);
    return items;
}

// Accepts a preview whose items carry known actions and whose "ready" flag agrees with them.
std::expected<void, ClientError> validate_preview(const ImportRequest& request, const json& reply) {
    auto items = matching_items(request, reply);
    if (!items) return std::unexpected(items.error());
    bool conflict = false;
    for (const json& item : *items) {
        const json& action = member(item, "action");
        conflict = conflict || torvi::json::text_equals(action, "conflict");
        if (!torvi::json::text_equals(action, "create") &&
            !torvi::json::text_equals(action, "existing") &&
            !torvi::json::text_equals(action, "conflict"))
            return failure(sentences::unsupported_data);
        // A present task id must be one; null is no task id.
        if (item.contains("task_id") && !torvi::json::is_uuid_text(item["task_id"]))
            return failure(sentences::unsupported_data);
    }
    const json& ready = member(reply, "ready");
    // "ready" must be the opposite of the conflict flag gathered over all items: one conflicting
    // item with ready true is refused, and so is ready false when no item conflicts.
    if (!ready.is_boolean() || ready.get<bool>() == conflict)
        return failure(sentences::unsupported_data);
    return {};
}

// Reduces the reply to the items worth storing. The actions differ from a preview's: "created"
// replaces "create", and "conflict" is not accepted, because a receipt describes work already
// done.
std::expected<std::vector<json>, ClientError> validate_receipt(const ImportRequest& request,
                                                               const json& reply) {
    auto items = matching_items(request, reply);
    if (!items) return std::unexpected(items.error());
    std::set<std::string> task_ids;
    std::vector<json> reduced;
    for (const json& item : *items) {
        const json& action = member(item, "action");
        if (!torvi::json::text_equals(action, "created") &&
            !torvi::json::text_equals(action, "existing"))
            return failure(sentences::unsupported_data);
        const json& task_id = member(item, "task_id");
        // The UUID test must come first, since get<std::string>() throws on a value that is not a
        // string. The failed insertion catches one task id given for two source keys.
        if (!torvi::json::is_uuid_text(task_id) ||
            !task_ids.insert(task_id.get<std::string>()).second)
            return failure(sentences::unsupported_data);
        // Three pairs that each begin with a string make a JSON object in nlohmann's list
        // construction. Other fields of the reply are dropped here and so never reach the journal.
        reduced.push_back(
            {{"action", action}, {"source_key", member(item, "source_key")}, {"task_id", task_id}});
    }
    return reduced;
}

// Follows each task from its source key to the receipt item, from there to the task id, and on to
// the server's row. A gap in the receipt is unsupported data; a missing or differing row asks for
// a resynchronisation instead.
std::expected<void, ClientError> validate_canonical(const ServerRows& tasks,
                                                    const ImportRequest& request,
                                                    const std::vector<json>& items) {
    for (const auto& task : request.tasks) {
        auto item = std::find_if(items.begin(), items.end(), [&](const json& i) {
            return torvi::json::text_equals(member(i, "source_key"), task.source_key);
        });
        if (item == items.end()) return failure(sentences::unsupported_data);
        const json& task_id = member(*item, "task_id");
        auto row = std::find_if(tasks.begin(), tasks.end(), [&](const json& r) {
            // The object and key tests guard the lookup: operator[] on a const json value requires
            // the key to exist.
            return r.is_object() && r.contains("id") && strict_equal(r["id"], task_id);
        });
        if (row == tasks.end()) return failure(sentences::resynchronize);
        const json source = {{"namespace", request.source_namespace}, {"key", task.source_key}};
        // A task without a source status is compared as an explicit null, not left out of the
        // comparison.
        const json status = task.source_status ? json(*task.source_status) : json(nullptr);
        const bool same = strict_equal(member(*row, "import_source"), source) &&
                          strict_equal(member(*row, "title"), json(task.title)) &&
                          strict_equal(member(*row, "description"), json(task.description)) &&
                          strict_equal(member(*row, "source_status"), status) &&
                          strict_equal(member(*row, "labels"), texts(task.labels)) &&
                          strict_equal(member(*row, "repository_keys"), texts(task.repository_keys));
        if (!same) return failure(sentences::resynchronize);
    }
    return {};
}

}  // namespace torvi_client::imports
