// The import checks, as tables: the binding list against a batch, each rule of the preview and
// receipt replies broken one way, and the workspace rows against the batch after a receipt.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/import_client.h"
#include "torvi_client/imports/checks.h"
#include "torvi_client/sentences.h"

namespace torvi_client::imports::imports_checks_test {
namespace {

using nlohmann::json;
using testing::ImportClient;
using testing::numbered_uuid;
using torvi_tasks::ImportRequest;

// Two tasks naming web, api and web again.
ImportRequest web_api() {
    // Three mentions but two distinct keys, so a valid binding list has two entries. T-1 names web
    // before api, which the order checks below rely on.
    return ImportClient::batch(
        {ImportClient::task("T-1", {"web", "api"}), ImportClient::task("T-2", {"web"})});
}

TEST(ImportChecks, BindingsCoverTheBatchOnceWithDistinctWorktrees) {
    const std::string worktree = numbered_uuid(901);
    std::string braced_upper = "{" + worktree + "}";
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : braced_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        Bindings bindings;
        bool passes;
    };
    // The passing list names api first although the tasks name web first, so its order is free. In
    // the repeated key case all three worktrees differ, which leaves the key as the one fault. The
    // two spellings are the same UUID in plain and in braced upper case, so comparing the ids as
    // text would miss the clash.
    const Case cases[] = {
        {"each key once", {{"api", worktree}, {"web", numbered_uuid(902)}}, true},
        {"a key no task names",
         {{"web", worktree}, {"api", numbered_uuid(902)}, {"docs", numbered_uuid(903)}},
         false},
        {"a key left out", {{"web", worktree}}, false},
        {"a key twice",
         {{"web", worktree}, {"api", numbered_uuid(902)}, {"web", numbered_uuid(903)}},
         false},
        {"one worktree in two spellings", {{"web", worktree}, {"api", braced_upper}}, false},
        {"a worktree id that is no UUID", {{"web", worktree}, {"api", "worktree-2"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = validate_bindings(web_api(), c.bindings);
        EXPECT_EQ(checked.has_value(), c.passes);
        if (!c.passes) {
            // Every broken rule gives the same sentence; the case name in the trace tells which
            // one was being tested.
            EXPECT_EQ(checked.error().sentence(), sentences::import_mapping_invalid);
        }
    }
    // A batch without repository keys passes with no binding.
    EXPECT_TRUE(validate_bindings(ImportClient::batch({ImportClient::task("T-3", {})}), {}));
}

TEST(ImportChecks, TaskBindingsFollowTheTaskOrderAndNeedEveryKey) {
    // api is listed twice on purpose: the first entry, 2, is taken and 3 is passed over.
    const Bindings listed = {ImportClient::bind("api", 2), ImportClient::bind("web", 1),
                             ImportClient::bind("api", 3)};
    auto found = task_bindings(ImportClient::task("T-1", {"web", "api"}), listed);
    ASSERT_TRUE(found);
    // Follows the task's keys, web then api, and so gives 1 then 2 although the list starts with
    // api.
    EXPECT_EQ(*found, (Bindings{ImportClient::bind("web", 1), ImportClient::bind("api", 2)}));
    // web has a binding and docs has none: the whole call fails rather than returning web alone.
    auto missing = task_bindings(ImportClient::task("T-1", {"web", "docs"}), listed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sentence(), sentences::cache_failed);
}

// A valid reply for `web_api()` of the kind, with `action` on every item.
json reply(const char* action, const std::vector<std::string>& task_ids) {
    // The extra key on the first item is there to show that unknown item keys are accepted. Both
    // ids are read by index, so the list needs at least two.
    return {{"source_namespace", "tracker"},
            {"ready", true},
            {"items",
             {{{"source_key", "T-1"}, {"action", action}, {"task_id", task_ids[0]}, {"extra", 1}},
              {{"source_key", "T-2"}, {"action", action}, {"task_id", task_ids[1]}}}}};
}

TEST(ImportChecks, PreviewRules) {
    const std::vector<std::string> ids = {numbered_uuid(1), numbered_uuid(2)};
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        bool passes;
    };
    // Two rules are easy to mix up. A task id may be absent, but when present it must be a UUID,
    // so null is refused. And ready must agree with the items: true with no conflict, false with
    // at least one, so either mismatch fails.
    const Case cases[] = {
        {"as sent", [](json&) {}, true},
        {"a missing task id", [](json& r) { r["items"][0].erase("task_id"); }, true},
        {"a null task id", [](json& r) { r["items"][0]["task_id"] = nullptr; }, false},
        {"a task id that is no UUID", [](json& r) { r["items"][0]["task_id"] = "t1"; }, false},
        {"ready with a conflict", [](json& r) { r["items"][1]["action"] = "conflict"; }, false},
        {"not ready with a conflict",
         [](json& r) {
             // Both fields change together; either edit alone is one of the refused cases.
             r["items"][1]["action"] = "conflict";
             r["ready"] = false;
         },
         true},
        {"not ready without a conflict", [](json& r) { r["ready"] = false; }, false},
        {"ready as text", [](json& r) { r["ready"] = "true"; }, false},
        {"a receipt's action", [](json& r) { r["items"][0]["action"] = "created"; }, false},
        {"another namespace", [](json& r) { r["source_namespace"] = "other"; }, false},
        {"an item too few", [](json& r) { r["items"].erase(1); }, false},
        {"a key twice", [](json& r) { r["items"][1]["source_key"] = "T-1"; }, false},
        {"a key as a number", [](json& r) { r["items"][1]["source_key"] = 2; }, false},
        {"items as an object", [](json& r) { r["items"] = json::object(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that one edit does not leak into the next.
        json given = reply("create", ids);
        c.edit(given);
        auto checked = validate_preview(web_api(), given);
        EXPECT_EQ(checked.has_value(), c.passes);
        if (!c.passes) {
            EXPECT_EQ(checked.error().sentence(), sentences::unsupported_data);
        }
    }
}

TEST(ImportChecks, ReceiptRulesAndTheReducedItems) {
    const std::vector<std::string> ids = {numbered_uuid(1), numbered_uuid(2)};
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
    };
    // Stricter than the preview on task ids: here each item needs one and no two items may share
    // it. The actions differ too, since create belongs to the preview and created to the receipt.
    const Case refused[] = {
        {"one task id twice", [&](json& r) { r["items"][1]["task_id"] = ids[0]; }},
        {"the preview's action", [](json& r) { r["items"][0]["action"] = "create"; }},
        {"another namespace", [](json& r) { r["source_namespace"] = "tracker-2"; }},
        {"a missing task id", [](json& r) { r["items"][0].erase("task_id"); }},
        {"a task id that is no UUID", [](json& r) { r["items"][0]["task_id"] = 7; }},
        {"another source key", [](json& r) { r["items"][0]["source_key"] = "T-9"; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        json given = reply("created", ids);
        c.edit(given);
        auto checked = validate_receipt(web_api(), given);
        // Stops here on a pass, because the error read next exists only after a refusal.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().sentence(), sentences::unsupported_data);
    }
    json given = reply("created", ids);
    given["items"][1]["action"] = "existing";
    // Puts T-2 ahead of T-1: a receipt need not follow the order of the batch.
    std::swap(given["items"][0], given["items"][1]);
    auto items = validate_receipt(web_api(), given);
    ASSERT_TRUE(items);
    // The result keeps the reply's order, T-2 then T-1, and reduces each item to action, source
    // key and task id; the extra key on T-1 is gone.
    EXPECT_EQ(json(*items), json::parse(R"([
        {"action":"existing","source_key":"T-2","task_id":")" + ids[1] + R"("},
        {"action":"created","source_key":"T-1","task_id":")" + ids[0] + R"("}])"));
}

TEST(ImportChecks, WorkspaceRowsMustShowTheBatch) {
    const ImportRequest request = web_api();
    std::vector<json> items;
    ServerRows rows;
    for (int n = 0; n < 2; ++n) {
        const auto& task = request.tasks[static_cast<std::size_t>(n)];
        // The same numbered id goes into the item and the row below, which is how a task's source
        // key leads to its workspace row.
        items.push_back({{"action", "created"}, {"source_key", task.source_key},
                         {"task_id", numbered_uuid(n + 1)}});
        // Version 3 and status done have no counterpart in the batch, and the row still passes:
        // work done on a task since its import does not count as a difference.
        rows.push_back({{"id", numbered_uuid(n + 1)}, {"version", 3}, {"status", "done"},
                        {"import_source", {{"namespace", "tracker"}, {"key", task.source_key}}},
                        {"title", task.title}, {"description", task.description},
                        {"source_status", *task.source_status}, {"labels", task.labels},
                        {"repository_keys", task.repository_keys}});
    }
    struct Case {
        const char* name;
        std::function<void(ServerRows&, std::vector<json>&)> edit;
        std::string_view answer;
    };
    // An empty answer means the check passes. Lists are compared in order, and the import source
    // must match as a whole, so one additional key is refused. A row that differs or is absent
    // asks for a resynchronization, while a receipt without an item for a task is unsupported
    // data.
    const Case cases[] = {
        {"as fetched", [](ServerRows&, std::vector<json>&) {}, ""},
        {"another title", [](ServerRows& r, std::vector<json>&) { r[1]["title"] = "Renamed"; },
         sentences::resynchronize},
        {"labels reordered",
         [](ServerRows& r, std::vector<json>&) { r[0]["labels"] = {"ui", "bug"}; },
         sentences::resynchronize},
        {"repository keys reordered",
         [](ServerRows& r, std::vector<json>&) { r[0]["repository_keys"] = {"api", "web"}; },
         sentences::resynchronize},
        {"no source status",
         [](ServerRows& r, std::vector<json>&) { r[0]["source_status"] = nullptr; },
         sentences::resynchronize},
        {"an import source with another key",
         [](ServerRows& r, std::vector<json>&) { r[0]["import_source"]["extra"] = 1; },
         sentences::resynchronize},
        {"the task not in the view", [](ServerRows& r, std::vector<json>&) { r.pop_back(); },
         sentences::resynchronize},
        {"no item for a task",
         [](ServerRows&, std::vector<json>& i) { i[0]["source_key"] = "T-9"; },
         sentences::unsupported_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The edits work on copies, which keeps rows and items intact for the next case and for
        // the check after the loop.
        ServerRows given_rows = rows;
        std::vector<json> given_items = items;
        c.edit(given_rows, given_items);
        auto checked = validate_canonical(given_rows, request, given_items);
        EXPECT_EQ(checked ? std::string() : checked.error().sentence(), c.answer);
    }
    // A task without a source status is shown with null.
    ImportRequest unstated = request;
    // Null is right only because the request states no status either; the same null against the
    // original request was refused above.
    unstated.tasks[0].source_status.reset();
    rows[0]["source_status"] = nullptr;
    EXPECT_TRUE(validate_canonical(rows, unstated, items));
}

}  // namespace
}  // namespace torvi_client::imports::imports_checks_test
