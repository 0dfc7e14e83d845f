#pragma once
// Fills in the task lifecycle members that cached or received rows lack:
// tasks get "status" "todo", "acceptance_criteria" "" and "blocked_reason"
// null, bindings get "active" true; members that are there, null included,
// stay; a null row becomes an object of the defaults. Pure; any thread.

#include "torvi_client/client_view.h"

namespace torvi_client::lifecycle {

void normalize(ClientView& view);

}  // namespace torvi_client::lifecycle
