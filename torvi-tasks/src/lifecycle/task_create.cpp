#include "torvi_tasks/lifecycle/task_create.h"

#include "torvi/text/rules.h"
#include "torvi/uuid/uuid.h"
#include "torvi_tasks/valid_text.h"

namespace torvi_tasks::lifecycle {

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
