/*
 * Checks a request to create a task and moves it between JSON and TaskCreate. Reading takes an
 * object or a positional array; the array is first turned into an object, so that both forms end
 * in the same field table. Reading does not validate: validate() is a separate call.
 */
#include "torvi_tasks/lifecycle/task_create.h"

#include "torvi/text/rules.h"
#include "torvi/uuid/uuid.h"
#include "torvi_tasks/valid_text.h"

namespace torvi_tasks::lifecycle {

// The first failure decides the code: a bad title hides a bad assignee.
std::expected<void, std::string_view> TaskCreate::validate() const {
    using std::unexpected;
    if (!valid_text(title, 240)) return unexpected(std::string_view{"invalid_task_title"});
    if (!torvi::text::multiline(description, 4096, torvi::text::Blank::allowed)) {
        return unexpected(std::string_view{"invalid_task_description"});
    }
    if (!torvi::uuid::is_uuid_text(assignee_user_id)) {
        return unexpected(std::string_view{"invalid_assignee"});
    }
    if (group && (!torvi::uuid::is_uuid_text(group->release_id) || group->expected_version < 1)) {
        return unexpected(std::string_view{"invalid_task_group"});
    }
    return {};
}

}  // namespace torvi_tasks::lifecycle

namespace torvi::json {
namespace {

using torvi_tasks::lifecycle::TaskCreate;

// The order is also the array form's: element i takes the i-th name, so moving an entry changes
// what existing arrays mean.
constexpr auto kReadFields =
    fields(field("title", &TaskCreate::title),
           field("assignee_user_id", &TaskCreate::assignee_user_id),
           defaulted_field("description", &TaskCreate::description),
           field("group", &TaskCreate::group));

}  // namespace

Status Codec<TaskCreate>::read(const Value& value, TaskCreate& out) {
    if (const auto* array = value.array()) {
        // The trailing description and group may be left out of the array.
        if (array->size() < 2 || array->size() > kReadFields.size) {
            return detail::wrong_length(kReadFields.size, array->size());
        }
        const auto names = kReadFields.names();
        Value::Object object;
        // [title, assignee] becomes an object of two members, and the other two fields are then
        // absent just as in an object that leaves them out.
        for (std::size_t i = 0; i < array->size(); ++i) {
            object.push_back(Member{std::string(names[i]), (*array)[i]});
        }
        return detail::read_object<kReadFields>(object, out);
    }
    if (const auto* object = value.object()) return detail::read_object<kReadFields>(*object, out);
    return detail::wrong_type(value, "an object or an array");
}

nlohmann::json Codec<TaskCreate>::value(const TaskCreate& request) {
    auto object = nlohmann::json::object();
    object["title"] = request.title;
    object["assignee_user_id"] = request.assignee_user_id;
    // Left out when empty, as reading treats the field as defaulted.
    if (!request.description.empty()) object["description"] = request.description;
    if (request.group) object["group"] = to_value(*request.group);
    return object;
}

}  // namespace torvi::json
