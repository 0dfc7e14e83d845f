/*
 * Checks an edited task field by field and gives the code of the first rule broken.
 */
#include "torvi_tasks/lifecycle/task_edit.h"

#include "refusal_code.h"
#include "torvi/text/rules.h"
#include "torvi/uuid/uuid.h"
#include "torvi_tasks/lifecycle/multiline.h"
#include "torvi_tasks/valid_text.h"

namespace torvi_tasks::lifecycle {
namespace {

using torvi::text::Blank;

}  // namespace

std::expected<void, std::string_view> TaskEdit::validate() const {
    if (expected_version < 1) return code("invalid_task_version");
    if (!valid_text(title, 240)) return code("invalid_task_title");
    if (!torvi::text::multiline(description, 4096, Blank::allowed)) {
        return code("invalid_task_description");
    }
    if (!torvi::text::multiline(acceptance_criteria, 4096, Blank::allowed)) {
        return code("invalid_acceptance_criteria");
    }
    if (!torvi::uuid::is_uuid_text(assignee_user_id)) return code("invalid_assignee");
    // A reason and the blocked status go together. Blocked needs a reason that is not blank,
    // tested on its own because lifecycle's multiline allows blank text; any other status refuses
    // a reason that is present, even an empty one.
    if (status == TaskStatus::blocked) {
        if (!blocked_reason || torvi::text::is_blank(*blocked_reason) ||
            !multiline(*blocked_reason)) {
            return code("invalid_blocked_reason");
        }
    } else if (blocked_reason) {
        return code("invalid_blocked_reason");
    }
    return {};
}

}  // namespace torvi_tasks::lifecycle
