// The checks of a whole review query reply, by the query's kind.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "check_rules.h"
#include "torvi/json/record.h"
#include "torvi/json/value_classes.h"
#include "torvi/json/write.h"
#include "torvi_client/reviews/checks.h"
#include "torvi_tasks/reviews/checkpoint_summary.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/shared_repository.h"
#include "torvi_tasks/reviews/thread_resolution.h"

namespace torvi_client::reviews {
namespace {

namespace torvi_json = torvi::json;
namespace records = torvi_tasks::reviews;
using torvi_json::member;
using records::ReviewQuery;

// Checks a service reply against the query it is meant to answer. validate_query selects the rules
// by the query's kind: paged kinds run through validate_page with a callback that checks one item,
// records asked for by id run through single_record, and the remaining kinds have a function each.
// Beyond the shape of the JSON, the rules tie the reply to the ids in the query and, for most
// kinds, to the workspace. Order matters inside each function, since later lines dereference
// values that earlier rules have established.
constexpr std::size_t kMaxPageItems = 25;
constexpr std::size_t kMaxRepositories = 128;
constexpr std::size_t kMaxHeads = 128;
constexpr std::size_t kMaxTaskRepositoryKeys = 16;
constexpr std::size_t kMaxContextLines = 200;
constexpr std::uint64_t kMaxContextBytes = 32768;

// What a page check reads of one item once its own check has passed: the
// item id (a string, or null) and the item sequence (a positive integer, or
// none).
struct PageItem {
    // validate_page dereferences this without a null test, so each item callback has to set it. It
    // refers to a value inside the reply and is not a copy, so the reply must outlive it.
    const nlohmann::json* id = nullptr;
    std::optional<std::int64_t> sequence;
};
using ItemCheck = std::function<std::expected<PageItem, ClientError>(const nlohmann::json&)>;

struct Paging {
    // Exclusive bound for the first item: with 40 here the page may start at 39 but not at 40.
    // Empty means no bound.
    std::optional<std::int64_t> before;
    // When the query carries a watermark the reply must repeat it exactly, which holds successive
    // pages to the same ceiling. Empty accepts whatever non-negative value the reply gives.
    std::optional<std::int64_t> watermark;
    bool count_first = false;      // "task" counts the items before the watermark
    bool unique_right_after = false;  // and tests repeated ids right after the item check
};

// Walks the items once and compares each sequence with the one before it, which is enough to prove
// strict descent. With a watermark of 50 and before at 40, the sequences 39, 35, 12 pass and
// next_before may be null or 12; 39, 39 fails on the second item, and 51 fails against the
// watermark.
Checked validate_page(const nlohmann::json& reply, const Paging& paging, const ItemCheck& check) {
    const auto& items = member(reply, "items");
    TORVI_RULE(items.is_array());
    // The flag moves the size test ahead of the watermark test, so it decides which rule breaks
    // first when both are wrong. The set of accepted pages is the same either way, as the test
    // below runs for both settings.
    if (paging.count_first) TORVI_RULE(items.size() <= kMaxPageItems);
    const auto watermark = torvi_json::as_non_negative(member(reply, "watermark"));
    TORVI_RULE(watermark);
    TORVI_RULE(items.size() <= kMaxPageItems);
    TORVI_RULE(!paging.watermark || *watermark == *paging.watermark);

    check_rules::Seen ids;
    std::optional<std::int64_t> previous;
    for (const auto& item : items) {
        const auto read = check(item);
        TORVI_CHECKED(read);
        // The item's own check has passed here, but the id may still be null or another type; a
        // text is needed before it can be tested for repeats.
        const auto* id = torvi_json::text_of(*read->id);
        TORVI_RULE(id);
        if (paging.unique_right_after) TORVI_RULE(check_rules::first_time(ids, *id));
        TORVI_RULE(read->sequence && *read->sequence >= 1 && *read->sequence <= *watermark);
        // Only the first item is compared with before; strict descent carries that bound to the
        // items after it.
        if (!previous)
            TORVI_RULE(!paging.before || *read->sequence < *paging.before);
        else
            TORVI_RULE(*read->sequence < *previous);
        if (!paging.unique_right_after) TORVI_RULE(check_rules::first_time(ids, *id));
        previous = read->sequence;
    }

    // A cursor must name the last item's sequence, so that the next page continues right below it.
    // An empty page leaves previous unset and can therefore carry only a null cursor. A null
    // cursor is accepted after a page of any permitted length.
    const auto& next = member(reply, "next_before");
    if (!next.is_null()) {
        const auto cursor = torvi_json::as_positive(next);
        TORVI_RULE(previous && cursor && *cursor == *previous);
    }
    return {};
}

// Collects the fields without judging them: the type of the id and the range of the sequence are
// left to validate_page. Callers run the record's own check first.
PageItem read_item(const nlohmann::json& record) {
    return {&member(record, "id"), torvi_json::as_integer(member(record, "created_sequence"))};
}

// The record's check is evaluated as an argument, so its result is already known on entry, and the
// id is compared only if it passed. Without the id comparison a well-formed answer about a
// different record would be accepted.
Checked single_record(const nlohmann::json& record, Checked checked, std::string_view id) {
    TORVI_CHECKED(checked);
    TORVI_RULE(torvi_json::text_equals(member(record, "id"), id));
    return {};
}

// Holds the summary fields of a thread to its latest event, so the two cannot tell different
// stories. The typed value serves the comparisons, while validate_resolution gets the raw JSON of
// the event.
Checked thread_resolution(const ReviewQuery::ThreadResolution& query, const nlohmann::json& reply,
                          std::string_view workspace_id) {
    const auto state = torvi_json::read_value<records::ThreadResolution>(reply);
    TORVI_RULE(state);
    TORVI_RULE(state->feedback_id == query.feedback_id);
    TORVI_RULE(state->feedback_version >= 1 && state->resolution_version >= 0);
    // A thread without an event has to be at resolution version 0 and unresolved; version 1 with
    // no latest event is refused.
    if (!state->latest) {
        TORVI_RULE(state->resolution_version == 0 && !state->resolved);
        return {};
    }
    TORVI_CHECKED(validate_resolution(member(reply, "latest"), workspace_id, query.feedback_id));
    const auto& latest = *state->latest;
    // The top-level fields must repeat the latest event: a state at resolution version 3 whose
    // latest event says 2 is refused.
    TORVI_RULE(latest.feedback_version == state->feedback_version &&
               latest.resolution_version == state->resolution_version &&
               latest.resolved == state->resolved);
    return {};
}

// Builds the command that would register this repository and asks for its verdict, so names and
// keys in a reply follow the same rule as those sent out. A change to that command's validation
// changes what replies are accepted here.
bool registrable(std::string key, std::string name) {
    const records::ReviewMutation registration{
        records::ReviewMutation::RegisterRepository{std::move(key), std::move(name)}};
    return registration.validate().has_value();
}

Checked repositories(const nlohmann::json& reply, std::string_view workspace_id) {
    const auto& items = member(reply, "items");
    TORVI_RULE(items.is_array() && items.size() <= kMaxRepositories);
    check_rules::Seen ids;
    check_rules::Seen keys;
    for (const auto& item : items) {
        const auto repository = torvi_json::read_value<records::SharedRepository>(item);
        TORVI_RULE(repository);
        // Besides the format, this establishes that the id is a string, which the dereference of
        // text_of below relies on.
        TORVI_RULE(torvi_json::is_uuid_text(member(item, "id")));
        TORVI_RULE(registrable(repository->key, repository->name));
        TORVI_RULE(repository->workspace_id == workspace_id);
        TORVI_RULE(check_rules::first_time(ids, *torvi_json::text_of(member(item, "id"))));
        // Keys are tracked apart from ids, so two repositories with different ids but one key are
        // refused.
        TORVI_RULE(check_rules::first_time(keys, *torvi_json::text_of(member(item, "key"))));
    }
    return {};
}

Checked heads_task(const nlohmann::json& task, std::string_view task_id,
                   std::string_view workspace_id) {
    TORVI_RULE(torvi_json::as_positive(member(task, "version")));
    TORVI_RULE(torvi_json::is_uuid_text(member(task, "assignee_user_id")));
    const auto& keys = member(task, "repository_keys");
    TORVI_RULE(keys.is_array());
    TORVI_RULE(torvi_json::text_equals(member(task, "id"), task_id));
    TORVI_RULE(torvi_json::text_equals(member(task, "workspace_id"), workspace_id));
    TORVI_RULE(keys.size() <= kMaxTaskRepositoryKeys);
    check_rules::Seen seen;
    for (const auto& key : keys) {
        const auto* text = torvi_json::text_of(key);
        TORVI_RULE(text);
        // Only the key is under test; the name is a fixed filler, so the outcome varies with the
        // key alone.
        TORVI_RULE(registrable(*text, "Validation"));
        TORVI_RULE(check_rules::first_time(seen, *text));
    }
    return {};
}

// Checks the current heads of one task: each summary must belong to the task asked about, and
// neither a checkpoint id nor a repository may appear twice, which leaves at most one head per
// repository.
Checked heads(const ReviewQuery::Heads& query, const nlohmann::json& reply,
              std::string_view workspace_id) {
    const auto& items = member(reply, "items");
    TORVI_RULE(items.is_array());
    // An absent task is accepted here; fetch_review_query demands it when the view's
    // review_decision_version is not 0. A member that is present but null is not absent and still
    // goes through heads_task.
    if (const auto task = reply.find("task"); task != reply.end())
        TORVI_CHECKED(heads_task(*task, query.task_id, workspace_id));
    TORVI_RULE(items.size() <= kMaxHeads);
    check_rules::Seen ids;
    check_rules::Seen repositories;
    for (const auto& item : items) {
        const auto head = summary(item, workspace_id);
        TORVI_CHECKED(head);
        TORVI_RULE(head->task_id == query.task_id);
        TORVI_RULE(check_rules::first_time(ids, *torvi_json::text_of(member(item, "id"))));
        TORVI_RULE(check_rules::first_time(repositories,
                                           *torvi_json::text_of(member(item, "repository_id"))));
    }
    return {};
}

// Proves that the summary and the snapshot in one reply describe the same checkpoint. The hash is
// computed anew from the snapshot as read and compared with the published one, so a change in
// hashed content shows even when the revisions and the file count still agree.
Checked checkpoint(const ReviewQuery::Checkpoint& query, const nlohmann::json& reply,
                   std::string_view workspace_id) {
    const auto published = summary(member(reply, "checkpoint"), workspace_id);
    TORVI_CHECKED(published);
    const auto snapshot =
        torvi_json::read_value<records::CheckpointSnapshot>(member(reply, "snapshot"));
    TORVI_RULE(snapshot);
    TORVI_RULE(snapshot->validate());
    TORVI_RULE(published->id == query.checkpoint_id);
    TORVI_RULE(published->base_revision == snapshot->task.base_revision &&
               published->head_revision == snapshot->task.head_revision);
    // Only the presence of a predecessor is compared: both halves have one or neither does.
    TORVI_RULE(published->previous_id.has_value() == snapshot->previous.has_value());
    const auto hash = snapshot_hash(*snapshot);
    TORVI_CHECKED(hash);
    TORVI_RULE(*hash == published->content_hash);
    TORVI_RULE(published->file_count == snapshot->task.files.size());
    return {};
}

// The feedback version must be the one asked for, so an excerpt for another version of the comment
// is refused.
Checked context(const ReviewQuery::Context& query, const nlohmann::json& reply) {
    TORVI_RULE(torvi_json::text_equals(member(reply, "feedback_id"), query.feedback_id));
    const auto version = torvi_json::as_integer(member(reply, "feedback_version"));
    TORVI_RULE(version && *version == query.feedback_version);
    TORVI_RULE(torvi_json::text_equals(member(member(reply, "anchor"), "kind"), "code"));
    TORVI_RULE(member(reply, "truncated").is_boolean());
    const auto& excerpt = member(reply, "excerpt");
    TORVI_RULE(excerpt.is_array() && excerpt.size() <= kMaxContextLines);
    // Measured as written, without building the text.
    torvi_json::CountingSink size;
    torvi_json::write_value(size, reply);
    // The byte limit covers the whole reply, not just the excerpt, and is applied before the lines
    // are read into typed values.
    TORVI_RULE(size.bytes() <= kMaxContextBytes);
    TORVI_RULE(torvi_json::read_value<std::vector<records::ContextLine>>(excerpt));
    return {};
}

}  // namespace

Checked validate_query(const ReviewQuery& query, const nlohmann::json& reply,
                       std::string_view workspace_id) {
    // Shared by the paged kinds, whose queries all have before and watermark. task_kind switches
    // both ordering flags of Paging together.
    const auto page = [&](const auto& paged, ItemCheck check, bool task_kind = false) {
        return validate_page(reply, Paging{paged.before, paged.watermark, task_kind, task_kind},
                             check);
    };
    return std::visit(
        [&](const auto& kind) -> Checked {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, ReviewQuery::Request>) {
                // A query by id does not name the record's parent, so nullopt goes where the paged
                // kinds pass a task, request or feedback id; single_record then compares the
                // record's own id.
                return single_record(member(reply, "request"),
                                     validate_request_view(reply, workspace_id, std::nullopt),
                                     kind.request_id);
            } else if constexpr (std::is_same_v<K, ReviewQuery::Decision>) {
                const auto& decision = member(reply, "decision");
                return single_record(decision,
                                     validate_decision(decision, workspace_id, std::nullopt),
                                     kind.decision_id);
            } else if constexpr (std::is_same_v<K, ReviewQuery::ThreadResolutionEvent>) {
                const auto& resolution = member(reply, "resolution");
                return single_record(resolution,
                                     validate_resolution(resolution, workspace_id, std::nullopt),
                                     kind.resolution_id);
            } else if constexpr (std::is_same_v<K, ReviewQuery::Requests>) {
                return page(kind, [&](const nlohmann::json& item) -> std::expected<PageItem, ClientError> {
                    TORVI_CHECKED(validate_request_view(item, workspace_id, kind.task_id));
                    // Here the id and sequence sit in the nested request, not at the top of the
                    // item as for decisions and resolutions.
                    return read_item(member(item, "request"));
                });
            } else if constexpr (std::is_same_v<K, ReviewQuery::Decisions>) {
                return page(kind, [&](const nlohmann::json& item) -> std::expected<PageItem, ClientError> {
                    TORVI_CHECKED(validate_decision(item, workspace_id, kind.request_id));
                    return read_item(item);
                });
            } else if constexpr (std::is_same_v<K, ReviewQuery::ThreadResolutions>) {
                return page(kind, [&](const nlohmann::json& item) -> std::expected<PageItem, ClientError> {
                    TORVI_CHECKED(validate_resolution(item, workspace_id, kind.feedback_id));
                    return read_item(item);
                });
            } else if constexpr (std::is_same_v<K, ReviewQuery::Task>) {
                return page(
                    kind,
                    [&](const nlohmann::json& item) -> std::expected<PageItem, ClientError> {
                        const auto checkpoint_summary = summary(item, workspace_id);
                        TORVI_CHECKED(checkpoint_summary);
                        TORVI_RULE(checkpoint_summary->task_id == kind.task_id);
                        return PageItem{&member(item, "id"), checkpoint_summary->created_sequence};
                    },
                    true);
            } else if constexpr (std::is_same_v<K, ReviewQuery::ThreadResolution>) {
                return thread_resolution(kind, reply, workspace_id);
            } else if constexpr (std::is_same_v<K, ReviewQuery::Repositories>) {
                return repositories(reply, workspace_id);
            } else if constexpr (std::is_same_v<K, ReviewQuery::Heads>) {
                return heads(kind, reply, workspace_id);
            } else if constexpr (std::is_same_v<K, ReviewQuery::Checkpoint>) {
                return checkpoint(kind, reply, workspace_id);
            } else {
                // A new query kind stops the build here until it has a branch of its own, instead
                // of falling into the context rules.
                static_assert(std::is_same_v<K, ReviewQuery::Context>);
                return context(kind, reply);
            }
        },
        query.kind);
}

}  // namespace torvi_client::reviews
