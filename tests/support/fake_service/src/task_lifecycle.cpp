/*
 * Answers task edits, lookups of one task revision, and the member list from the model's JSON
 * rows. An edit checks everything first and then changes the model only by appending events, the
 * task's before its binding's, so a refused edit logs nothing. Revision lookups search the stored
 * snapshots instead of the current rows.
 */
#include "task_lifecycle.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "json_lookups.h"
#include "paths.h"

namespace torvi::testing {
namespace {

using nlohmann::json;

// The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can be.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An edit body: the seven members of a task edit, each of its type.
bool edit_shaped(const json& body) {
    // With the size fixed at seven and each of the seven names required below, a body with an
    // unknown member cannot pass.
    if (!body.is_object() || body.size() != 7) return false;
    for (const char* text : {"title", "description", "acceptance_criteria", "assignee_user_id",
                             "status"})
        if (!body.contains(text) || !body[text].is_string()) return false;
    return body.contains("expected_version") && body["expected_version"].is_number_integer() &&
           body.contains("blocked_reason") &&
           (body["blocked_reason"].is_null() || body["blocked_reason"].is_string());
}

}  // namespace

Reply edit_task(LifecycleRows rows, const RecordedRequest& request) {
    // "/v1/workspaces/{w}/tasks/{t}/edit"
    const std::string task_id = segment(request, 4);
    json* task = row_with_id(rows.lists.at("tasks"), task_id);
    if (!task) return Reply::json(404, R"({"error":{"code":"task_not_found"}})");
    // Parsed only once the task is found, so an unknown task gives 404 even with a malformed body.
    const json body = json::parse(request.body, nullptr, false);
    if (!edit_shaped(body)) return Reply::json(422, R"({"code":"invalid_command"})");
    const json version = task->value("version", json(nullptr));
    // Guards against lost updates: a row at version 3 accepts only expected_version 3 and moves to
    // 4, so a second edit still expecting 3 gets 409. A row without an integer version cannot be
    // edited.
    if (!version.is_number_integer() || body["expected_version"] != version)
        return Reply::json(409, R"({"code":"stale_task_version"})");

    json edited = {{"task_id", task_id},
                   {"version", version.get<std::int64_t>() + 1},
                   {"title", body["title"]},
                   {"description", body["description"]},
                   {"acceptance_criteria", body["acceptance_criteria"]},
                   {"assignee_user_id", lower(body["assignee_user_id"].get<std::string>())},
                   {"status", body["status"]},
                   {"blocked_reason", body["blocked_reason"]}};
    rows.append("task.updated", edited);
    // The reply's task carries its id under both "task_id" and "id"; the logged event has only the
    // former.
    json receipt_task = edited;
    receipt_task["id"] = task_id;

    // An edit ends the task's agent binding.
    json binding = nullptr;
    for (const json& row : rows.lists.at("bindings")) {
        // A binding row without an "active" member counts as active.
        if (!row.is_object() || row.value("task_id", json(nullptr)) != task_id ||
            row.value("active", json(true)) == json(false))
            continue;
        // Changes a copy; the listed row is left for append to bring up to date.
        json ended = row;
        ended["binding_id"] = row.value("id", json(nullptr));
        ended.erase("id");
        ended.erase("workspace_id");
        ended["active"] = false;
        ended["deliveries"] = json::array();
        binding = {{"binding_id", ended["binding_id"]},
                   {"task_id", task_id},
                   {"active", false},
                   {"deliveries", json::array()}};
        rows.append("binding.changed", std::move(ended));
        // Leaving at once matters, because append may change the very list this loop walks.
        break;
    }
    return Reply::json(200, json{{"task", std::move(receipt_task)}, {"binding", binding}}.dump());
}

Reply task_revision(LifecycleRows rows, const RecordedRequest& request) {
    // "/v1/workspaces/{w}/tasks/{t}/revisions/{v}"
    const std::string task_id = segment(request, 4);
    const std::string version_text = segment(request, 6);
    const Reply unavailable = Reply::json(404, R"({"code":"task_revision_unavailable"})");
    // Eighteen digits always fit a signed 64-bit number, so std::stoll cannot overflow, and the
    // digit test keeps out signs and spaces. "007" passes and finds version 7.
    if (version_text.empty() || version_text.size() > 18 ||
        version_text.find_first_not_of("0123456789") != std::string::npos)
        return unavailable;
    const json version = std::stoll(version_text);
    // The map runs in cursor order, so the earliest snapshot holding this version supplies the
    // row.
    for (const auto& [cursor, snapshot] : rows.history) {
        for (const json& row : snapshot.value("tasks", json::array()))
            if (row.is_object() && row.value("id", json(nullptr)) == task_id &&
                row.value("version", json(nullptr)) == version)
                return Reply::json(200, json{{"task", row}}.dump());
    }
    return unavailable;
}

// Without a count, exactly the seeded members are listed; a count below their number cuts the list
// short. With two seeded and a count of 3, the third is made up as "Member 3", its id ending in
// 000000000003.
Reply members(const json& seeded, std::optional<std::size_t> count) {
    json listed = json::array();
    const std::size_t wanted = count ? *count : seeded.size();
    for (std::size_t i = 0; i < wanted; ++i) {
        if (i < seeded.size()) {
            listed.push_back(seeded[i]);
            continue;
        }
        // Twelve digits: a larger count would not fit the UUID's last group.
        char user_id[45];
        std::snprintf(user_id, sizeof user_id, "00000000-0000-4000-9000-%012zu", (i + 1) % 1'000'000'000'000);
        listed.push_back({{"user_id", user_id},
                          {"display_name", "Member " + std::to_string(i + 1)},
                          {"email", "member" + std::to_string(i + 1) + "@example.test"},
                          {"role", "member"},
                          {"active", true}});
    }
    return Reply::json(200, json{{"members", std::move(listed)}}.dump());
}

}  // namespace torvi::testing
