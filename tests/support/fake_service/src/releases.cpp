/*
 * Keeps each release as growing lists of full plans and comments, and answers commands, previews
 * and queries from them. An import makes a release with plan 1, an update or `place` adds the next
 * plan, and the last plan is the one in force. Each change takes numbers from the shared
 * `sequence`, which dates releases and comments and bounds the pages cut by `newest_first_page`.
 * `place` needs a null answer from `placement_refusal` first, with no change in between. Task rows
 * come in with the context, so progress is counted afresh for each record.
 */
#include "releases.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <utility>

#include "coded_reply.h"
#include "json_lookups.h"
#include "random_ids.h"
#include "sequence_clock.h"

namespace torvi::testing {
namespace {

using nlohmann::json;

// Page size of the release list only; comments are paged by `comment_page`.
constexpr std::size_t kPage = 25;
constexpr std::size_t kReleaseLimit = 100;
constexpr std::size_t kLinkLimit = 100;
// Checked once for each comment command, before anything is added. The fillers are not checked, so
// 499 comments and three fillers end at 503.
constexpr std::size_t kCommentLimit = 500;

// For commands that are malformed or name no known release; clashes of version, content or
// capacity go through `conflict`.
Reply rejected(const char* code) { return coded(422, code); }

// The version of the task row of that id (1 when the workspace has no such row).
std::int64_t task_version(const json& tasks, const std::string& id) {
    for (const json& row : tasks)
        if (text_of(row, "id") == id) return row.value("version", std::int64_t{1});
    return 1;
}

// An unknown task still gets a row, holding just its id and workspace, so a detail reply has one
// row for each link of the plan.
json task_row(const FakeReleases::Context& context, const std::string& id) {
    for (const json& row : context.tasks)
        if (text_of(row, "id") == id) return row;
    return {{"id", id}, {"workspace_id", context.workspace_id}};
}

// The pointer goes into the vector and is void once a release is added, so look up again after any
// `push_back` on `releases`.
FakeReleases::Release* find(std::vector<FakeReleases::Release>& releases, const std::string& id) {
    for (auto& release : releases)
        if (release.id == id) return &release;
    return nullptr;
}

// A missing namespace or key reads as null on both sides: two imports that both lack a key match
// when their namespaces do.
const FakeReleases::Release* by_source(const std::vector<FakeReleases::Release>& releases,
                                       const json& body) {
    for (const auto& release : releases)
        if (release.import_source["namespace"] == body.value("source_namespace", json()) &&
            release.import_source["key"] == body.value("source_key", json()))
            return &release;
    return nullptr;
}

// An array dumped to text makes the comparison exact, the order of the tasks included: ["a","b"]
// and ["b","a"] are different content. Import and preview must both compare through this function.
std::string import_content(const json& body) {
    return json::array({body.value("name", json()), body.value("purpose", json()),
                        body.value("task_ids", json())})
        .dump();
}

// The planned links counted by their task's status (a task the workspace lacks counts as to do).
json progress_of(const FakeReleases::Context& context, const json& plan) {
    json counts = {{"planned", 0}, {"todo", 0}, {"in_progress", 0}, {"in_review", 0}, {"blocked", 0}, {"done", 0}};
    for (const json& link : plan["links"]) {
        if (link["disposition"] != "planned") continue;
        std::string status =
            text_of(task_row(context, link["task_id"].get<std::string>()), "status");
        if (!counts.contains(status) || status == "planned") status = "todo";
        counts["planned"] = counts["planned"].get<int>() + 1;
        counts[status] = counts[status].get<int>() + 1;
    }
    return counts;
}

// Describes the release by its newest plan. `task_count` takes in every link, removed ones too,
// while the progress counts planned ones only, so the two can differ.
json record_of(const FakeReleases::Context& context, const FakeReleases::Release& release) {
    const json& plan = release.plans.back();
    const json updated =
        release.comments.empty() ? json(release.created_at) : release.comments.back()["created_at"];
    return {{"id", release.id},
            {"workspace_id", context.workspace_id},
            {"name", plan["name"]},
            {"purpose", plan["purpose"]},
            {"creator_user_id", release.creator_user_id},
            {"plan_version", plan["version"]},
            {"created_sequence", release.created_sequence},
            {"created_at", release.created_at},
            {"updated_at", updated},
            {"import_source", release.import_source},
            {"task_count", plan["links"].size()},
            {"progress", progress_of(context, plan)}};
}

// One page of newest-first items whose order value is below `before` and at most the
// watermark: {items, next}.
template <class Item, class Order>
std::pair<json, json> newest_first_page(const std::vector<Item>& oldest_first,
                                        std::optional<std::int64_t> before, std::int64_t watermark,
                                        std::size_t size, Order order,
                                        const std::function<json(const Item&)>& write) {
    json items = json::array();
    json next = nullptr;
    for (auto item = oldest_first.rbegin(); item != oldest_first.rend(); ++item) {
        const std::int64_t value = order(*item);
        // `before` is exclusive and the watermark inclusive. Items made after the watermark was
        // taken stay out, so later pages don't shift. The values must rise along the list, which
        // the shared sequence ensures, gaps included.
        if (value > watermark || (before && value >= *before)) continue;
        if (items.size() == size) {
            // Reached only when one more item would fit the bounds, so a page that ends the list
            // exactly has a null `next`. The item before this one in the walk is the last written,
            // and its value becomes the next `before`. With values 1 to 5 and size 2, the pages
            // are 5 4 (next 4), 3 2 (next 2) and 1 (null). The size must be at least 1.
            next = order(*std::prev(item));
            break;
        }
        items.push_back(write(*item));
    }
    return {std::move(items), std::move(next)};
}

std::int64_t comment_order(const json& comment) { return comment["sequence"].get<std::int64_t>(); }

}  // namespace

// Takes the import first, as it alone needs no existing release. The other kinds look up
// `release_id` and then compare the version the caller saw with the current one. Every refusal
// returns before the first change, so a refused command leaves the lists and the sequence as they
// were.
Reply FakeReleases::command(const Context& context, const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string kind = text_of(body, "kind");
    if (kind == "import_plan") {
        // Comes before the capacity check, so repeating a known import still succeeds when the
        // model is full. The answer carries the current plan version, which later updates may have
        // moved past 1.
        if (const Release* existing = by_source(releases, body)) {
            if (existing->content != import_content(body)) return conflict("source_content_conflict");
            return Reply::json(200, json{{"action", "existing"},
                                         {"release_id", existing->id},
                                         {"plan_version", existing->plans.back()["version"]}}
                                        .dump());
        }
        if (releases.size() >= kReleaseLimit) return conflict("release_capacity_exceeded");
        // The loop below reads `body["task_ids"]` from a const object, which is valid only when
        // the key is there.
        if (!body.value("task_ids", json()).is_array()) return rejected("invalid_command");
        Release release;
        release.id = random_uuid();
        release.import_source = {{"namespace", body.value("source_namespace", json())},
                                 {"key", body.value("source_key", json())}};
        // Kept from the import and not touched by plan updates, so repeating the first import
        // still matches after the release was renamed.
        release.content = import_content(body);
        release.creator_user_id = context.user_id;
        // The number is taken first because the creation time is derived from it.
        release.created_sequence = ++sequence;
        release.created_at = context.clock.at_sequence(release.created_sequence);
        json links = json::array();
        for (const json& task : body["task_ids"])
            links.push_back({{"task_id", task},
                             {"task_version", task_version(context.tasks, task.get<std::string>())},
                             {"disposition", "planned"},
                             {"reason", ""}});
        // Versions start at 1 and each later plan adds one, so version n sits at index n - 1.
        // `query` finds old plans that way, and `plans.back()` relies on this first entry.
        release.plans.push_back({{"version", 1},
                                 {"name", body.value("name", json())},
                                 {"purpose", body.value("purpose", json())},
                                 {"links", std::move(links)}});
        releases.push_back(std::move(release));
        // The id is read from the stored release, since the local one has been moved from.
        return Reply::json(
            201, json{{"action", "created"}, {"release_id", releases.back().id}, {"plan_version", 1}}
                     .dump());
    }
    // No branch below adds a release, so this pointer holds to the end of the call. An unknown
    // release is refused before the kind is looked at.
    Release* release = find(releases, text_of(body, "release_id"));
    if (!release) return rejected("release_not_found");
    const std::int64_t current = release->plans.back()["version"].get<std::int64_t>();
    if (kind == "update_plan") {
        // A missing version compares unequal to any number and is refused as stale.
        if (optional_integer(body, "expected_version") != current)
            return conflict("stale_plan_version");
        // Works on a copy: the older plan stays as history, and a refusal further down discards
        // the merge.
        json links = release->plans.back()["links"];
        for (const json& change : body.value("changes", json::array())) {
            const std::string task = text_of(change, "task_id");
            // A change replaces the whole link of its task in place, or adds one at the end. Links
            // a and b with changes for b and c give a, the new b, c. Of two changes for one task
            // the later wins. Nothing is erased here: a removed task keeps its link under another
            // disposition.
            auto link = std::find_if(links.begin(), links.end(),
                                     [&](const json& l) { return l["task_id"] == task; });
            json updated = {{"task_id", task},
                            {"task_version", task_version(context.tasks, task)},
                            {"disposition", change.value("disposition", json())},
                            {"reason", change.value("reason", json())}};
            if (link == links.end())
                links.push_back(std::move(updated));
            else
                *link = std::move(updated);
        }
        // Counted after merging, so changes to existing links pass even at 100, and exactly 100
        // links are allowed.
        if (links.size() > kLinkLimit) return conflict("release_link_capacity_exceeded");
        release->plans.push_back({{"version", current + 1},
                                  {"name", body.value("name", json())},
                                  {"purpose", body.value("purpose", json())},
                                  {"links", std::move(links)}});
        // No record carries this number, but the watermark of later queries moves with the update.
        ++sequence;
        return Reply::json(200, json{{"action", "updated"},
                                     {"release_id", release->id},
                                     {"plan_version", current + 1}}
                                    .dump());
    }
    if (kind == "comment") {
        if (optional_integer(body, "plan_version") != current)
            return conflict("stale_plan_version");
        if (release->comments.size() >= kCommentLimit)
            return conflict("release_comment_capacity_exceeded");
        const json task = body.value("task_id", json(nullptr));
        // Only a comment on a task gets a feedback id; one on the release as a whole has null in
        // the record and in the reply.
        const json feedback = task.is_null() ? json(nullptr) : json(random_uuid());
        const std::string comment_id = random_uuid();
        // Each call takes its own sequence number and stamps the time from it, so the records stay
        // in rising order, as the paging needs.
        auto add = [&](const std::string& id, const std::string& author, const json& comment_task,
                       const json& version, const json& feedback_id, const json& text_body) {
            const std::int64_t at_sequence = ++sequence;
            release->comments.push_back({{"id", id},
                                         {"release_id", release->id},
                                         {"plan_version", current},
                                         {"task_id", comment_task},
                                         {"task_version", version},
                                         {"feedback_id", feedback_id},
                                         {"author_user_id", author},
                                         {"body", text_body},
                                         {"created_at", context.clock.at_sequence(at_sequence)},
                                         {"sequence", at_sequence}});
        };
        // Must run before the fillers, so that they count as newer. With `sequence` at 10 and two
        // fillers, this comment gets 11 and they get 12 and 13, which puts it third on the newest
        // page.
        add(comment_id, context.user_id, task, body.value("task_version", json(nullptr)), feedback,
            body.value("body", json()));
        // Teammates who comment meanwhile push the new comment down the pages.
        for (std::size_t i = 0; i < comments_after; ++i)
            add(random_uuid(), "7e6d5c4b-3a29-4817-9605-f4e3d2c1b0a9", nullptr, nullptr, nullptr,
                "Noted " + std::to_string(i + 1));
        return Reply::json(201, json{{"action", "commented"},
                                     {"release_id", release->id},
                                     {"plan_version", current},
                                     {"comment_id", comment_id},
                                     {"feedback_id", feedback}}
                                    .dump());
    }
    return rejected("invalid_command");
}

// Changes nothing and reports the first reason that applies: unknown release, other version, no
// room. The codes are string literals, so the pointer stays valid.
const char* FakeReleases::placement_refusal(const std::string& release_id,
                                           std::int64_t expected_version) const {
    const auto release = std::find_if(releases.begin(), releases.end(),
                                      [&](const Release& r) { return r.id == release_id; });
    if (release == releases.end()) return "task_create_group_missing";
    const json& plan = release->plans.back();
    if (plan["version"].get<std::int64_t>() != expected_version) return "task_create_group_changed";
    // Tests for room for one more link: 99 links pass and 100 do not.
    if (plan["links"].size() >= kLinkLimit) return "task_create_group_full";
    return nullptr;
}

std::int64_t FakeReleases::place(const Context& context, const std::string& release_id,
                                 const std::string& task_id) {
    // Dereferenced without a check, so the release must exist.
    Release& release = *find(releases, release_id);
    // A copy of the newest plan, so name, purpose and the other links carry over and the old
    // version stays as it was.
    json plan = release.plans.back();
    const std::int64_t version = plan["version"].get<std::int64_t>() + 1;
    plan["version"] = version;
    // The task's row should already be among the context's tasks; otherwise the link records
    // version 1.
    plan["links"].push_back({{"task_id", task_id},
                             {"task_version", task_version(context.tasks, task_id)},
                             {"disposition", "planned"},
                             {"reason", ""}});
    release.plans.push_back(std::move(plan));
    ++sequence;
    return version;
}

// Foretells an import with the same lookup and content comparison as `command`, but stores nothing
// and takes no sequence number. "ready" is false only when the source is known with other content.
Reply FakeReleases::preview(const Context&, const RecordedRequest& request) const {
    const json body = json::parse(request.body, nullptr, false);
    if (text_of(body, "kind") != "import_plan") return rejected("invalid_command");
    const Release* existing = by_source(releases, body);
    if (!existing) return Reply::json(200, json{{"action", "create"}, {"ready", true}}.dump());
    const bool same = existing->content == import_content(body);
    return Reply::json(200, json{{"action", same ? "existing" : "conflict"},
                                 {"ready", same},
                                 {"release_id", existing->id},
                                 {"plan_version", existing->plans.back()["version"]}}
                                .dump());
}

Reply FakeReleases::query(const Context& context, const RecordedRequest& request) {
    auto header = request.header("X-Torvi-Task-Planning");
    // Noted before the body is parsed, so refused queries leave an entry as well.
    planning_headers.push_back(header ? json(*header) : json(nullptr));
    const json body = json::parse(request.body, nullptr, false);
    const std::string kind = text_of(body, "kind");
    const std::optional<std::int64_t> before = optional_integer(body, "before");
    // A first page names no watermark and gets the current sequence. The reply returns it, and a
    // caller who sends it back keeps the same view over the following pages.
    const std::int64_t watermark = optional_integer(body, "watermark").value_or(sequence);
    if (kind == "memberships") {
        // Each task asked for gets an item, with an empty group list when no current plan holds
        // it. Older plans are not searched.
        json items = json::array();
        for (const json& task : body.value("task_ids", json::array())) {
            json groups = json::array();
            for (const Release& release : releases)
                for (const json& link : release.plans.back()["links"])
                    if (link["task_id"] == task && link["disposition"] != "removed")
                        groups.push_back({{"release_id", release.id},
                                          {"plan_version", release.plans.back()["version"]},
                                          {"name", release.plans.back()["name"]},
                                          {"disposition", link["disposition"]}});
            items.push_back({{"task_id", task}, {"groups", std::move(groups)}});
        }
        return Reply::json(200, json{{"items", std::move(items)}, {"watermark", sequence}}.dump());
    }
    if (kind == "list") {
        auto [items, next] = newest_first_page<Release>(
            releases, before, watermark, kPage,
            [](const Release& release) { return release.created_sequence; },
            [&](const Release& release) { return record_of(context, release); });
        return Reply::json(200, json{{"items", std::move(items)},
                                     {"watermark", watermark},
                                     {"next_before", std::move(next)}}
                                    .dump());
    }
    // The remaining kinds are about one release, so an unknown id gives 404 even when the kind is
    // unknown too. `command` answers the same case with 422.
    const Release* release = find(releases, text_of(body, "release_id"));
    if (!release) return Reply::json(404, R"({"code":"release_not_found"})");
    if (kind == "comments") {
        auto [items, next] =
            newest_first_page<json>(release->comments, before, watermark, comment_page,
                                    &comment_order, [](const json& c) { return c; });
        return Reply::json(200, json{{"items", std::move(items)},
                                     {"watermark", watermark},
                                     {"next_before", std::move(next)}}
                                    .dump());
    }
    if (kind != "detail") return rejected("invalid_query");
    const json* plan = &release->plans.back();
    if (auto version = optional_integer(body, "plan_version")) {
        // The lower bound is tested before the cast, which would turn a negative number into a
        // huge one. With three plans, versions 1 to 3 pass and map to indexes 0 to 2.
        if (*version < 1 || static_cast<std::size_t>(*version) > release->plans.size())
            return Reply::json(404, R"({"code":"release_plan_unavailable"})");
        plan = &release->plans[static_cast<std::size_t>(*version - 1)];
    }
    json tasks = json::array();
    for (const json& link : (*plan)["links"])
        tasks.push_back(task_row(context, link["task_id"].get<std::string>()));
    // The newest comments as of now. `next_comments_before` and the watermark go into a "comments"
    // query to fetch the rest.
    auto [comments, next] =
        newest_first_page<json>(release->comments, std::nullopt, sequence, comment_page,
                                &comment_order, [](const json& c) { return c; });
    // "release" always describes the newest plan, even when "plan" is an older version that was
    // asked for.
    return Reply::json(200, json{{"release", record_of(context, *release)},
                                 {"plan", *plan},
                                 {"tasks", std::move(tasks)},
                                 {"comments", std::move(comments)},
                                 {"watermark", sequence},
                                 {"next_comments_before", std::move(next)}}
                                .dump());
}

json FakeReleases::state(const Context& context) const {
    json all = json::array();
    for (const Release& release : releases) {
        // The record as a list query shows it, widened by the full history, with no page limit.
        json row = record_of(context, release);
        row["plans"] = release.plans;
        row["comments"] = release.comments;
        all.push_back(std::move(row));
    }
    return all;
}

}  // namespace torvi::testing
