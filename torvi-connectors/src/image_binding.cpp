// The grant of the agents' image operations: a linked task connection whose
// binding is the current one and whose task is assigned to this user, taken
// as a snapshot so no lock outlives the check.
#include <optional>
#include <string>

#include "engine_helpers.h"
#include "torvi/json/integer.h"
#include "torvi/json/value_classes.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"

namespace torvi_connectors {

// Three answers tell the failures apart: image_unavailable when the client is not online,
// not_authorized when the capability, state, binding or task does not fit, and stale when a part
// that the grant needs is missing.
ConnectorResult<attachments::BindingGrant> Engine::image_binding(
    std::string_view capability) const {
    const torvi_client::SharedView shared = detail::current_view(*inner_->coordinator);
    const ClientView& view = *shared;
    if (view.connection != "online") return connector_failure(sentences::image_unavailable);
    std::optional<Record> copy;
    {
        auto store = inner_->store.lock();
        // The pointer leads into the locked store, so the record is copied before the lock goes.
        if (const Record* found = detail::by_capability(*store, capability)) copy = *found;
    }
    if (!copy) return connector_failure(sentences::not_authorized);
    Record& record = *copy;
    // Refreshes the copy only. The state tested next follows from the current view, even if the
    // stored record has not caught up yet.
    refresh(record, view, now());
    if (record.view.state != states::linked || !binding_current(record, view))
        return connector_failure(sentences::not_authorized);
    const ServerRow* task = assigned_task(view, record.view.task_id);
    if (is_group(record.view) || task == nullptr)
        return connector_failure(sentences::not_authorized);

    const auto version = torvi::json::as_integer(torvi::json::member(*task, "version"));
    // Each optional dereferenced for the grant below is tested here, so a new optional field in
    // the grant needs its test here too.
    if (!version || !record.binding_id || !record.view.binding_generation ||
        !record.view.session_id || !record.provider_session)
        return connector_failure(sentences::stale);
    return attachments::BindingGrant{record.view.id,
                                     record.view.task_id,
                                     *record.binding_id,
                                     *record.view.session_id,
                                     *record.provider_session,
                                     record.worktrees,
                                     *version,
                                     *record.view.binding_generation};
}

}  // namespace torvi_connectors
