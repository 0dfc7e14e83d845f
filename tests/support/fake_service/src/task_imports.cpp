/*
 * Plans a batch of imported tasks against the earlier imports, then either applies the plan or
 * only reports it. Both entry points run the same planning step over the parsed body, so a preview
 * names its actions by the rules an import follows. An import turns every refusal into a reply
 * before it changes anything, so a refused batch leaves no trace.
 */
#include "task_imports.h"

#include <vector>

#include "coded_reply.h"
#include "random_ids.h"

namespace torvi::testing {
namespace {

using nlohmann::json;

// The workspace holds at most this many tasks.
constexpr std::size_t kTaskLimit = 100;

// Fills in defaults so that contents compare by meaning: a task without a description equals one
// sent with "". Members not listed here play no part in the comparison. The task must already be
// known to be an object.
json content_of(const json& task) {
    return {{"title", task.value("title", json(nullptr))},
            {"description", task.value("description", json(""))},
            {"source_status", task.value("source_status", json(nullptr))},
            {"labels", task.value("labels", json::array())},
            {"repository_keys", task.value("repository_keys", json(nullptr))}};
}

// The batch's tasks with the action each would get: "create", "existing" or "conflict".
struct Planned {
    // Points into the parsed body, which must outlive the plan.
    const json* task;
    std::string key;
    std::string action;
    // Empty for "create" until the import draws an id.
    std::string task_id;
};

bool plan(const std::map<std::pair<std::string, std::string>, FakeImports::Imported>& imported,
          const json& body, std::string& space, std::vector<Planned>& planned) {
    // The object test comes first because value() throws on anything else. A missing member
    // becomes null and fails its type test, and so does a body that did not parse.
    if (!body.is_object() || !body.value("source_namespace", json()).is_string() ||
        !body.value("tasks", json()).is_array())
        return false;
    space = body["source_namespace"].get<std::string>();
    for (const json& task : body["tasks"]) {
        if (!task.is_object() || !task.value("source_key", json()).is_string()) return false;
        Planned next{&task, task["source_key"].get<std::string>(), "create", ""};
        if (auto found = imported.find({space, next.key}); found != imported.end()) {
            next.task_id = found->second.task_id;
            // A key first imported with title "x" is "existing" when sent with "x" again, and
            // "conflict" when sent with "y".
            next.action = found->second.content == content_of(task) ? "existing" : "conflict";
        }
        planned.push_back(std::move(next));
    }
    return true;
}

}  // namespace

Reply FakeImports::import(const Context& context, const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    std::string space;
    std::vector<Planned> planned;
    if (!plan(imported, body, space, planned))
        return Reply::json(422, R"({"code":"invalid_command"})");
    std::size_t creates = 0;
    for (const Planned& task : planned) {
        // One conflict refuses the whole batch, ahead of the capacity check.
        if (task.action == "conflict") return conflict("source_content_conflict");
        if (task.action == "create") ++creates;
    }
    // Only new tasks count: with 98 in the workspace, 2 creates and 5 existing pass, while 3
    // creates make 101 and are refused.
    if (context.task_count + creates > kTaskLimit) return conflict("task_capacity_exceeded");
    json items = json::array();
    for (Planned& task : planned) {
        if (task.action == "create") {
            task.task_id = random_uuid();
            json row = content_of(*task.task);
            // Stored before the row gains its id, version and status, so later imports are
            // compared with the sent content alone.
            imported[{space, task.key}] = Imported{task.task_id, row};
            row["task_id"] = task.task_id;
            row["version"] = 1;
            row["import_source"] = {{"namespace", space}, {"key", task.key}};
            row["acceptance_criteria"] = "";
            row["assignee_user_id"] = nullptr;
            row["status"] = "todo";
            row["blocked_reason"] = nullptr;
            context.create_task(std::move(row));
        }
        items.push_back({{"source_key", task.key},
                         {"task_id", task.task_id},
                         {"action", task.action == "create" ? "created" : "existing"}});
    }
    return Reply::json(201, json{{"source_namespace", space}, {"items", std::move(items)}}.dump());
}

Reply FakeImports::preview(const RecordedRequest& request) const {
    const json body = json::parse(request.body, nullptr, false);
    std::string space;
    std::vector<Planned> planned;
    if (!plan(imported, body, space, planned))
        return Reply::json(422, R"({"code":"invalid_command"})");
    bool ready = true;
    json items = json::array();
    for (const Planned& task : planned) {
        json item = {{"source_key", task.key}, {"action", task.action}};
        if (!task.task_id.empty()) item["task_id"] = task.task_id;
        // One conflict clears the flag; an empty batch stays ready.
        ready = ready && task.action != "conflict";
        items.push_back(std::move(item));
    }
    return Reply::json(
        200, json{{"source_namespace", space}, {"ready", ready}, {"items", std::move(items)}}.dump());
}

}  // namespace torvi::testing
