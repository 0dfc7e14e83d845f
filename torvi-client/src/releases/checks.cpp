// The release reply checks.
#include "torvi_client/releases/checks.h"

#include <limits>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "check_rules.h"
#include "torvi/json/record.h"
#include "torvi/json/strict_equal.h"
#include "torvi/json/value_classes.h"
#include "torvi/uuid/uuid.h"

namespace torvi_client::releases {
namespace {

namespace torvi_json = torvi::json;
namespace records = torvi_tasks::releases;
using torvi_json::member;
using records::ReleaseMutation;
using records::ReleaseQuery;

// Applies to release lists, comment lists and the comments inside a detail. A longer page is
// refused, not cut short.
constexpr std::size_t kMaxPageItems = 25;
constexpr std::uint64_t kMaxReleaseTasks = 100;
constexpr std::size_t kMaxPlanLinks = 100;
constexpr std::size_t kMaxDetailTasks = 100;
constexpr std::size_t kMaxMembershipGroups = 100;
// Counted in bytes, so a name with non-ASCII UTF-8 letters reaches the limit with fewer than 160
// characters.
constexpr std::size_t kMaxGroupNameBytes = 160;

using check_rules::is_one_of;

// The sum of the five states' counts, or none when it overflows 64 bits.
std::optional<std::uint64_t> state_sum(const records::ReleaseProgress& progress) {
    std::uint64_t sum = 0;
    for (const auto count :
         {progress.todo, progress.in_progress, progress.in_review, progress.blocked, progress.done}) {
        // Compared before adding, so the sum cannot wrap: with the sum one below the maximum, a
        // count of 2 exceeds the remaining 1 and gives none.
        if (count > std::numeric_limits<std::uint64_t>::max() - sum) return std::nullopt;
        sum += count;
    }
    return sum;
}

// The paged kinds "list" and "comments": the page, the query's watermark,
// the order, then each item.
template <class ItemCheck>
Checked paged(const nlohmann::json& reply, std::optional<std::int64_t> before,
              std::optional<std::int64_t> watermark, std::string_view order_key,
              const ItemCheck& item_check) {
    TORVI_CHECKED(validate_page(reply, "items", "next_before"));
    // A query that names a watermark must get the same one back, so that its pages belong to one
    // state of the data. Without one, any watermark that passed the page check is accepted.
    if (watermark) {
        const auto replied = torvi_json::as_integer(member(reply, "watermark"));
        TORVI_RULE(replied && *replied == *watermark);
    }
    TORVI_CHECKED(validate_order(reply, "items", "next_before", order_key, before));
    for (const auto& item : member(reply, "items")) TORVI_CHECKED(item_check(item));
    return {};
}

// Checks that the reply answers exactly the tasks asked about. The counts must match, each item
// must name an asked task and none may repeat; for tasks A and B, the replies A, A and A, C both
// fail. This relies on the query listing each task once.
Checked memberships(const ReleaseQuery::Memberships& query, const nlohmann::json& reply) {
    const auto& items = member(reply, "items");
    TORVI_RULE(items.is_array() && items.size() == query.task_ids.size());
    TORVI_RULE(torvi_json::as_non_negative(member(reply, "watermark")));
    check_rules::Seen tasks;
    for (const auto& item : items) {
        const auto* task_id = torvi_json::text_of(member(item, "task_id"));
        TORVI_RULE(task_id && std::ranges::find(query.task_ids, *task_id) != query.task_ids.end());
        TORVI_RULE(check_rules::first_time(tasks, *task_id));
        const auto& groups = member(item, "groups");
        TORVI_RULE(groups.is_array() && groups.size() <= kMaxMembershipGroups);
        // A new set for each task: one release may appear under several tasks, but only once under
        // each.
        check_rules::Seen releases;
        for (const auto& group : groups) {
            const auto& release_id = member(group, "release_id");
            TORVI_RULE(torvi_json::is_uuid_text(release_id));
            TORVI_RULE(torvi_json::as_positive(member(group, "plan_version")));
            // text_of can be dereferenced here because the UUID check above has shown the value to
            // be a string.
            TORVI_RULE(check_rules::first_time(releases, *torvi_json::text_of(release_id)));
            const auto* name = torvi_json::text_of(member(group, "name"));
            TORVI_RULE(name && !name->empty() && name->size() <= kMaxGroupNameBytes);
            TORVI_RULE(is_one_of(member(group, "disposition"), {"planned", "deferred"}));
        }
    }
    return {};
}

// Checks a release together with its plan, tasks and first page of comments. The parts are checked
// one by one, then against each other, so that links and tasks match one to one.
Checked detail(const ReleaseQuery::Detail& query, const nlohmann::json& reply,
               std::string_view workspace_id) {
    const auto release = validate_release(member(reply, "release"), workspace_id);
    TORVI_CHECKED(release);
    const auto plan = torvi_json::read_value<records::ReleasePlan>(member(reply, "plan"));
    TORVI_RULE(plan);
    TORVI_RULE(release->id == query.release_id);
    // Without a version in the query, the plan must be the release's current one. For a release at
    // version 3, a query for version 2 needs plan 2, and a query with no version needs plan 3.
    TORVI_RULE(plan->version == query.plan_version.value_or(release->plan_version));
    TORVI_RULE(plan->links.size() <= kMaxPlanLinks);
    const auto& tasks = member(reply, "tasks");
    TORVI_RULE(tasks.is_array() && tasks.size() <= kMaxDetailTasks);
    TORVI_CHECKED(validate_page(reply, "comments", "next_comments_before"));
    // No upper bound is passed because a detail query carries no comment cursor; the watermark
    // still limits the first comment.
    TORVI_CHECKED(validate_order(reply, "comments", "next_comments_before", "sequence", std::nullopt));
    for (const auto& comment : member(reply, "comments"))
        TORVI_CHECKED(validate_comment(comment, query.release_id));

    // Collects the task ids, each allowed once, for the link check below.
    check_rules::Seen task_ids;
    for (const auto& task : tasks) {
        const auto& id = member(task, "id");
        TORVI_RULE(torvi_json::is_uuid_text(id));
        TORVI_RULE(torvi_json::text_equals(member(task, "workspace_id"), workspace_id));
        TORVI_RULE(check_rules::first_time(task_ids, *torvi_json::text_of(id)));
    }
    // Equal counts, distinct links and a known task for every link together leave no task without
    // a link and no link without a task.
    TORVI_RULE(tasks.size() == plan->links.size());
    check_rules::Seen linked;
    for (const auto& link : plan->links) {
        TORVI_RULE(torvi::uuid::is_uuid_text(link.task_id));
        TORVI_RULE(link.task_version >= 1);
        TORVI_RULE(check_rules::first_time(linked, link.task_id));
        // Every task's workspace was checked above.
        TORVI_RULE(task_ids.contains(link.task_id));
    }
    return {};
}

// A link of the plan that carries this task, disposition and reason.
bool has_link(const nlohmann::json& links, std::string_view task_id, std::string_view disposition,
              std::optional<std::string_view> reason) {
    // Callers make sure that links is an array first. A reason of none matches a link with any
    // reason or with none at all.
    for (const auto& link : links) {
        if (!torvi_json::text_equals(member(link, "task_id"), task_id)) continue;
        if (!torvi_json::text_equals(member(link, "disposition"), disposition)) continue;
        if (reason && !torvi_json::text_equals(member(link, "reason"), *reason)) continue;
        return true;
    }
    return false;
}

}  // namespace

// Checks a single value that is not part of a larger reply; anything but a string in UUID form
// fails.
Checked uuid(const nlohmann::json& value) {
    TORVI_RULE(torvi_json::is_uuid_text(value));
    return {};
}

// Gives the number itself, so the caller need not read the value again; zero, negative numbers and
// other types give the error.
std::expected<std::int64_t, ClientError> positive(const nlohmann::json& value) {
    const auto number = torvi_json::as_positive(value);
    TORVI_RULE(number);
    return *number;
}

// Checks the shape shared by paged replies: a bounded array, a non-negative watermark and a cursor
// that is absent, null or positive. How the cursor relates to the items is left to validate_order.
Checked validate_page(const nlohmann::json& reply, std::string_view items_key,
                      std::string_view cursor_key) {
    const auto& items = member(reply, items_key);
    TORVI_RULE(items.is_array() && items.size() <= kMaxPageItems);
    TORVI_RULE(torvi_json::as_non_negative(member(reply, "watermark")));
    const auto& cursor = member(reply, cursor_key);
    TORVI_RULE(cursor.is_null() || torvi_json::as_positive(cursor));
    return {};
}

// Checks that a page runs strictly downwards, starts below the query's cursor and stays within the
// watermark. With before 40 and watermark 50, the orders 39, 35, 31 pass and a cursor must then be
// 31; 40 as the first order or 39 twice would fail.
Checked validate_order(const nlohmann::json& reply, std::string_view items_key,
                       std::string_view cursor_key, std::string_view order_key,
                       std::optional<std::int64_t> before) {
    const auto watermark = torvi_json::as_integer(member(reply, "watermark"));
    TORVI_RULE(watermark);
    const auto& items = member(reply, items_key);
    TORVI_RULE(items.is_array());
    check_rules::Seen ids;
    std::optional<std::int64_t> previous;
    for (const auto& item : items) {
        const auto order = torvi_json::as_positive(member(item, order_key));
        TORVI_RULE(order && *order <= *watermark);
        // Only the first item is compared with before; the later ones are below it because each is
        // below its predecessor.
        TORVI_RULE(previous ? *order < *previous : (!before || *order < *before));
        const auto* id = torvi_json::text_of(member(item, "id"));
        TORVI_RULE(id && check_rules::first_time(ids, *id));
        previous = order;
    }
    const auto& cursor = member(reply, cursor_key);
    // A cursor must repeat the last item's order, or the next page would skip or repeat items. An
    // empty page has no last item, so an integer cursor fails there. Other types pass here, since
    // validate_page has already limited them to null.
    if (cursor.is_number_integer()) {
        const auto value = torvi_json::as_integer(cursor);
        TORVI_RULE(previous && value && *value == *previous);
    }
    return {};
}

// Decodes the release, then applies the rules its types cannot express, and returns the record so
// that callers such as detail can compare it further.
std::expected<records::Release, ClientError> validate_release(const nlohmann::json& value,
                                                              std::string_view workspace_id) {
    auto release = torvi_json::read_value<records::Release>(value);
    TORVI_RULE(release);
    TORVI_RULE(torvi::uuid::is_uuid_text(release->id));
    TORVI_RULE(torvi::uuid::is_uuid_text(release->creator_user_id));
    TORVI_RULE(release->workspace_id == workspace_id);
    TORVI_RULE(release->plan_version >= 1 && release->created_sequence >= 1);
    TORVI_RULE(release->task_count <= kMaxReleaseTasks);
    if (release->progress) {
        // The five state counts must add up to planned, which may be lower than the task count.
        // With 10 tasks and counts of 3, 2, 1, 0 and 2, planned has to be 8. A sum that overflows
        // fails as well.
        const auto sum = state_sum(*release->progress);
        TORVI_RULE(sum && *sum == release->progress->planned);
        TORVI_RULE(release->progress->planned <= release->task_count);
    }
    return std::move(*release);
}

Checked validate_comment(const nlohmann::json& value, std::string_view release_id) {
    const auto comment = torvi_json::read_value<records::ReleaseComment>(value);
    TORVI_RULE(comment);
    TORVI_RULE(torvi::uuid::is_uuid_text(comment->id));
    TORVI_RULE(torvi::uuid::is_uuid_text(comment->author_user_id));
    TORVI_RULE(comment->release_id == release_id);
    TORVI_RULE(comment->plan_version >= 1 && comment->sequence >= 1);
    const bool task = comment->task_id.has_value();
    // A comment has the task id, task version and feedback id together or none of them, which is
    // what makes the dereferences below valid.
    TORVI_RULE(comment->task_version.has_value() == task && comment->feedback_id.has_value() == task);
    if (task) {
        TORVI_RULE(torvi::uuid::is_uuid_text(*comment->task_id));
        TORVI_RULE(torvi::uuid::is_uuid_text(*comment->feedback_id));
        TORVI_RULE(*comment->task_version >= 1);
    }
    return {};
}

// Picks the check for the kind of query that was sent, so the reply is judged by what was asked
// and not by its own shape.
Checked validate_query(const ReleaseQuery& query, const nlohmann::json& reply,
                       std::string_view workspace_id) {
    return std::visit(
        [&](const auto& kind) -> Checked {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, ReleaseQuery::Memberships>) {
                return memberships(kind, reply);
            } else if constexpr (std::is_same_v<K, ReleaseQuery::List>) {
                return paged(reply, kind.before, kind.watermark, "created_sequence",
                             [&](const nlohmann::json& item) -> Checked {
                                 // validate_release returns the release itself; the wrapper drops
                                 // it to give paged the plain result it expects.
                                 TORVI_CHECKED(validate_release(item, workspace_id));
                                 return {};
                             });
            } else if constexpr (std::is_same_v<K, ReleaseQuery::Comments>) {
                return paged(reply, kind.before, kind.watermark, "sequence",
                             [&](const nlohmann::json& item) {
                                 return validate_comment(item, kind.release_id);
                             });
            } else {
                // A new query kind stops compilation here until it gets a branch of its own,
                // instead of being checked as a detail.
                static_assert(std::is_same_v<K, ReleaseQuery::Detail>);
                return detail(kind, reply, workspace_id);
            }
        },
        query.kind);
}

// Checks a receipt against the mutation that was sent. Every kind needs a release id and a
// positive plan version; the rest depends on the request.
Checked validate_receipt(const ReleaseMutation& request, const nlohmann::json& receipt) {
    TORVI_RULE(torvi_json::is_uuid_text(member(receipt, "release_id")));
    const auto plan_version = torvi_json::as_positive(member(receipt, "plan_version"));
    TORVI_RULE(plan_version);
    const auto& action = member(receipt, "action");
    return std::visit(
        [&](const auto& kind) -> Checked {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, ReleaseMutation::ImportPlan>) {
                // The request carries no release id or version to compare, so an import is checked
                // by its action alone.
                TORVI_RULE(is_one_of(action, {"created", "existing"}));
            } else if constexpr (std::is_same_v<K, ReleaseMutation::UpdatePlan>) {
                TORVI_RULE(torvi_json::text_equals(member(receipt, "release_id"), kind.release_id));
                TORVI_RULE(is_one_of(action, {"updated", "existing"}));
                // The next version exists only below the largest signed value.
                const bool next = kind.expected_version < std::numeric_limits<std::int64_t>::max() &&
                                  *plan_version == kind.expected_version + 1;
                // An update either left the plan at the expected version or moved it one step: for
                // expected version 4, only 4 and 5 pass. The limit test in next comes before the
                // addition, which would otherwise overflow.
                TORVI_RULE(*plan_version == kind.expected_version || next);
            } else {
                static_assert(std::is_same_v<K, ReleaseMutation::Comment>);
                TORVI_RULE(torvi_json::text_equals(action, "commented"));
                TORVI_RULE(torvi_json::text_equals(member(receipt, "release_id"), kind.release_id));
                TORVI_RULE(*plan_version == kind.plan_version);
                TORVI_RULE(torvi_json::is_uuid_text(member(receipt, "comment_id")));
                const auto& feedback_id = member(receipt, "feedback_id");
                // A comment on a task must come with a feedback id, and a comment on the release
                // as a whole must not.
                TORVI_RULE(kind.task_id ? torvi_json::is_uuid_text(feedback_id)
                                        : feedback_id.is_null());
            }
            return {};
        },
        request.kind);
}

// Compares the release state with the receipt and the request, to show that the change is really
// in it. It belongs after validate_receipt, which makes sure that the receipt has an id and a
// version to compare. A comment needs no more than those two matches.
Checked validate_canonical(const ReleaseMutation& request, const nlohmann::json& receipt,
                           const nlohmann::json& state) {
    const auto& release = member(state, "release");
    const auto& plan = member(state, "plan");
    TORVI_RULE(torvi_json::strict_equal(member(release, "id"), member(receipt, "release_id")));
    TORVI_RULE(torvi_json::strict_equal(member(plan, "version"), member(receipt, "plan_version")));
    const auto& links = member(plan, "links");
    return std::visit(
        [&](const auto& kind) -> Checked {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, ReleaseMutation::UpdatePlan>) {
                TORVI_RULE(torvi_json::text_equals(member(plan, "name"), kind.name));
                TORVI_RULE(torvi_json::text_equals(member(plan, "purpose"), kind.purpose));
                TORVI_RULE(links.is_array());
                // Only the links the update changed are looked up; the plan may hold others, so
                // the number of links is not compared.
                for (const auto& change : kind.changes)
                    TORVI_RULE(has_link(links, change.task_id, records::name(change.disposition),
                                        change.reason));
            } else if constexpr (std::is_same_v<K, ReleaseMutation::ImportPlan>) {
                const auto& source = member(release, "import_source");
                TORVI_RULE(
                    torvi_json::text_equals(member(source, "namespace"), kind.source_namespace));
                TORVI_RULE(torvi_json::text_equals(member(source, "key"), kind.source_key));
                // An import that found an existing release stops here: its source must match, but
                // its name, purpose and links may differ from the request.
                if (!torvi_json::text_equals(member(receipt, "action"), "created")) return {};
                TORVI_RULE(torvi_json::text_equals(member(plan, "name"), kind.name));
                TORVI_RULE(torvi_json::text_equals(member(plan, "purpose"), kind.purpose));
                // The equal count rules out extra links, as the loop below only shows that each
                // requested task is present.
                TORVI_RULE(links.is_array() && links.size() == kind.task_ids.size());
                for (const auto& task_id : kind.task_ids)
                    TORVI_RULE(has_link(links, task_id, "planned", std::nullopt));
            }
            return {};
        },
        request.kind);
}

// Checks that the action, the ready flag and the release fields of an import preview agree:
// "create" is ready and names no release, "existing" is ready and names one, "conflict" is not
// ready and names one.
Checked validate_preview(const nlohmann::json& reply) {
    const auto& action = member(reply, "action");
    TORVI_RULE(is_one_of(action, {"create", "existing", "conflict"}));
    const auto& ready = member(reply, "ready");
    // Has to come before the reads below, because get<bool> throws on any other type.
    TORVI_RULE(ready.is_boolean());
    const auto& release_id = member(reply, "release_id");
    const auto& plan_version = member(reply, "plan_version");
    if (torvi_json::text_equals(action, "create")) {
        TORVI_RULE(ready.get<bool>() && release_id.is_null() && plan_version.is_null());
        return {};
    }
    // Only "existing" and "conflict" are left at this point, so ready must be true for the first
    // and false for the second.
    TORVI_RULE(ready.get<bool>() == torvi_json::text_equals(action, "existing"));
    TORVI_RULE(torvi_json::is_uuid_text(release_id));
    TORVI_RULE(torvi_json::as_positive(plan_version));
    return {};
}

}  // namespace torvi_client::releases
