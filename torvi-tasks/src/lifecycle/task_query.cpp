/*
 * Checks a task query and puts its identifier in canonical form; only the Revision kind has
 * anything to check or rewrite.
 */
#include "torvi_tasks/lifecycle/task_query.h"

#include "torvi/uuid/uuid.h"

namespace torvi_tasks::lifecycle {

std::expected<void, std::string_view> TaskQuery::validate() const {
    if (const auto* revision = std::get_if<Revision>(&kind)) {
        if (!torvi::uuid::is_uuid_text(revision->task_id) || revision->version < 1) {
            return std::unexpected(std::string_view{"invalid_task_revision"});
        }
    }
    return {};
}

std::expected<void, std::string_view> TaskQuery::canonicalize() {
    if (auto valid = validate(); !valid) return valid;
    if (auto* revision = std::get_if<Revision>(&kind)) {
        // validate() has accepted this text as a UUID, so the result is dereferenced without a
        // test.
        revision->task_id = *torvi::uuid::canonical(revision->task_id);
    }
    return {};
}

}  // namespace torvi_tasks::lifecycle
